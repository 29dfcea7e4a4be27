#!/usr/bin/python3
"""What a window manager announces on the X display that DISPLAY names.

  ewmh.py workarea X Y WIDTH HEIGHT   announces an EWMH window manager with that
                                      work area on its one desktop
  ewmh.py dpi DPI                     sets Xft.dpi in the screen's resources,
                                      which toolkits take as the desktop's scale

An EWMH window manager is announced by a check window that _NET_SUPPORTING_WM_CHECK
names, on the root window and on itself, and by _NET_SUPPORTED listing what it
keeps up to date: GLFW reads _NET_WORKAREA only then. No process stays behind:
the check window is kept by the server after this program ends (close-down
mode RetainPermanent), and a second call reuses it.
"""
import sys

from Xlib import X, Xatom, display


def atom(d, name):
    return d.intern_atom(name)


def check_window(d, root):
    """The check window that the root names and that names itself, or None."""
    prop = root.get_full_property(atom(d, '_NET_SUPPORTING_WM_CHECK'), Xatom.WINDOW)
    if not prop or not prop.value:
        return None
    win = d.create_resource_object('window', prop.value[0])
    try:
        own = win.get_full_property(atom(d, '_NET_SUPPORTING_WM_CHECK'), Xatom.WINDOW)
    except Exception:  # the window is gone
        return None
    if own and own.value and own.value[0] == win.id:
        return win
    return None


def workarea(d, x, y, w, h):
    screen = d.screen()
    root = screen.root
    win = check_window(d, root)
    if win is None:
        d.set_close_down_mode(X.RetainPermanent)
        win = root.create_window(-1, -1, 1, 1, 0, X.CopyFromParent, X.InputOnly,
                                 X.CopyFromParent, override_redirect=1)
        win.change_property(atom(d, '_NET_SUPPORTING_WM_CHECK'), Xatom.WINDOW, 32, [win.id])
        win.change_property(atom(d, '_NET_WM_NAME'), atom(d, 'UTF8_STRING'), 8,
                            b'zumro-test-wm')
        root.change_property(atom(d, '_NET_SUPPORTING_WM_CHECK'), Xatom.WINDOW, 32, [win.id])
    supported = [atom(d, n) for n in ('_NET_SUPPORTED', '_NET_SUPPORTING_WM_CHECK',
                                      '_NET_WORKAREA', '_NET_CURRENT_DESKTOP',
                                      '_NET_NUMBER_OF_DESKTOPS', '_NET_WM_NAME')]
    root.change_property(atom(d, '_NET_SUPPORTED'), Xatom.ATOM, 32, supported)
    root.change_property(atom(d, '_NET_NUMBER_OF_DESKTOPS'), Xatom.CARDINAL, 32, [1])
    root.change_property(atom(d, '_NET_CURRENT_DESKTOP'), Xatom.CARDINAL, 32, [0])
    root.change_property(atom(d, '_NET_WORKAREA'), Xatom.CARDINAL, 32, [x, y, w, h])
    d.sync()


def dpi(d, value):
    root = d.screen().root
    prop = root.get_full_property(Xatom.RESOURCE_MANAGER, Xatom.STRING)
    lines = []
    if prop and prop.value:
        text = prop.value.decode() if isinstance(prop.value, bytes) else str(prop.value)
        lines = [ln for ln in text.split('\n') if ln and not ln.startswith('Xft.dpi:')]
    lines.append('Xft.dpi:\t%d' % value)
    root.change_property(Xatom.RESOURCE_MANAGER, Xatom.STRING, 8,
                         ('\n'.join(lines) + '\n').encode())
    d.sync()


def main():
    args = sys.argv[1:]
    d = display.Display()
    if len(args) == 5 and args[0] == 'workarea':
        workarea(d, *(int(a) for a in args[1:]))
    elif len(args) == 2 and args[0] == 'dpi':
        dpi(d, int(args[1]))
    else:
        sys.exit(__doc__)
    d.close()


if __name__ == '__main__':
    main()
