"""dbusmock template: a Secret Service whose only collection is locked and, while locked, lists
nothing: SearchItems answers ([], []) whatever is asked, as some password managers do until
their store is unlocked. Sessions are plain only. Run with
`python3 -m dbusmock --session -t locked_secret_service.py`."""
import dbus

BUS_NAME = "org.freedesktop.secrets"
MAIN_OBJ = "/org/freedesktop/secrets"
MAIN_IFACE = "org.freedesktop.Secret.Service"
SYSTEM_BUS = False

COLLECTION = "/org/freedesktop/secrets/collection/login"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
SESSION = "/org/freedesktop/secrets/session/plain"
SESSION_IFACE = "org.freedesktop.Secret.Session"


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        # A client asks for an encrypted session first and falls back to plain on NotSupported.
        ("OpenSession", "sv", "vo",
         "if args[0] != 'plain':\n"
         "    raise dbus.exceptions.DBusException('plain only',"
         " name='org.freedesktop.DBus.Error.NotSupported')\n"
         f"ret = (dbus.String('', variant_level=1), dbus.ObjectPath('{SESSION}'))"),
        ("SearchItems", "a{ss}", "aoao", "ret = ([], [])"),
        ("GetSecrets", "aoo", "a{o(oayays)}", "ret = {}"),
        ("ReadAlias", "s", "o",
         f"ret = dbus.ObjectPath('{COLLECTION}' if args[0] == 'default' else '/')"),
        # Nothing is unlocked without the user, and no prompt is offered.
        ("Unlock", "ao", "aoo", "ret = ([], dbus.ObjectPath('/'))"),
        ("Lock", "ao", "aoo", "ret = (args[0], dbus.ObjectPath('/'))"),
    ])
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        "Collections": dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o"),
    }, signature="sv"))

    mock.AddObject(COLLECTION, COLLECTION_IFACE, dbus.Dictionary({
        "Items": dbus.Array([], signature="o"),
        "Label": "Login",
        "Locked": True,
        "Created": dbus.UInt64(0),
        "Modified": dbus.UInt64(0),
    }, signature="sv"), [
        ("SearchItems", "a{ss}", "ao", "ret = dbus.Array([], signature='o')"),
        ("CreateItem", "a{sv}(oayays)b", "oo",
         "raise dbus.exceptions.DBusException('locked',"
         " name='org.freedesktop.Secret.Error.IsLocked')"),
    ])
    mock.AddObject(SESSION, SESSION_IFACE, {}, [("Close", "", "", "")])
