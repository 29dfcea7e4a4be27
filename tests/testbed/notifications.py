#!/usr/bin/python3
"""The test bed's window on desktop notifications sent over a private bus.

  notifications.py wait    waits (at most 30 s) until org.freedesktop.Notifications
                           has an owner on the session bus; NameHasOwner
                           activates nothing
  notifications.py calls   prints the calls the notification mock received, as
                           JSON: [{"method": ..., "args": [...]}, ...]

The bus is the one DBUS_SESSION_BUS_ADDRESS names; the mock is python3-dbusmock's
notification_daemon template, started by the caller.
"""
import json
import sys
import time

import dbus

NAME = 'org.freedesktop.Notifications'
PATH = '/org/freedesktop/Notifications'


def plain(v):
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                      dbus.UInt32, dbus.UInt64)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    return str(v)


def main():
    bus = dbus.SessionBus()
    if sys.argv[1] == 'wait':
        deadline = time.monotonic() + 30
        while not bus.name_has_owner(NAME):
            if time.monotonic() > deadline:
                sys.exit('notifications.py: the notification mock did not start')
            time.sleep(0.02)
        return
    mock = bus.get_object(NAME, PATH)
    calls = mock.GetCalls(dbus_interface='org.freedesktop.DBus.Mock')
    print(json.dumps([{'method': str(c[1]), 'args': plain(c[2])} for c in calls]))


if __name__ == '__main__':
    main()
