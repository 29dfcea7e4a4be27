"""What the test bed's Python helpers share as clients of a D-Bus session bus.

  bus = dbus_client.session_bus()
  if not dbus_client.wait_for_owner(bus, 'org.a11y.Bus', 30000): ...
  print(json.dumps(dbus_client.plain(reply)))

The bus is the one DBUS_SESSION_BUS_ADDRESS names, with GLib's main loop as
the default one, so that a helper can wait on its signals.
"""
import dbus


def session_bus():
    """The session bus, GLib's main loop set as the default one first."""
    from dbus.mainloop.glib import DBusGMainLoop
    DBusGMainLoop(set_as_default=True)
    return dbus.SessionBus()


def wait_for_owner(bus, name, timeout_ms):
    """Whether name has an owner on bus within timeout_ms. The wait is driven
    by NameOwnerChanged; NameHasOwner activates nothing."""
    if bus.name_has_owner(name):
        return True
    from gi.repository import GLib
    loop = GLib.MainLoop()
    match = bus.add_signal_receiver(lambda n, old, new: new and loop.quit(), 'NameOwnerChanged',
                                    'org.freedesktop.DBus', 'org.freedesktop.DBus',
                                    '/org/freedesktop/DBus', arg0=name)
    GLib.timeout_add(timeout_ms, loop.quit)
    # The name may have come between the first look and the match.
    if not bus.name_has_owner(name):
        loop.run()
    match.remove()
    return bus.name_has_owner(name)


def plain(v, byte_arrays=False):
    """A D-Bus value as JSON-friendly Python; with byte_arrays, an array of
    bytes ("ay") is bytes, for the caller to encode."""
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x, byte_arrays) for k, x in v.items()}
    if byte_arrays and isinstance(v, dbus.Array) and v.signature == 'y':
        return bytes(v)
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x, byte_arrays) for x in v]
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                      dbus.UInt32, dbus.UInt64)):
        return int(v)
    if isinstance(v, dbus.Double):
        return float(v)
    if byte_arrays and isinstance(v, bytes):
        return v
    return str(v)
