#!/usr/bin/python3
"""A tray host for tests: a StatusNotifierWatcher and a host on the session bus.

  tray_host.py [--no-host]

Owns org.kde.StatusNotifierWatcher (and, unless --no-host, a host name that it
registers with itself), so that an application's QSystemTrayIcon registers a
status-notifier item and exports its menu over com.canonical.dbusmenu. The
watcher's introspection lists its properties: Qt reads them through it.

Its test API is one JSON object a line on standard input, answered by one JSON
object a line on standard output ({"ok": true, ...} or {"ok": false,
"error": ...}); the first line it writes is {"ok": true, "ready": true} once
it owns its names. Requests:

  {"op": "wait_item", "timeout_ms": N}     until an item is registered
  {"op": "wait_no_item", "timeout_ms": N}  until no item is registered
  {"op": "items"}                          the registered items
  {"op": "properties"}                     the item's org.kde.StatusNotifierItem
                                           properties
  {"op": "layout"}                         the item's menu as a tree
  {"op": "about_to_show", "id": N}         what a host calls when a menu opens
  {"op": "click", "label": L}              Event "clicked" on the visible entry
                                           shown as L
  {"op": "revisions"}                      counters of the item's change signals
  {"op": "wait_revision", "kind": K, "after": N, "timeout_ms": N}
                                           until counter K passes N: "layout"
                                           counts LayoutUpdated and
                                           ItemsPropertiesUpdated, "item" counts
                                           NewTitle, NewIcon, NewToolTip,
                                           NewStatus and the like

Waits are driven by the bus's signals; a wait that times out answers
{"ok": false, "error": "timed out ..."}. The item is the one registered last.
"""
import hashlib
import json
import os
import sys

import dbus
import dbus.service
from gi.repository import GLib

sys.dont_write_bytecode = True  # nothing written beside the test bed's files
import dbus_client

WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
ITEM_IFACE = 'org.kde.StatusNotifierItem'
MENU_IFACE = 'com.canonical.dbusmenu'
PROPS = 'org.freedesktop.DBus.Properties'

WATCHER_XML = '''<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/>
      <arg name="values" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg type="s"/><arg type="a{sv}"/><arg type="as"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
</node>'''

ITEM_SIGNALS = ('NewTitle', 'NewIcon', 'NewAttentionIcon', 'NewOverlayIcon', 'NewToolTip',
                'NewStatus', 'NewMenu')


def plain(v):
    """A D-Bus value as JSON-friendly Python, byte arrays as bytes (reply
    writes them in hex)."""
    return dbus_client.plain(v, byte_arrays=True)


def pixmaps(v):
    """An a(iiay) icon as [{"width", "height", "bytes", "sha256"}]."""
    out = []
    for w, h, data in v:
        data = bytes(data)
        out.append({'width': w, 'height': h, 'bytes': len(data),
                    'sha256': hashlib.sha256(data).hexdigest()})
    return out


def shown(label):
    """A dbusmenu label as a host shows it: "_" marks the access key, "__" is "_"."""
    out = []
    i = 0
    while i < len(label):
        c = label[i]
        if c == '_':
            if i + 1 < len(label) and label[i + 1] == '_':
                out.append('_')
                i += 2
                continue
            i += 1
            continue
        out.append(c)
        i += 1
    return ''.join(out)


def menu_node(node):
    ident, props, children = node
    props = {str(k): plain(x) for k, x in props.items()}
    label = props.get('label', '')
    kind = props.get('type', 'standard')
    out = {
        'id': int(ident),
        'type': kind,
        'label': label,
        'shown': shown(label),
        'enabled': props.get('enabled', True),
        'visible': props.get('visible', True),
        'toggle_type': props.get('toggle-type', ''),
        'toggle_state': props.get('toggle-state', -1),
        'icon_name': props.get('icon-name', ''),
        'submenu': props.get('children-display', '') == 'submenu' or len(children) > 0,
        'children': [menu_node(c) for c in children],
    }
    return out


class Watcher(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, WATCHER_PATH)
        self.state = state

    @dbus.service.method(WATCHER, in_signature='s', out_signature='', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Qt names its own bus name; others hand in an object path.
        if service.startswith('/'):
            name, path = sender, service
        else:
            name, path = service, '/StatusNotifierItem'
        self.state.add_item(str(name), str(path), str(sender))
        self.StatusNotifierItemRegistered(name + path)
        self.PropertiesChanged(WATCHER, {'RegisteredStatusNotifierItems':
                                         dbus.Array(self.state.item_ids(), signature='s')}, [])

    @dbus.service.method(WATCHER, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        self.state.host = True
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature='')
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature='')
    def StatusNotifierHostUnregistered(self):
        pass

    def all(self):
        return {
            'RegisteredStatusNotifierItems': dbus.Array(self.state.item_ids(), signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(self.state.host),
            'ProtocolVersion': dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        values = self.all()
        if interface != WATCHER or name not in values:
            raise dbus.exceptions.DBusException('no property ' + name,
                                                name='org.freedesktop.DBus.Error.UnknownProperty')
        return values[name]

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.all() if interface == WATCHER else {}

    @dbus.service.method(PROPS, in_signature='ssv', out_signature='')
    def Set(self, interface, name, value):
        raise dbus.exceptions.DBusException('read-only', name='org.freedesktop.DBus.Error.PropertyReadOnly')

    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.method('org.freedesktop.DBus.Introspectable', in_signature='', out_signature='s')
    def Introspect(self):
        return WATCHER_XML


class State:
    def __init__(self, bus):
        self.bus = bus
        self.host = False
        self.items = []  # [{"name", "path", "owner"}], the last one is the item
        self.revisions = {'layout': 0, 'item': 0}
        self.waiters = []  # [(predicate, reply, timer)]
        self.matches = []
        self.watcher = None
        bus.add_signal_receiver(self.owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                'org.freedesktop.DBus', '/org/freedesktop/DBus')

    def item_ids(self):
        return [i['name'] + i['path'] for i in self.items]

    def add_item(self, name, path, owner):
        self.items = [i for i in self.items if (i['name'], i['path']) != (name, path)]
        owner_id = self.bus.get_name_owner(name) if not name.startswith(':') else name
        self.items.append({'name': name, 'path': path, 'owner': str(owner_id)})
        # A new item is a change of everything a test reads.
        for kind in self.revisions:
            self.revisions[kind] += 1
        for m in self.matches:
            m.remove()
        self.matches = []
        for sig in ITEM_SIGNALS:
            self.matches.append(self.bus.add_signal_receiver(
                lambda *a: self.bump('item'), sig, ITEM_IFACE, owner_id, path))
        for sig in ('LayoutUpdated', 'ItemsPropertiesUpdated'):
            self.matches.append(self.bus.add_signal_receiver(
                lambda *a: self.bump('layout'), sig, MENU_IFACE, owner_id, None))
        self.check()

    def owner_changed(self, name, old, new):
        if new:
            return
        gone = [i for i in self.items if old and i['owner'] == old]
        if not gone:
            return
        self.items = [i for i in self.items if i not in gone]
        for i in gone:
            self.watcher.StatusNotifierItemUnregistered(i['name'] + i['path'])
        self.check()

    def bump(self, kind):
        self.revisions[kind] += 1
        self.check()

    def wait(self, predicate, reply, timeout_ms, what):
        if predicate():
            reply({'ok': True})
            return
        entry = {}

        def expire():
            self.waiters.remove(entry['w'])
            reply({'ok': False, 'error': 'timed out after %d ms waiting for %s' % (timeout_ms, what)})
            return False

        timer = GLib.timeout_add(timeout_ms, expire)
        entry['w'] = (predicate, reply, timer)
        self.waiters.append(entry['w'])

    def check(self):
        for w in list(self.waiters):
            predicate, reply, timer = w
            if predicate():
                self.waiters.remove(w)
                GLib.source_remove(timer)
                reply({'ok': True})

    def item(self):
        if not self.items:
            raise LookupError('no status-notifier item is registered')
        i = self.items[-1]
        return self.bus.get_object(i['name'], i['path'], introspect=False)

    def menu(self):
        i = self.items[-1] if self.items else None
        props = self.item().GetAll(ITEM_IFACE, dbus_interface=PROPS)
        path = props.get('Menu')
        if not path:
            raise LookupError('the item exports no menu')
        return self.bus.get_object(i['name'], path, introspect=False)


def handle(state, req, reply):
    op = req.get('op')
    timeout_ms = int(req.get('timeout_ms', 30000))
    if op == 'wait_item':
        state.wait(lambda: bool(state.items), reply, timeout_ms, 'an item to register')
    elif op == 'wait_no_item':
        state.wait(lambda: not state.items, reply, timeout_ms, 'the item to go')
    elif op == 'items':
        reply({'ok': True, 'items': state.item_ids(), 'host': state.host})
    elif op == 'properties':
        props = state.item().GetAll(ITEM_IFACE, dbus_interface=PROPS)
        out = {}
        for k, v in props.items():
            k = str(k)
            if k in ('IconPixmap', 'OverlayIconPixmap', 'AttentionIconPixmap'):
                out[k] = pixmaps(v)
            elif k == 'ToolTip':
                name, icon, title, text = v
                out[k] = {'icon_name': str(name), 'icon_pixmap': pixmaps(icon),
                          'title': str(title), 'text': str(text)}
            else:
                out[k] = plain(v)
        reply({'ok': True, 'properties': out})
    elif op == 'layout':
        _, root = state.menu().GetLayout(0, -1, dbus.Array([], signature='s'),
                                         dbus_interface=MENU_IFACE)
        reply({'ok': True, 'layout': menu_node(root), 'revision': state.revisions['layout']})
    elif op == 'about_to_show':
        update = state.menu().AboutToShow(int(req.get('id', 0)), dbus_interface=MENU_IFACE)
        reply({'ok': True, 'needs_update': bool(update)})
    elif op == 'click':
        _, root = state.menu().GetLayout(0, -1, dbus.Array([], signature='s'),
                                         dbus_interface=MENU_IFACE)
        found = []

        def walk(node, visible):
            n = menu_node(node) if not isinstance(node, dict) else node
            for c in n['children']:
                if c['visible'] and visible:
                    if c['type'] != 'separator' and c['shown'] == req['label']:
                        found.append(c)
                    walk(c, True)

        walk(root, True)
        if not found:
            raise LookupError('no visible menu entry reads %r' % req['label'])
        entry = found[0]
        if not entry['enabled']:
            raise LookupError('the menu entry %r is disabled' % req['label'])
        state.menu().Event(entry['id'], 'clicked', dbus.Int32(0, variant_level=1),
                           dbus.UInt32(0), dbus_interface=MENU_IFACE)
        reply({'ok': True, 'id': entry['id']})
    elif op == 'revisions':
        reply({'ok': True, 'revisions': state.revisions})
    elif op == 'wait_revision':
        kind = req.get('kind', 'layout')
        if kind not in state.revisions:
            raise LookupError('no revision kind %r' % kind)
        after = int(req.get('after', 0))
        state.wait(lambda: state.revisions[kind] > after, reply, timeout_ms,
                   'a %s change after revision %d' % (kind, after))
    else:
        raise LookupError('unknown op %r' % op)


def main():
    bus = dbus_client.session_bus()
    state = State(bus)
    state.watcher = Watcher(bus, state)
    if bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit('tray_host.py: another program owns ' + WATCHER)
    names = [dbus.service.BusName(WATCHER, bus)]
    if '--no-host' not in sys.argv[1:]:
        host = 'org.kde.StatusNotifierHost-%d' % os.getpid()
        names.append(dbus.service.BusName(host, bus))
        state.watcher.RegisterStatusNotifierHost(host)

    loop = GLib.MainLoop()
    out = sys.stdout

    def reply(obj):
        out.write(json.dumps(obj, default=lambda b: b.hex()) + '\n')
        out.flush()

    buf = b''

    def on_input(fd, cond):
        nonlocal buf
        data = os.read(fd, 65536)
        if not data:
            loop.quit()
            return False
        buf += data
        while b'\n' in buf:
            line, buf = buf.split(b'\n', 1)
            if not line.strip():
                continue
            try:
                handle(state, json.loads(line), reply)
            except (LookupError, KeyError, ValueError, dbus.exceptions.DBusException) as e:
                reply({'ok': False, 'error': str(e)})
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    reply({'ok': True, 'ready': True})
    loop.run()


if __name__ == '__main__':
    main()
