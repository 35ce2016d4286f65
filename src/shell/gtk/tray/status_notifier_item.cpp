/*
 * Exports a tray entry on the session bus as two objects, a StatusNotifierItem and a dbusmenu
 * menu, both served by one Impl through a shared vtable that dispatches on the interface name.
 * create exports both objects, then asks for a per-process bus name and watches for the watcher;
 * once a name and a watcher are both known, try_register announces the item, and the reply sets
 * registered. Setters change Impl state and emit the signal that makes listeners re-read it. Menu
 * entries keep fixed numbers per entry id, and menu clicks and activations reach the callbacks
 * only after the D-Bus reply has been sent.
 */
#include "shell/gtk/tray/status_notifier_item.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "shell/gtk/tray/glib_handles.hpp"

namespace kronvik::shell::gtk {

using tray_detail::GDBusNodeInfoPtr;
using tray_detail::GErrorPtr;
using tray_detail::GObjectPtr;
using tray_detail::GVariantPtr;

namespace {

constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr guint32 DBUSMENU_VERSION = 3;

// Parsed in create; every property is read-only, which is why the vtable has no property setter,
// and these interfaces bound the method and property names the handlers below can be asked for.
constexpr const char* INTROSPECTION = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>
)xml";

// dbusmenu reads an underscore as the mark of an access key; ours have none.
std::string menu_label(std::string_view text) {
  // Each underscore is doubled so it shows literally: "Save_As" becomes "Save__As".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// A floating empty a(iiay), used for every pixmap the item does not show and for the icon while
// none has been set.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Each process may show more than one item; names must not collide.
std::atomic<unsigned> next_instance{1};

}  // namespace

// Holds all tray state; every GDBus callback gets a raw pointer to it as user data, so it must
// outlive each object registration, name owner, watch and pending call, which the destructor ends.
struct StatusNotifierItem::Impl {
  // A menu entry as exported: numeric ids stay the same for the same entry id across
  // rebuilds, so a click on a menu the host showed before an update never reaches a
  // different entry.
  struct Entry {
    gint32 number = 0;
    MenuItem item;
  };

  // Holds its own reference to the connection, so the caller's bus may be released after create.
  GObjectPtr<GDBusConnection> bus;
  std::string id;
  std::string title;
  Callbacks callbacks;

  // Owns the interface descriptions that both object registrations point into, so it must live as
  // long as they do.
  GDBusNodeInfoPtr node_info;
  // Zero means not held; the destructor releases only nonzero ids, which lets a partly built Impl
  // from a failed create be destroyed.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  // Cancelled in the destructor so the pending RegisterStatusNotifierItem call ends without
  // touching a freed Impl.
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};

  std::string wanted_name;  // org.kde.StatusNotifierItem-{pid}-{n}
  std::string bus_name;     // the name we register with, once known
  bool watcher_present = false;
  bool registered = false;

  std::string tooltip;
  std::vector<Entry> menu;
  // Entries are never erased, so an id that leaves the menu and comes back gets its old number
  // again.
  std::map<std::string, gint32, std::less<>> numbers;
  // Numbering starts at 1 because 0 is the menu root in every dbusmenu call.
  gint32 next_number = 1;
  guint32 revision = 1;
  int icon_width = 0;
  int icon_height = 0;
  // Either empty or icon_width * icon_height * 4 bytes, as set_icon_rgba checks before storing.
  std::vector<std::uint8_t> icon_argb;

  ~Impl() {
    // Cancellation comes first, so on_registered sees G_IO_ERROR_CANCELLED and returns before
    // dereferencing this.
    g_cancellable_cancel(cancellable.get());
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (name_owner) g_bus_unown_name(name_owner);
    if (menu_registration) g_dbus_connection_unregister_object(bus.get(), menu_registration);
    if (item_registration) g_dbus_connection_unregister_object(bus.get(), item_registration);
  }

  // --- exported state ---------------------------------------------------------------

  void emit(const char* path, const char* interface, const char* signal, GVariant* params) {
    // Signals go to whoever listens; a failure only means the bus is gone.
    g_dbus_connection_emit_signal(bus.get(), nullptr, path, interface, signal, params, nullptr);
  }

  GVariant* icon_pixmaps() const {
    // With no icon set, IconPixmap is an empty array rather than an entry of size zero.
    if (icon_argb.empty()) return empty_pixmaps();
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_argb.data(),
                                                icon_argb.size(), sizeof(std::uint8_t));
    // A single pixmap at the size given to set_icon_rgba; "@ay" consumes the floating byte array
    // built above.
    g_variant_builder_add(&builder, "(ii@ay)", icon_width, icon_height, bytes);
    return g_variant_builder_end(&builder);
  }

  // Builds each property on demand from current state, so a host that reads after a New* signal
  // sees the latest values; an unknown name gives nullptr, which get_property turns into a D-Bus
  // error.
  GVariant* item_property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(id.c_str());
    if (name == "Title") return g_variant_new_string(title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "IconPixmap") return icon_pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") {
      // The tooltip tuple is icon name, pixmap, title and description; only the title carries the
      // text, the others stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Points hosts at the dbusmenu object exported in create.
    if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
    return nullptr;
  }

  GVariant* menu_property(std::string_view name) const {
    // Fixed values; the menu has no icon theme paths, so IconThemePath is an empty string array.
    if (name == "Version") return g_variant_new_uint32(DBUSMENU_VERSION);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // --- menu -------------------------------------------------------------------------

  gint32 number_for(const std::string& key) {
    // try_emplace inserts only an unseen key. For example, [A, separator, B] gives A=1, separator
    // 0=2, B=3; a later [B, C] keeps B=3 and gives C=4.
    auto [it, added] = numbers.try_emplace(key, next_number);
    if (added) ++next_number;
    return it->second;
  }

  void replace_menu(std::vector<MenuItem> items) {
    std::vector<Entry> entries;
    entries.reserve(items.size());
    // Counts separators only, so the second separator keeps its number however many items sit
    // around it.
    int separators = 0;
    for (auto& item : items) {
      // Separators are told apart by their place among the separators.
      std::string key = item.separator ? "\x1f"
                                         "separator " +
                                             std::to_string(separators++)
                                       : "\x1f"
                                         "item " +
                                             item.id;
      // Item keys and separator keys carry different words after the same prefix, so an item id
      // can never take a separator's number.
      entries.push_back(Entry{number_for(key), std::move(item)});
    }
    menu = std::move(entries);
    // Each new menu gets a new revision, which GetLayout reports back so a host can tell its
    // cached layout is stale.
    ++revision;
    // Parent 0 tells listeners that the whole tree under the root changed and should be fetched
    // again.
    emit(MENU_PATH, MENU_INTERFACE, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  }

  // A linear search over the current menu; 0 and numbers of entries dropped by the last
  // replace_menu find nothing.
  const Entry* find_entry(gint32 number) const {
    for (const auto& entry : menu) {
      if (entry.number == number) return &entry;
    }
    return nullptr;
  }

  static bool wanted(const char* const* names, const char* name) {
    if (!names || !*names) return true;  // no names: every property
    // A host may ask for only some property names; unnamed ones are left out of the reply.
    return g_strv_contains(names, name);
  }

  GVariant* entry_properties(const Entry* entry, const char* const* names) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, GVariant* value) {
      if (wanted(names, key)) {
        g_variant_builder_add(&builder, "{sv}", key, value);
      } else {
        // A value that is not wanted is still floating, so it is sunk and released here to free
        // it.
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    // A null entry stands for the root, which only declares that it has a submenu.
    if (!entry) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (entry->item.separator) {
      add("type", g_variant_new_string("separator"));
      add("visible", g_variant_new_boolean(TRUE));
    } else {
      // Labels pass through menu_label so underscores in program text are not taken as access
      // keys.
      add("label", g_variant_new_string(menu_label(entry->item.label).c_str()));
      add("enabled", g_variant_new_boolean(entry->item.enabled));
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
  }

  // (ia{sv}av) of the root (entry null) or one entry; the root's children down to `depth`
  // levels (-1: all). Entries have no children of their own.
  GVariant* layout(const Entry* entry, gint32 depth, const char* const* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth counts levels below the node: 0 returns the root alone, 1 or -1 returns the root with
    // every entry; -1 stays nonzero as it decreases, so it never cuts the tree short.
    if (!entry && depth != 0) {
      for (const auto& child : menu) {
        g_variant_builder_add(&children, "v", layout(&child, depth - 1, names));
      }
    }
    // The root is always numbered 0; entries use their stable numbers.
    return g_variant_new("(i@a{sv}av)", entry ? entry->number : 0, entry_properties(entry, names),
                         &children);
  }

  // What a host event asks for; `clicked` on a live, enabled entry is the only one that
  // reaches the program. Returns whether the id was known.
  bool take_event(gint32 number, const char* event_id, std::vector<std::string>& clicked) const {
    // Events on the root are accepted and ignored.
    if (number == 0) return true;  // the root: opened, closed
    const Entry* entry = find_entry(number);
    if (!entry) return false;
    // Hover and other event ids, separators and disabled entries are accepted but report no click.
    if (g_strcmp0(event_id, "clicked") == 0 && !entry->item.separator && entry->item.enabled) {
      clicked.push_back(entry->item.id);
    }
    return true;
  }

  // The reply is sent before the program hears of the click: the handler may end the
  // program, or drop this item, and must not do so under a pending call.
  void deliver_clicks(const std::vector<std::string>& clicked) {
    // No clicks, or no menu callback, means there is nothing to call.
    if (clicked.empty() || !callbacks.on_menu_item) return;
    // A copy of the callback is called, so the loop keeps running even if the handler destroys
    // this item and its callbacks.
    auto handler = callbacks.on_menu_item;  // survives the item being destroyed by it
    for (const auto& item_id : clicked) handler(item_id);
  }

  void on_menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    std::string_view name = method;
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      const char** names = nullptr;
      // "^a&s" yields a newly allocated array whose strings point into params, so only the array
      // itself is freed below.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
      std::unique_ptr<const char*, decltype(&g_free)> names_owner(names, &g_free);
      const Entry* entry = parent == 0 ? nullptr : find_entry(parent);
      // An unknown parent gets InvalidArgs, which is also what a stale number from a menu that has
      // since been replaced produces.
      if (parent != 0 && !entry) {
        g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, "unknown menu item");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", revision, layout(entry, depth, names)));
    } else if (name == "GetGroupProperties") {
      GVariantPtr ids_variant;
      const char** names = nullptr;
      {
        GVariant* ids = nullptr;
        g_variant_get(params, "(@ai^a&s)", &ids, &names);
        ids_variant.reset(ids);
      }
      std::unique_ptr<const char*, decltype(&g_free)> names_owner(names, &g_free);
      gsize count = 0;
      // The element size 4 matches gint32, which the fixed-array view of an "ai" requires.
      const auto* ids =
          static_cast<const gint32*>(g_variant_get_fixed_array(ids_variant.get(), &count, 4));
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](const Entry& entry) {
        g_variant_builder_add(&builder, "(i@a{sv})", entry.number, entry_properties(&entry, names));
      };
      // An empty id list returns every entry, root not included.
      if (count == 0) {
        for (const auto& entry : menu) add(entry);
      } else {
        for (gsize i = 0; i < count; ++i) {
          // Id 0 returns the root's properties.
          if (ids[i] == 0) {
            g_variant_builder_add(&builder, "(i@a{sv})", 0, entry_properties(nullptr, names));
          } else if (const Entry* entry = find_entry(ids[i])) {
            add(*entry);
          }
        }
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
    } else if (name == "GetProperty") {
      gint32 number = 0;
      const char* property = nullptr;
      g_variant_get(params, "(i&s)", &number, &property);
      const Entry* entry = find_entry(number);
      if (number != 0 && !entry) {
        g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, "unknown menu item");
        return;
      }
      // A one-name list makes entry_properties build only the asked property; a name it does not
      // produce leaves the dictionary empty.
      const char* only[] = {property, nullptr};
      // Sinking the floating dictionary gives the owner a real reference, so the lookup can borrow
      // from it and the release frees it.
      GVariantPtr properties(g_variant_ref_sink(entry_properties(entry, only)));
      GVariantPtr value(g_variant_lookup_value(properties.get(), property, nullptr));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, "unknown property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    } else if (name == "Event") {
      gint32 number = 0;
      const char* event_id = nullptr;
      // The nullptr arguments skip the event data and timestamp, which are not used.
      g_variant_get(params, "(i&svu)", &number, &event_id, nullptr, nullptr);
      std::vector<std::string> clicked;
      if (!take_event(number, event_id, clicked)) {
        g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, "unknown menu item");
        return;
      }
      // The reply goes out before the click is delivered, as deliver_clicks requires.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      deliver_clicks(clicked);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      std::unique_ptr<GVariantIter, decltype(&g_variant_iter_free)> events_owner(
          events, &g_variant_iter_free);
      std::vector<std::string> clicked;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::size_t total = 0;
      std::size_t failed = 0;
      gint32 number = 0;
      const char* event_id = nullptr;
      // Clicks are collected for every known entry, even when other events in the same group fail.
      while (g_variant_iter_next(events, "(i&svu)", &number, &event_id, nullptr, nullptr)) {
        ++total;
        if (!take_event(number, event_id, clicked)) {
          ++failed;
          g_variant_builder_add(&errors, "i", number);
        }
      }
      // Only a group in which every event failed is an error; for example, 3 events with 1 unknown
      // succeed and return that one number in idErrors, and an empty group succeeds with no
      // errors.
      if (total > 0 && failed == total) {
        g_variant_builder_clear(&errors);
        g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, "unknown menu items");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      deliver_clicks(clicked);
    } else if (name == "AboutToShow") {
      gint32 number = 0;
      g_variant_get(params, "(i)", &number);
      if (number != 0 && !find_entry(number)) {
        g_dbus_method_invocation_return_dbus_error(invocation, INVALID_ARGS, "unknown menu item");
        return;
      }
      // Always false: replace_menu already signals LayoutUpdated, so opening a menu never needs a
      // refresh.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariantPtr ids_variant;
      {
        GVariant* ids = nullptr;
        g_variant_get(params, "(@ai)", &ids);
        ids_variant.reset(ids);
      }
      gsize count = 0;
      const auto* ids =
          static_cast<const gint32*>(g_variant_get_fixed_array(ids_variant.get(), &count, 4));
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gsize i = 0; i < count; ++i) {
        // The root and known entries pass; only unknown numbers are listed as errors.
        if (ids[i] != 0 && !find_entry(ids[i])) g_variant_builder_add(&errors, "i", ids[i]);
      }
      // No entry ever needs an update, so updatesNeeded is always empty.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }

  void on_item_call(const char* method, GDBusMethodInvocation* invocation) {
    // The reply is sent first, so an Activate handler that ends the program or drops this item
    // does not do so under a pending call.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A left click shows the window; the menu opens from the host on a right click, so
    // ContextMenu, the middle button and scrolling have nothing to do.
    if (g_strcmp0(method, "Activate") == 0 && callbacks.on_activate) {
      // Called through a copy for the same reason as in deliver_clicks.
      auto handler = callbacks.on_activate;
      handler();
    }
  }

  // --- watcher ----------------------------------------------------------------------

  void try_register() {
    // Registration needs both a watcher and a name of our own; each of the two callbacks that
    // supply them calls again, so whichever comes last triggers it.
    if (!watcher_present || bus_name.empty()) return;
    g_dbus_connection_call(bus.get(), WATCHER_NAME, WATCHER_PATH, WATCHER_INTERFACE,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(),
                           &Impl::on_registered, this);
  }

  // registered is set only by this reply, so it stays false until a watcher has accepted the item.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    // A cancelled call means the destructor is running or has run; self must not be used.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<Impl*>(data);
    // A watcher that refuses leaves us without a tray, as if none were there; it may come
    // back, and we try again then.
    self->registered = reply && self->watcher_present;
  }

  static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = true;
    self->try_register();
  }

  static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = false;
    // Losing the watcher drops the registration; on_watcher_appeared registers again if it
    // returns.
    self->registered = false;
  }

  static void on_name_acquired(GDBusConnection*, const char* name, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The acquired name is what try_register sends to the watcher.
    self->bus_name = name;
    self->try_register();
  }

  static void on_name_lost(GDBusConnection* connection, const char*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A name that was held and then lost is kept, and a null connection means the bus is gone; in
    // either case nothing is retried.
    if (!self->bus_name.empty() || !connection) return;
    // Our own name could not be had: the connection's unique name serves as well.
    self->bus_name = g_dbus_connection_get_unique_name(connection);
    self->try_register();
  }

  // --- GDBus glue -------------------------------------------------------------------

  static void method_call(GDBusConnection*, const char*, const char*, const char* interface,
                          const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Both objects share this vtable; any call not on the menu interface is treated as a call on
    // the item.
    if (g_strcmp0(interface, MENU_INTERFACE) == 0) {
      self->on_menu_call(method, params, invocation);
    } else {
      self->on_item_call(method, invocation);
    }
  }

  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char* interface,
                                const char* property, GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The returned value is floating, and GDBus takes it for the reply.
    GVariant* value = g_strcmp0(interface, MENU_INTERFACE) == 0 ? self->menu_property(property)
                                                                : self->item_property(property);
    // A nullptr return must come with a GError set, which GDBus sends to the caller.
    if (!value) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                  property);
    }
    return value;
  }

  // No set_property handler: every exported property is read-only.
  static constexpr GDBusInterfaceVTable VTABLE = {
      &Impl::method_call, &Impl::get_property, nullptr, {}};
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    GDBusConnection* session_bus, std::string id, std::string title, Callbacks callbacks) {
  // Without a bus nothing is created.
  if (!session_bus) return std::unexpected("no session bus");
  auto impl = std::make_unique<Impl>();
  impl->bus = tray_detail::ref(session_bus);
  impl->id = std::move(id);
  impl->title = std::move(title);
  impl->callbacks = std::move(callbacks);

  GError* raw = nullptr;
  impl->node_info.reset(g_dbus_node_info_new_for_xml(INTROSPECTION, &raw));
  // On failure raw holds the parse error and is owned here so it is freed after its message is
  // copied.
  if (!impl->node_info) {
    GErrorPtr error(raw);
    return std::unexpected(std::string("tray interface description: ") + error->message);
  }
  GDBusInterfaceInfo* item_info =
      g_dbus_node_info_lookup_interface(impl->node_info.get(), ITEM_INTERFACE);
  GDBusInterfaceInfo* menu_info =
      g_dbus_node_info_lookup_interface(impl->node_info.get(), MENU_INTERFACE);

  // Both objects are exported before the name is requested, so the name is never visible on the
  // bus without them behind it.
  impl->item_registration = g_dbus_connection_register_object(
      session_bus, ITEM_PATH, item_info, &Impl::VTABLE, impl.get(), nullptr, &raw);
  // Returning here destroys impl, whose destructor unregisters whatever was already exported.
  if (!impl->item_registration) {
    GErrorPtr error(raw);
    return std::unexpected(std::string(error->message));
  }
  impl->menu_registration = g_dbus_connection_register_object(
      session_bus, MENU_PATH, menu_info, &Impl::VTABLE, impl.get(), nullptr, &raw);
  if (!impl->menu_registration) {
    GErrorPtr error(raw);
    return std::unexpected(std::string(error->message));
  }

  // The process id and a per-process counter make the name unique, for example
  // org.kde.StatusNotifierItem-1234-2 for a second item.
  impl->wanted_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                      std::to_string(next_instance++);
  // DO_NOT_QUEUE makes a taken name end in on_name_lost at once instead of waiting in line for it.
  impl->name_owner = g_bus_own_name_on_connection(
      session_bus, impl->wanted_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      &Impl::on_name_acquired, &Impl::on_name_lost, impl.get(), nullptr);
  // If the watcher already exists, on_watcher_appeared still runs, from the main loop, so no
  // separate check is needed here.
  impl->watcher_watch = g_bus_watch_name_on_connection(
      session_bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::on_watcher_appeared,
      &Impl::on_watcher_vanished, impl.get(), nullptr);

  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

void StatusNotifierItem::set_tooltip(std::string text) {
  impl_->tooltip = std::move(text);
  // NewToolTip carries no arguments; hosts fetch ToolTip again, which item_property builds from
  // the new text.
  impl_->emit(ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr);
}

void StatusNotifierItem::set_menu(std::vector<MenuItem> items) {
  impl_->replace_menu(std::move(items));
}

std::expected<void, std::string> StatusNotifierItem::set_icon_rgba(
    int width, int height, std::span<const std::uint8_t> rgba) {
  // Negative sizes are refused before the multiplication below.
  if (width < 0 || height < 0) return std::unexpected("negative icon size");
  // Widening to 64 bits keeps the product from overflowing: 2x2 needs 16 bytes, and 0x0 accepts
  // only an empty span, which clears the icon.
  const auto expected_size = std::uint64_t(width) * std::uint64_t(height) * 4;
  if (rgba.size() != expected_size) {
    return std::unexpected("icon pixels do not match " + std::to_string(width) + "x" +
                           std::to_string(height));
  }
  // Hosts take ARGB32 in network byte order: alpha, red, green, blue.
  std::vector<std::uint8_t> argb(rgba.size());
  // Each pixel is rotated so alpha leads: RGBA bytes 10,20,30,255 become 255,10,20,30.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  impl_->icon_width = width;
  impl_->icon_height = height;
  impl_->icon_argb = std::move(argb);
  // State is replaced before the signal, so a host that reads IconPixmap on NewIcon gets the new
  // pixels.
  impl_->emit(ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr);
  return {};
}

// True only while a watcher is present and it has accepted this item's name.
bool StatusNotifierItem::registered() const { return impl_->registered; }

// Empty until a name is acquired, or until the connection's unique name replaces a name that could
// not be had.
std::string StatusNotifierItem::bus_name() const { return impl_->bus_name; }

}  // namespace kronvik::shell::gtk
