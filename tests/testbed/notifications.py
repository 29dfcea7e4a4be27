#!/usr/bin/python3
"""The test bed's window on desktop notifications sent over a private bus.

  notifications.py wait    waits (at most 30 s) until org.freedesktop.Notifications
                           has an owner on the session bus; NameHasOwner
                           activates nothing
  notifications.py calls   prints the calls the notification mock received, as
                           JSON: [{"method": ..., "args": [...]}, ...]
  notifications.py calls N TIMEOUT_MS
                           the same, once there are at least N of them; waits
                           for the mock's MethodCalled signals (at most
                           TIMEOUT_MS) and fails when they are fewer then

The bus is the one DBUS_SESSION_BUS_ADDRESS names; the mock is python3-dbusmock's
notification_daemon template, started by the caller.
"""
import json
import sys

sys.dont_write_bytecode = True  # nothing written beside the test bed's files
from dbus_client import plain, session_bus, wait_for_owner

NAME = 'org.freedesktop.Notifications'
PATH = '/org/freedesktop/Notifications'


def main():
    bus = session_bus()
    if sys.argv[1] == 'wait':
        if not wait_for_owner(bus, NAME, 30000):
            sys.exit('notifications.py: the notification mock did not start')
        return
    mock = bus.get_object(NAME, PATH)

    def calls():
        return mock.GetCalls(dbus_interface='org.freedesktop.DBus.Mock')

    got = calls()
    if len(sys.argv) == 4:
        want, timeout_ms = int(sys.argv[2]), int(sys.argv[3])
        if len(got) < want:
            from gi.repository import GLib
            loop = GLib.MainLoop()
            state = {'got': got}

            def called(*args):
                state['got'] = calls()
                if len(state['got']) >= want:
                    loop.quit()

            bus.add_signal_receiver(called, 'MethodCalled', 'org.freedesktop.DBus.Mock', NAME, PATH)
            # A call between the first look and the match is seen here.
            state['got'] = calls()
            if len(state['got']) < want:
                GLib.timeout_add(timeout_ms, loop.quit)
                loop.run()
            got = state['got']
            if len(got) < want:
                print(json.dumps([{'method': str(c[1]), 'args': plain(c[2])} for c in got]))
                sys.exit('notifications.py: %d calls after %d ms, not %d' % (len(got), timeout_ms, want))
    print(json.dumps([{'method': str(c[1]), 'args': plain(c[2])} for c in got]))


if __name__ == '__main__':
    main()
