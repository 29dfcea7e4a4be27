#!/usr/bin/python3
"""Drives applications' widgets over the accessibility bus, for tests.

  a11y.py          the driver
  a11y.py setup    waits (at most 30 s) for org.a11y.Bus on the session bus,
                   turns accessibility on (org.a11y.Status IsEnabled) and prints
                   the accessibility bus's address

The bus is the one that org.a11y.Bus on the session bus names (or
AT_SPI_BUS_ADDRESS). One JSON object a line on standard input is answered by
one JSON object a line on standard output ({"ok": true, ...} or {"ok": false,
"error": ...}); the first line is {"ok": true, "ready": true}.

A target names a top-level window by its title and, inside it, a widget by
its role name ("push button", "text", "password text", "label", "check box",
...) and its accessible name, the index-th such one (depth first, from 0):
{"window": "Sign In", "role": "push button", "name": "Sign In"}. Without a
role and a name the target is the window itself. Only windows that are
showing count, unless the request says "hidden": true.

  {"op": "windows"}                         every top-level window of every
                                            application
  {"op": "get", "target": T}                the widget: role, name, text,
                                            states, actions, extents
  {"op": "all", "target": T}                every widget that matches
  {"op": "wait", "target": T, "timeout_ms": N, "gone": false,
   "text": S, "states": [...], "without": [...]}
                                            until the widget is there with that
                                            text (its Text, or its name when it
                                            has none), those states and none of
                                            the states without (or, with "gone",
                                            until it is not there any more)
  {"op": "set_text", "target": T, "text": S} replaces an entry's text
  {"op": "action", "target": T, "name": A}  runs the widget's action A ("Press")
  {"op": "dump", "window": W}               the window's tree, one line a widget

A wait re-reads the tree until what it waits for is there or its time is up.
"""
import json
import sys
import time

POLL_S = 0.05


class Missing(Exception):
    pass


def states(acc):
    return sorted(pyatspi.stateToString(s) for s in acc.getState().getStates())


def info(acc):
    out = {'role': acc.getRoleName(), 'name': acc.name or '', 'states': states(acc),
           'text': '', 'actions': [], 'extents': [0, 0, 0, 0]}
    try:
        t = acc.queryText()
        out['text'] = t.getText(0, -1)
    except NotImplementedError:
        pass
    try:
        a = acc.queryAction()
        out['actions'] = [a.getName(i) for i in range(a.nActions)]
    except NotImplementedError:
        pass
    try:
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        out['extents'] = [e.x, e.y, e.width, e.height]
    except NotImplementedError:
        pass
    return out


def children(acc):
    for i in range(acc.childCount):
        c = acc.getChildAtIndex(i)
        if c is not None:
            yield c


def windows():
    """(application name, window) for every top-level window."""
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        for win in children(app):
            yield app.name or '', win


def find_window(title, hidden):
    for _, win in windows():
        if win.name == title and (hidden or 'showing' in states(win)):
            return win
    seen = ['%r%s' % (w.name, '' if 'showing' in states(w) else ' (not showing)')
            for _, w in windows()]
    raise Missing('no window titled %r is showing (there are: %s)' %
                  (title, ', '.join(seen) or 'none'))


def matches(target):
    hidden = target.get('hidden', False)
    win = find_window(target['window'], hidden)
    role = target.get('role')
    name = target.get('name')
    if role is None and name is None:
        return [win]
    found = []

    def walk(acc):
        for c in children(acc):
            if (role is None or c.getRoleName() == role) and (name is None or c.name == name):
                found.append(c)
            walk(c)

    # A dialog may share its title with the window it belongs to: every
    # window of that title is searched, in order.
    for _, w in windows():
        if w.name == target['window'] and (hidden or 'showing' in states(w)):
            walk(w)
    return found


def describe(target):
    parts = ['window %r' % target.get('window')]
    if target.get('role') is not None:
        parts.append('role %r' % target['role'])
    if target.get('name') is not None:
        parts.append('name %r' % target['name'])
    if target.get('index'):
        parts.append('index %d' % target['index'])
    return ', '.join(parts)


def resolve(target):
    found = matches(target)
    index = int(target.get('index', 0))
    if index >= len(found):
        raise Missing('no widget with %s' % describe(target))
    return found[index]


def dump(win):
    lines = []

    def walk(acc, depth):
        i = info(acc)
        lines.append('%s%s %r %s%s' % ('  ' * depth, i['role'], i['name'], ','.join(i['states']),
                                       ' text=%r' % i['text'] if i['text'] else ''))
        for c in children(acc):
            walk(c, depth + 1)

    walk(win, 0)
    return '\n'.join(lines)


def handle(req):
    op = req.get('op')
    if op == 'windows':
        return {'windows': [dict(info(w), app=app) for app, w in windows()]}
    if op == 'get':
        return {'widget': info(resolve(req['target']))}
    if op == 'all':
        try:
            return {'widgets': [info(a) for a in matches(req['target'])]}
        except Missing:
            return {'widgets': []}
    if op == 'wait':
        target = req['target']
        gone = bool(req.get('gone', False))
        deadline = time.monotonic() + int(req.get('timeout_ms', 30000)) / 1000.0
        text = req.get('text')
        want = set(req.get('states', []))
        without = set(req.get('without', []))
        last = None
        while True:
            try:
                last = info(resolve(target))
                if not gone and ((text is None or (last['text'] or last['name']) == text) and
                                 want <= set(last['states']) and
                                 not without & set(last['states'])):
                    return {'widget': last}
            except Missing:
                last = None
                if gone:
                    return {}
            except Exception:  # pylint: disable=broad-except
                # An object read while its window is going ("No such object
                # path"): the tree is changing; read it again.
                last = None
            if time.monotonic() >= deadline:
                what = 'to go' if gone else 'to appear'
                if last is not None and not gone:
                    what = 'to become as asked; it is %s' % json.dumps(last)
                raise Missing('timed out waiting for the widget with %s %s' %
                              (describe(target), what))
            time.sleep(POLL_S)
    if op == 'set_text':
        acc = resolve(req['target'])
        try:
            editable = acc.queryEditableText()
        except NotImplementedError:
            raise Missing('the widget with %s is not editable' % describe(req['target']))
        if not editable.setTextContents(req['text']):
            raise Missing('the widget with %s refused the text' % describe(req['target']))
        return {'widget': info(acc)}
    if op == 'action':
        acc = resolve(req['target'])
        name = req.get('name', 'Press')
        try:
            action = acc.queryAction()
        except NotImplementedError:
            raise Missing('the widget with %s has no actions' % describe(req['target']))
        names = [action.getName(i) for i in range(action.nActions)]
        if name not in names:
            raise Missing('the widget with %s has no action %r (it has %s)' %
                          (describe(req['target']), name, ', '.join(names) or 'none'))
        if not action.doAction(names.index(name)):
            raise Missing('the action %r of the widget with %s failed' %
                          (name, describe(req['target'])))
        return {}
    if op == 'dump':
        return {'tree': dump(find_window(req['window'], True))}
    raise Missing('unknown op %r' % op)


def setup():
    import dbus
    sys.dont_write_bytecode = True  # nothing written beside the test bed's files
    from dbus_client import session_bus, wait_for_owner

    bus = session_bus()
    name = 'org.a11y.Bus'
    if not wait_for_owner(bus, name, 30000):
        sys.exit('a11y.py: the accessibility bus launcher did not start')
    # The launcher takes its name a moment before it exports its object.
    launcher = bus.get_object(name, '/org/a11y/bus', introspect=False)
    deadline = time.monotonic() + 30
    while True:
        try:
            launcher.Set('org.a11y.Status', 'IsEnabled', dbus.Boolean(True, variant_level=1),
                         dbus_interface='org.freedesktop.DBus.Properties')
            break
        except dbus.exceptions.DBusException as e:
            if (e.get_dbus_name() != 'org.freedesktop.DBus.Error.UnknownMethod' or
                    time.monotonic() > deadline):
                raise
            time.sleep(POLL_S)
    print(launcher.GetAddress(dbus_interface='org.a11y.Bus'))


def main():
    if sys.argv[1:] == ['setup']:
        setup()
        return
    global pyatspi
    import pyatspi
    out = sys.stdout
    out.write(json.dumps({'ok': True, 'ready': True}) + '\n')
    out.flush()
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = handle(json.loads(line))
            reply['ok'] = True
        except (Missing, KeyError, ValueError) as e:
            reply = {'ok': False, 'error': str(e)}
        except Exception as e:  # a call that failed on the bus
            reply = {'ok': False, 'error': '%s: %s' % (type(e).__name__, e)}
        out.write(json.dumps(reply) + '\n')
        out.flush()


if __name__ == '__main__':
    main()
