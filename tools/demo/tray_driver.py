#!/usr/bin/python3
"""Drives the program's tray icon over the session bus, as a desktop's tray host would.

`tray_driver.py watch` owns org.kde.StatusNotifierWatcher and accepts the item's
registration (run it before or after the program; the item registers when a watcher
appears). The other commands are one-shot clients of the item that the watcher holds:

  tray_driver.py watch                  serve until SIGTERM; prints "ready" once the name is owned
  tray_driver.py state                  JSON: tooltip, menu ids, dot colour
  tray_driver.py click ID [--wait S]    a "clicked" event on the menu entry ID (open, clock_in, ...)
  tray_driver.py wait-menu ID,ID,...    until the menu holds exactly these ids (- for a separator)

The menu over D-Bus carries labels, not the program's ids; the ids are recovered from the
fixed labels of the tray menu.
"""
import argparse
import json
import sys
import time

import dbus

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

# Label of every menu entry → the program's id for it.
MENU_IDS = {
    "Otwórz Kronvik": "open",
    "Clock-in": "clock_in",
    "Przerwa": "break_start",
    "Wznów pracę": "break_stop",
    "Clock-out": "clock_out",
    "Zakończ": "quit",
}

# Status dot colours of the icon (red, green, blue) by the status they stand for.
DOT_COLOURS = {
    (148, 163, 184): "grey",
    (46, 125, 50): "green",
    (180, 83, 9): "amber",
}


def serve_watcher():
    """Owns the watcher name on the session bus and keeps the registered items."""
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, WATCHER_PATH)
            self.items = []

        @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="",
                             sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            # An item names either its bus name or, KDE style, an object path on its connection.
            name = str(service) if not str(service).startswith("/") else str(sender)
            if name not in self.items:
                self.items.append(name)
            self.StatusNotifierItemRegistered(name)
            print(f"registered {name}", flush=True)

        @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER_NAME, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self.GetAll(interface)[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            live = [n for n in self.items if bus.name_has_owner(n)]
            return {
                "RegisteredStatusNotifierItems": dbus.Array(live, signature="s"),
                "IsStatusNotifierHostRegistered": True,
                "ProtocolVersion": dbus.Int32(0),
            }

    watcher = Watcher()
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 2, loop.quit)

    owned = []  # the name is released when its BusName object goes away

    def own():
        owned.append(dbus.service.BusName(WATCHER_NAME, bus, do_not_queue=True))
        print("ready", flush=True)
        return False

    GLib.idle_add(own)
    loop.run()
    del watcher, owned


class TrayError(Exception):
    pass


class Tray:
    """A client of the item that the watcher holds (blocking calls, no main loop needed)."""

    def __init__(self, bus=None):
        self.bus = bus or dbus.SessionBus()

    def item_name(self, timeout=0.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                props = dbus.Interface(self.bus.get_object(WATCHER_NAME, WATCHER_PATH),
                                       dbus.PROPERTIES_IFACE)
                items = [str(n) for n in
                         props.Get(WATCHER_NAME, "RegisteredStatusNotifierItems")]
            except dbus.DBusException:
                items = []
            if items:
                return items[-1]
            if time.monotonic() >= deadline:
                raise TrayError("no tray item has registered with the watcher")
            time.sleep(0.1)

    def _menu(self, name):
        return dbus.Interface(self.bus.get_object(name, "/MenuBar"), MENU_INTERFACE)

    def _entries(self, name):
        """(number, id) of every menu entry in order; separators as (number, "-")."""
        _, (_, _, children) = self._menu(name).GetLayout(0, -1, dbus.Array([], signature="s"))
        entries = []
        for child in children:
            number, props, _ = child
            if str(props.get("type", "")) == "separator":
                entries.append((int(number), "-"))
                continue
            label = str(props.get("label", "")).replace("__", "_")
            entries.append((int(number), MENU_IDS.get(label, f"?{label}")))
        return entries

    def state(self, timeout=0.0):
        name = self.item_name(timeout)
        obj = self.bus.get_object(name, "/StatusNotifierItem")
        props = dbus.Interface(obj, dbus.PROPERTIES_IFACE)
        tooltip = props.Get(ITEM_INTERFACE, "ToolTip")
        pixmaps = props.Get(ITEM_INTERFACE, "IconPixmap")
        return {
            "item": name,
            "tooltip": str(tooltip[2]),
            "menu": [entry_id for _, entry_id in self._entries(name)],
            "icon": [(int(w), int(h)) for w, h, _ in pixmaps],
            "dot": dot_colour(pixmaps),
        }

    def click(self, entry_id, timeout=0.0):
        """Sends "clicked" for the entry; waits up to `timeout` s for it to be in the menu."""
        deadline = time.monotonic() + timeout
        while True:
            name = self.item_name(timeout)
            numbers = [n for n, i in self._entries(name) if i == entry_id]
            if numbers:
                self._menu(name).Event(numbers[0], "clicked",
                                       dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                return
            if time.monotonic() >= deadline:
                raise TrayError(f"the tray menu has no entry {entry_id}")
            time.sleep(0.1)

    def wait_for(self, predicate, timeout=20.0):
        """Polls the tray state until predicate(state) holds; returns the last state."""
        deadline = time.monotonic() + timeout
        state = None
        while True:
            try:
                state = self.state()
                if predicate(state):
                    return state
            except (dbus.DBusException, TrayError):
                pass
            if time.monotonic() >= deadline:
                return state
            time.sleep(0.1)


def dot_colour(pixmaps):
    """Name of the status dot's colour in the largest icon image, or None without a dot.

    Pixmaps are ARGB32 in network byte order. The dot's centre lies 0.3 × size + 0.5 pixels
    in from the right and bottom edges.
    """
    if not pixmaps:
        return None
    w, h, data = max(pixmaps, key=lambda p: int(p[0]) * int(p[1]))
    w, h = int(w), int(h)
    s = min(w, h)
    x = int(w - 0.3 * s - 0.5)
    y = int(h - 0.3 * s - 0.5)
    offset = (y * w + x) * 4
    a, r, g, b = (int(v) for v in data[offset:offset + 4])
    if a != 255:
        return None
    return DOT_COLOURS.get((r, g, b))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("watch")
    p = sub.add_parser("state")
    p.add_argument("--wait", type=float, default=10.0)
    p = sub.add_parser("click")
    p.add_argument("id")
    p.add_argument("--wait", type=float, default=10.0)
    p = sub.add_parser("wait-menu")
    p.add_argument("ids")
    p.add_argument("--wait", type=float, default=20.0)
    args = parser.parse_args()

    if args.command == "watch":
        serve_watcher()
        return 0
    tray = Tray()
    try:
        if args.command == "state":
            print(json.dumps(tray.state(args.wait), ensure_ascii=False))
        elif args.command == "click":
            tray.click(args.id, args.wait)
        elif args.command == "wait-menu":
            want = args.ids.split(",")
            state = tray.wait_for(lambda s: s["menu"] == want, args.wait)
            print(json.dumps(state, ensure_ascii=False))
            if not state or state["menu"] != want:
                return 1
    except (TrayError, dbus.DBusException) as e:
        print(f"tray_driver: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
