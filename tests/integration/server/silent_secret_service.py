#!/usr/bin/python3
"""A Secret Service that owns its name on the session bus and never answers a call, like a
keyring stuck behind a prompt. Runs until killed."""
import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.secrets"


def swallow(connection, message):
    # Calls to us stay unanswered; the bus daemon's own messages pass.
    if isinstance(message, dbus.lowlevel.MethodCallMessage):
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
bus.add_message_filter(swallow)
if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    raise SystemExit("the name is taken")
GLib.MainLoop().run()
