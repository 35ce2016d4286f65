"""Watches the X display for a new top-level window and for the page's first paint in it.

libX11, libXext and libXdamage through ctypes (they come with the GTK stack and Xvfb). The
root window's substructure events give the moment a top-level window is mapped; the DAMAGE
extension wakes us whenever something is drawn into it, and a paint counts as the page's
when the window holds enough pixels of the page's text colour.
"""
import ctypes
import ctypes.util
import os
import select
import time

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xdamage = ctypes.CDLL(ctypes.util.find_library("Xdamage") or "libXdamage.so.1")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
_p = ctypes.c_void_p

MAP_NOTIFY = 19
UNMAP_NOTIFY = 18
CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
Z_PIXMAP = 2
DAMAGE_REPORT_NON_EMPTY = 3


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class _XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", _p), ("event", Window), ("window", Window),
                ("override_redirect", ctypes.c_int)]


class _XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", _p), ("drawable", Window), ("damage", ctypes.c_ulong)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", _p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", _p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", _p), ("root", Window),
                ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", _p)]


def _sig(lib, name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)


_sig(_x11, "XOpenDisplay", _p, ctypes.c_char_p)
_sig(_x11, "XCloseDisplay", ctypes.c_int, _p)
_sig(_x11, "XDefaultRootWindow", Window, _p)
_sig(_x11, "XConnectionNumber", ctypes.c_int, _p)
_sig(_x11, "XSelectInput", ctypes.c_int, _p, Window, ctypes.c_long)
_sig(_x11, "XPending", ctypes.c_int, _p)
_sig(_x11, "XNextEvent", ctypes.c_int, _p, ctypes.POINTER(_XEvent))
_sig(_x11, "XSync", ctypes.c_int, _p, ctypes.c_int)
_sig(_x11, "XFlush", ctypes.c_int, _p)
_sig(_x11, "XGetWindowAttributes", ctypes.c_int, _p, Window,
     ctypes.POINTER(_XWindowAttributes))
_sig(_x11, "XGetImage", ctypes.POINTER(_XImage), _p, Window, ctypes.c_int, ctypes.c_int,
     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int)
_sig(_x11, "XDestroyImage", ctypes.c_int, ctypes.POINTER(_XImage))
_sig(_x11, "XInternAtom", Atom, _p, ctypes.c_char_p, ctypes.c_int)
_sig(_x11, "XSendEvent", ctypes.c_int, _p, Window, ctypes.c_int, ctypes.c_long,
     ctypes.POINTER(_XClientMessageEvent))
_sig(_x11, "XSetErrorHandler", _p, _p)
_sig(_xdamage, "XDamageQueryExtension", ctypes.c_int, _p, ctypes.POINTER(ctypes.c_int),
     ctypes.POINTER(ctypes.c_int))
_sig(_xdamage, "XDamageCreate", ctypes.c_ulong, _p, Window, ctypes.c_int)
_sig(_xdamage, "XDamageDestroy", None, _p, ctypes.c_ulong)
_sig(_xdamage, "XDamageSubtract", None, _p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)

# A window that goes away between an event and our request is no reason to end the run.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, _p, _p)(lambda dpy, event: 0)
_x11.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, _p))


class Display:
    """One connection to the display, listening to the root window's substructure."""

    def __init__(self, text_rgb=(0x1E, 0x29, 0x3B), min_pixels=30):
        self.dpy = _x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")
        self.root = _x11.XDefaultRootWindow(self.dpy)
        self.fd = _x11.XConnectionNumber(self.dpy)
        base, err = ctypes.c_int(), ctypes.c_int()
        if not _xdamage.XDamageQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(err)):
            raise RuntimeError("the X server has no DAMAGE extension")
        self.damage_notify = base.value
        r, g, b = text_rgb
        self.text_pixel = bytes([b, g, r])  # 32-bit ZPixmap is B, G, R, X in memory
        self.min_pixels = min_pixels
        _x11.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY_MASK)
        _x11.XSync(self.dpy, 0)
        self.wm_protocols = _x11.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.wm_delete = _x11.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)

    def close(self):
        if self.dpy:
            _x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def drain(self):
        """Forgets the events so far (a new measurement begins)."""
        _x11.XSync(self.dpy, 0)
        event = _XEvent()
        while _x11.XPending(self.dpy):
            _x11.XNextEvent(self.dpy, ctypes.byref(event))

    def _events(self, deadline):
        """Yields (time, event) until the deadline; None on a quiet 20 ms (to poll)."""
        event = _XEvent()
        while True:
            if _x11.XPending(self.dpy):
                _x11.XNextEvent(self.dpy, ctypes.byref(event))
                yield time.monotonic(), event
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                return
            select.select([self.fd], [], [], min(left, 0.02))
            if not _x11.XPending(self.dpy):
                yield time.monotonic(), None

    def _size(self, window):
        attrs = _XWindowAttributes()
        if not _x11.XGetWindowAttributes(self.dpy, window, ctypes.byref(attrs)):
            return None
        return attrs.width, attrs.height, attrs.override_redirect

    def text_pixels(self, window):
        """How many pixels of the window have the page's text colour."""
        size = self._size(window)
        if not size:
            return 0
        image = _x11.XGetImage(self.dpy, window, 0, 0, size[0], size[1], 0xFFFFFFFF, Z_PIXMAP)
        if not image:
            return 0
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                return 0
            data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            return data.count(self.text_pixel)
        finally:
            _x11.XDestroyImage(image)

    def wait_map_and_paint(self, started, timeout, exited=None):
        """(ms to the map, ms to the first paint, window) of the next top-level window of at
        least 200 x 200 that is mapped; ms are counted from `started` (monotonic)."""
        deadline = time.monotonic() + timeout
        window, damage, mapped_at = None, 0, None
        try:
            for at, event in self._events(deadline):
                if event is not None and event.type == MAP_NOTIFY and window is None:
                    mapped = ctypes.cast(ctypes.byref(event), ctypes.POINTER(_XMapEvent)).contents
                    size = self._size(mapped.window)
                    if size and size[0] >= 200 and size[1] >= 200 and not size[2]:
                        window, mapped_at = mapped.window, at
                        damage = _xdamage.XDamageCreate(self.dpy, window,
                                                        DAMAGE_REPORT_NON_EMPTY)
                if window is None:
                    if exited and exited():
                        raise RuntimeError("the program ended before it mapped a window")
                    continue
                if event is not None and event.type == self.damage_notify:
                    _xdamage.XDamageSubtract(self.dpy, damage, 0, 0)
                elif event is not None and event.type != MAP_NOTIFY:
                    continue
                if self.text_pixels(window) >= self.min_pixels:
                    return ((mapped_at - started) * 1000, (at - started) * 1000, window)
        finally:
            if damage:
                _xdamage.XDamageDestroy(self.dpy, damage)
                _x11.XSync(self.dpy, 0)
        if window is None:
            raise RuntimeError(f"no window was mapped within {timeout} s")
        raise RuntimeError(f"the window was not painted within {timeout} s")

    def close_window(self, window, timeout=10.0):
        """Asks the window to close as a window manager would (WM_DELETE_WINDOW); returns
        once it is unmapped."""
        message = _XClientMessageEvent(type=CLIENT_MESSAGE, send_event=1, window=window,
                                       message_type=self.wm_protocols, format=32)
        message.data[0] = self.wm_delete
        message.data[1] = 0  # CurrentTime
        _x11.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(message))
        _x11.XFlush(self.dpy)
        deadline = time.monotonic() + timeout
        for _, event in self._events(deadline):
            if event is not None and event.type == UNMAP_NOTIFY:
                unmapped = ctypes.cast(ctypes.byref(event), ctypes.POINTER(_XMapEvent)).contents
                if unmapped.window == window:
                    return True
        return False


def display_available():
    return bool(os.environ.get("DISPLAY"))
