"""Finds a top-level window on the X display and clicks in it the way a person would.

Uses libX11 and the XTEST extension through ctypes (both come with the GTK stack and Xvfb),
so the headless runs need no extra input tool.
"""
import ctypes
import ctypes.util
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

Window = ctypes.c_ulong
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDefaultRootWindow.restype = Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window),
                            ctypes.POINTER(Window), ctypes.POINTER(ctypes.POINTER(Window)),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int,
                                       ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                       ctypes.c_ulong]


class _WindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
        ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", Window), ("class_", ctypes.c_int),
        ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
        ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window,
                                      ctypes.POINTER(_WindowAttributes)]
IS_VIEWABLE = 2


class Display:
    def __init__(self):
        self.dpy = _x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")

    def close(self):
        if self.dpy:
            _x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _children(self, window):
        root, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        count = ctypes.c_uint()
        if not _x11.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            _x11.XFree(children)
        return found

    def _name(self, window):
        name = ctypes.c_char_p()
        if not _x11.XFetchName(self.dpy, window, ctypes.byref(name)) or not name.value:
            return None
        text = name.value.decode("utf-8", "replace")
        _x11.XFree(name)
        return text

    def find_window(self, title):
        """(x, y, width, height) on the screen of the viewable window titled `title`, or None.

        Looks one level below the top-level windows as well, for a window manager's frame.
        """
        root = _x11.XDefaultRootWindow(self.dpy)
        for top in self._children(root):
            for window in [top] + self._children(top):
                if self._name(window) != title:
                    continue
                attrs = _WindowAttributes()
                if not _x11.XGetWindowAttributes(self.dpy, window, ctypes.byref(attrs)):
                    continue
                if attrs.map_state != IS_VIEWABLE:
                    continue
                x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
                _x11.XTranslateCoordinates(self.dpy, window, root, 0, 0, ctypes.byref(x),
                                           ctypes.byref(y), ctypes.byref(child))
                return (x.value, y.value, attrs.width, attrs.height)
        return None

    def wait_window(self, title, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            geometry = self.find_window(title)
            if geometry or time.monotonic() >= deadline:
                return geometry
            time.sleep(0.1)

    def click(self, x, y):
        """A left click at screen point (x, y): move there, press, release."""
        _xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        _x11.XSync(self.dpy, 0)
        time.sleep(0.15)
        _xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        _x11.XSync(self.dpy, 0)
        time.sleep(0.05)
        _xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        _x11.XSync(self.dpy, 0)
