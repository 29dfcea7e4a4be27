#!/usr/bin/python3
"""A Secret Service that never answers.

Takes the name org.freedesktop.secrets on the session bus and swallows every
method call sent to it without a reply, as a keyring does while it hangs.
Writes its process id to the file named by the first argument once it owns
the name, and ends when the bus goes away.
"""

import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.secrets"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    bus = dbus.SessionBus()

    def swallow(_connection, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage):
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        if message.get_member() == "Disconnected":
            loop.quit()
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    bus.set_exit_on_disconnect(False)
    bus.add_message_filter(swallow)
    reply = bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit(f"could not own {NAME}: {reply}")
    ready = sys.argv[1] + ".tmp"
    with open(ready, "w") as f:
        f.write(str(os.getpid()))
    os.rename(ready, sys.argv[1])
    loop.run()


if __name__ == "__main__":
    main()
