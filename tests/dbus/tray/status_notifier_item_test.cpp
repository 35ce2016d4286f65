// The tray item on a private session bus, seen from the outside as a tray host sees it:
// a small StatusNotifierWatcher of our own, and plain D-Bus calls to the item and its menu.
// Run under dbus-run-session.
#include "shell/gtk/tray/status_notifier_item.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray.hpp"
#include "shell/gtk/tray/glib_handles.hpp"

namespace kronvik::shell::gtk {
namespace {

using tray_detail::GErrorPtr;
using tray_detail::GObjectPtr;
using tray_detail::GVariantPtr;
using Item = StatusNotifierItem;

// Runs the main context until `done` holds or five seconds pass.
template <class Predicate>
bool spin_until(Predicate done) {
  // The condition is checked before the deadline, so one that already holds returns true at once
  // without turning the loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Dispatches whatever is ready without blocking, then sleeps 1 ms, so the loop neither spins
    // hot nor waits on an idle context.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Lets pending traffic settle: a few round trips' worth of main-loop turns.
void settle() {
  // Spins for 150 ms; the predicate turns true well before spin_until's own 5 s limit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  spin_until([&] { return std::chrono::steady_clock::now() > until; });
}

// Opens a connection of its own instead of sharing the one from g_bus_get_sync, so it has its own
// unique name and acts as a separate peer on the bus.
GObjectPtr<GDBusConnection> new_connection() {
  GError* raw = nullptr;
  g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  EXPECT_TRUE(address) << (error ? error->message : "");
  // The flags authenticate as a client and register with the bus daemon, which gives the
  // connection a unique name and lets it own names.
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  error.reset(raw);
  EXPECT_TRUE(connection) << (error ? error->message : "");
  return connection;
}

// A call answered while the main context turns (the item answers on this thread).
struct Reply {
  GVariantPtr value;
  std::string error;
};

// The call is asynchronous because the item answers on this thread's main context; a blocking call
// would stall the loop that must serve it. The State on the stack is filled in by the callback.
Reply call(GDBusConnection* connection, const std::string& destination, const char* path,
           const char* interface, const char* method, GVariant* params) {
  struct State {
    bool done = false;
    Reply reply;
  } state;
  g_dbus_connection_call(
      connection, destination.c_str(), path, interface, method, params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<State*>(data);
        GError* raw = nullptr;
        // call_finish returns the reply with a reference owned by value, or null with raw set.
        state->reply.value.reset(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
        GErrorPtr error(raw);
        if (error) state->reply.error = error->message;
        state->done = true;
      },
      &state);
  EXPECT_TRUE(spin_until([&] { return state.done; }));
  return std::move(state.reply);
}

// A watcher as a desktop's tray host runs it, keeping what was registered.
class TestWatcher {
 public:
  // The watcher uses its own connection, so its unique name differs from the item's and from the
  // client's.
  TestWatcher() : connection_(new_connection()) {
    GError* raw = nullptr;
    node_.reset(g_dbus_node_info_new_for_xml(R"xml(
      <node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      </interface></node>)xml",
                                             &raw));
    GErrorPtr error(raw);
    // Only method calls are handled; the vtable gives no property getter or setter.
    static const GDBusInterfaceVTable vtable = {&TestWatcher::method_call, nullptr, nullptr, {}};
    // this is the user data, so the watcher must outlive the registration; the destructor removes
    // it.
    registration_ =
        g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher",
                                          node_->interfaces[0], &vtable, this, nullptr, &raw);
    error.reset(raw);
    EXPECT_NE(registration_, 0u) << (error ? error->message : "");
    // The name-acquired callback sets owned_, and the constructor waits for that flag, so the item
    // can see the watcher as soon as the constructor returns.
    owner_ = g_bus_own_name_on_connection(
        connection_.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer data) {
          static_cast<TestWatcher*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
    EXPECT_TRUE(spin_until([&] { return owned_; }));
  }

  // Leaves the bus as a crashing host would: the name goes with the connection.
  ~TestWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_.get(), registration_);
    // Closing the connection makes the bus daemon drop the watcher's name, which is what the item
    // sees when a host goes away.
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  // service is the name the item passed in; sender is the unique name of the connection that made
  // the call.
  struct Registration {
    std::string service;
    std::string sender;
  };
  const std::vector<Registration>& registrations() const { return registrations_; }

 private:
  // Records only item registrations; every other method, host registration included, gets an empty
  // reply as well.
  static void method_call(GDBusConnection*, const char* sender, const char*, const char*,
                          const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* service = nullptr;
      // "&s" borrows the string from params; it is copied into a std::string before params is
      // released.
      g_variant_get(params, "(&s)", &service);
      self->registrations_.push_back({service, sender});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GObjectPtr<GDBusConnection> connection_;
  tray_detail::GDBusNodeInfoPtr node_;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<Registration> registrations_;
};

// Counts signals of one member from the item's connection.
class SignalLog {
 public:
  // Subscribes on the given connection with no sender or path filter, so every signal of this
  // interface and member that reaches the connection is logged.
  SignalLog(GDBusConnection* connection, const char* interface, const char* member)
      : connection_(connection) {
    id_ = g_dbus_connection_signal_subscribe(
        connection, nullptr, interface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           gpointer data) {
          // params is only borrowed inside the callback, so a reference is taken and GVariantPtr
          // releases it later.
          static_cast<SignalLog*>(data)->received.emplace_back(g_variant_ref(params));
        },
        this, nullptr);
  }
  // The subscription uses this as user data, so it is removed before the object goes.
  ~SignalLog() { g_dbus_connection_signal_unsubscribe(connection_, id_); }
  std::vector<GVariantPtr> received;

 private:
  GDBusConnection* connection_;
  guint id_ = 0;
};

// Keeps each entry's id and text, sets the third field to true for every entry, and marks entries
// of separator kind with the fourth.
std::vector<Item::MenuItem> to_sni_menu(const shell::Menu& menu) {
  std::vector<Item::MenuItem> items;
  for (const auto& entry : menu.items) {
    items.push_back({entry.id, entry.text, true, entry.kind == shell::MenuItem::Kind::Separator});
  }
  return items;
}

class TrayItemTest : public testing::Test {
 protected:
  void SetUp() override {
    GError* raw = nullptr;
    // The item is created on this shared connection; the test's own calls go through client_ and
    // the bus daemon, as a host's would.
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    ASSERT_TRUE(bus_) << "no session bus; run under dbus-run-session: " << error->message;
    client_ = new_connection();
  }

  // Item names arrive asynchronously, so this waits until bus_name is set; the callbacks count
  // Activate calls and record the ids of clicked entries.
  std::unique_ptr<Item> make_item() {
    Item::Callbacks callbacks;
    callbacks.on_activate = [this] { ++activations_; };
    callbacks.on_menu_item = [this](std::string_view id) { clicked_.emplace_back(id); };
    auto item = Item::create(bus_.get(), "kronvik", "Kronvik", std::move(callbacks));
    EXPECT_TRUE(item.has_value()) << item.error();
    EXPECT_TRUE(spin_until([&] { return !(*item)->bus_name().empty(); }));
    return std::move(*item);
  }

  Reply call_item(const Item& item, const char* method, GVariant* params) {
    return call(client_.get(), item.bus_name(), Item::ITEM_PATH, "org.kde.StatusNotifierItem",
                method, params);
  }
  Reply call_menu(const Item& item, const char* method, GVariant* params) {
    return call(client_.get(), item.bus_name(), Item::MENU_PATH, "com.canonical.dbusmenu", method,
                params);
  }
  // Properties.Get answers (v); g_variant_get with "(v)" hands back a new reference to the inner
  // value, now owned by the returned pointer.
  GVariantPtr property(const Item& item, const char* path, const char* interface,
                       const char* name) {
    Reply reply = call(client_.get(), item.bus_name(), path, "org.freedesktop.DBus.Properties",
                       "Get", g_variant_new("(ss)", interface, name));
    EXPECT_TRUE(reply.value) << name << ": " << reply.error;
    if (!reply.value) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.value.get(), "(v)", &inner);
    return GVariantPtr(inner);
  }
  GVariantPtr item_property(const Item& item, const char* name) {
    return property(item, Item::ITEM_PATH, "org.kde.StatusNotifierItem", name);
  }

  // The menu as a host reads it: ids from GetLayout's labels ("-" for a separator) and the
  // numeric id of each entry, keyed by label.
  struct Layout {
    // Labels joined with " | ", with "-" for a separator; for the signed-out menu this gives three
    // entries with one separator between them.
    std::string entries;
    // Numeric ids keyed by label; separators have no label and so no entry here.
    std::map<std::string, gint32> numbers;
    guint32 revision = 0;
  };
  // GetLayout with parent 0, depth -1 (all levels) and an empty property list answers
  // (u(ia{sv}av)): child 0 is the revision and child 1 the root node, whose third child holds each
  // entry boxed in a variant.
  Layout read_layout(const Item& item) {
    Layout layout;
    Reply reply = call_menu(item, "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    EXPECT_TRUE(reply.value) << reply.error;
    if (!reply.value) return layout;
    GVariantPtr root(g_variant_get_child_value(reply.value.get(), 1));
    g_variant_get_child(reply.value.get(), 0, "u", &layout.revision);
    GVariantPtr children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
      GVariantPtr child(g_variant_get_variant(boxed.get()));
      gint32 number = 0;
      g_variant_get_child(child.get(), 0, "i", &number);
      GVariantPtr props(g_variant_get_child_value(child.get(), 1));
      const char* type = nullptr;
      const char* label = nullptr;
      // The separator text goes in before every entry except the first.
      if (!layout.entries.empty()) layout.entries += " | ";
      if (g_variant_lookup(props.get(), "type", "&s", &type) && g_strcmp0(type, "separator") == 0) {
        layout.entries += "-";
      } else if (g_variant_lookup(props.get(), "label", "&s", &label)) {
        layout.entries += label;
        layout.numbers[label] = number;
      }
    }
    return layout;
  }

  // One clicked event with an int32 0 payload and timestamp 0.
  Reply click(const Item& item, gint32 number) {
    return call_menu(item, "Event",
                     g_variant_new("(isvu)", number, "clicked", g_variant_new_int32(0), 0u));
  }

  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GDBusConnection> client_;
  int activations_ = 0;
  std::vector<std::string> clicked_;
};

// The item registers under its own well-known name, and the call comes from the item's connection
// (bus_), not the client's.
TEST_F(TrayItemTest, RegistersWithTheWatcherUnderItsOwnName) {
  TestWatcher watcher;
  auto item = make_item();
  ASSERT_TRUE(spin_until([&] { return item->registered(); }));
  ASSERT_EQ(watcher.registrations().size(), 1u);
  EXPECT_EQ(watcher.registrations()[0].service, item->bus_name());
  EXPECT_TRUE(item->bus_name().starts_with("org.kde.StatusNotifierItem-"));
  EXPECT_EQ(watcher.registrations()[0].sender, g_dbus_connection_get_unique_name(bus_.get()));
}

// No tray host at start is normal; the icon shows up when one comes, and again after the
// host restarts.
TEST_F(TrayItemTest, RegistersWithAWatcherThatComesLaterOrComesBack) {
  // No watcher exists yet: after settling, the item must not count itself as registered.
  auto item = make_item();
  settle();
  EXPECT_FALSE(item->registered());
  {
    TestWatcher watcher;
    ASSERT_TRUE(spin_until([&] { return item->registered(); }));
    EXPECT_EQ(watcher.registrations().size(), 1u);
  }
  ASSERT_TRUE(spin_until([&] { return !item->registered(); }));
  // A new watcher owning the same name must get exactly one registration for the same item name.
  TestWatcher restarted;
  ASSERT_TRUE(spin_until([&] { return item->registered(); }));
  ASSERT_EQ(restarted.registrations().size(), 1u);
  EXPECT_EQ(restarted.registrations()[0].service, item->bus_name());
}

TEST_F(TrayItemTest, FixedPropertiesAndTooltip) {
  auto item = make_item();
  const std::pair<const char*, const char*> texts[] = {
      {"Category", "ApplicationStatus"},
      {"Id", "kronvik"},
      {"Title", "Kronvik"},
      {"Status", "Active"},
      {"IconName", ""},
  };
  for (const auto& [name, value] : texts) {
    auto v = item_property(*item, name);
    ASSERT_TRUE(v);
    EXPECT_STREQ(g_variant_get_string(v.get(), nullptr), value) << name;
  }
  // ItemIsMenu is false, and the menu is published at the item's own menu path.
  EXPECT_FALSE(g_variant_get_boolean(item_property(*item, "ItemIsMenu").get()));
  EXPECT_STREQ(g_variant_get_string(item_property(*item, "Menu").get(), nullptr), Item::MENU_PATH);
  // Read from the menu object: the dbusmenu interface reports version 3.
  auto version = property(*item, Item::MENU_PATH, "com.canonical.dbusmenu", "Version");
  EXPECT_EQ(g_variant_get_uint32(version.get()), 3u);

  // The log is subscribed before the change so that the NewToolTip signal cannot be missed.
  SignalLog signals(client_.get(), "org.kde.StatusNotifierItem", "NewToolTip");
  item->set_tooltip("Kronvik – w pracy od 08:00 (1 h 45 min)");
  ASSERT_TRUE(spin_until([&] { return !signals.received.empty(); }));
  auto tooltip = item_property(*item, "ToolTip");
  ASSERT_TRUE(tooltip);
  const char* title = nullptr;
  const char* description = nullptr;
  // ToolTip is (s a(iiay) s s): icon name, pixmaps, title and description; nullptr skips the
  // fields not checked.
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &description);
  EXPECT_STREQ(title, "Kronvik – w pracy od 08:00 (1 h 45 min)");
  EXPECT_STREQ(description, "");

  // An empty tooltip is still a change: a second signal is expected and the title reads back
  // empty.
  item->set_tooltip("");
  ASSERT_TRUE(spin_until([&] { return signals.received.size() == 2; }));
  tooltip = item_property(*item, "ToolTip");
  g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "");
}

TEST_F(TrayItemTest, IconPixmapCarriesTheDrawnDotAsArgb) {
  auto item = make_item();
  // IconPixmap is an empty array until an icon is set.
  EXPECT_EQ(g_variant_n_children(item_property(*item, "IconPixmap").get()), 0u)
      << "no icon until one is set";

  shell::RgbaImage base{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  // Byte i gets i*7 mod 256, so neighbouring channels differ and a swapped byte order would show.
  for (std::size_t i = 0; i < base.pixels.size(); ++i) base.pixels[i] = std::uint8_t(i * 7);
  const auto drawn = tray_icon_for_status(base, TrayStatus::clocked_in);
  // The drawn icon must differ from the base, or the round trip below could pass without any
  // drawing.
  ASSERT_NE(drawn, base);

  SignalLog signals(client_.get(), "org.kde.StatusNotifierItem", "NewIcon");
  ASSERT_TRUE(item->set_icon_rgba(32, 32, drawn.pixels));
  ASSERT_TRUE(spin_until([&] { return !signals.received.empty(); }));

  auto pixmaps = item_property(*item, "IconPixmap");
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* raw_bytes = nullptr;
  // "@ay" takes the pixel bytes as a GVariant, whose reference is passed to bytes.
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &raw_bytes);
  GVariantPtr bytes(raw_bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* argb =
      static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
  ASSERT_EQ(size, drawn.pixels.size());
  std::vector<std::uint8_t> back_to_rgba(size);
  // The pixmap travels as ARGB, so each four bytes are rotated back: RGBA (10,20,30,40) is sent as
  // (40,10,20,30) and rebuilt here.
  for (gsize i = 0; i < size; i += 4) {
    back_to_rgba[i] = argb[i + 1];
    back_to_rgba[i + 1] = argb[i + 2];
    back_to_rgba[i + 2] = argb[i + 3];
    back_to_rgba[i + 3] = argb[i];
  }
  EXPECT_EQ(back_to_rgba, drawn.pixels);

  // A buffer that does not fit the size is refused and the icon stays.
  EXPECT_FALSE(item->set_icon_rgba(32, 31, drawn.pixels));
  EXPECT_FALSE(item->set_icon_rgba(-1, -32, drawn.pixels));
  // A width still 32 shows the earlier icon was kept.
  g_variant_get_child(item_property(*item, "IconPixmap").get(), 0, "(iiay)", &width, nullptr,
                      nullptr);
  EXPECT_EQ(width, 32);
}

TEST_F(TrayItemTest, MenuLayoutFollowsTheStatus) {
  auto item = make_item();
  SignalLog updates(client_.get(), "com.canonical.dbusmenu", "LayoutUpdated");
  const std::pair<TrayStatus, const char*> cases[] = {
      {TrayStatus::unknown, "Otwórz Kronvik | - | Zakończ"},
      {TrayStatus::clocked_in, "Otwórz Kronvik | - | Przerwa | Clock-out | - | Zakończ"},
      {TrayStatus::on_break, "Otwórz Kronvik | - | Wznów pracę | Clock-out | - | Zakończ"},
      {TrayStatus::clocked_out, "Otwórz Kronvik | - | Clock-in | - | Zakończ"},
      {TrayStatus::clock_in_blocked, "Otwórz Kronvik | - | Zakończ"},
      {TrayStatus::logged_out, "Otwórz Kronvik | - | Zakończ"},
  };
  guint32 last_revision = 0;
  for (const auto& [status, entries] : cases) {
    // Names the status in any failure message for this case.
    SCOPED_TRACE(tray_status_name(status));
    const auto before = updates.received.size();
    item->set_menu(to_sni_menu(build_tray_menu(status)));
    // Each set_menu must emit exactly one LayoutUpdated, even when the menu is the same as before,
    // as in the last three cases.
    ASSERT_TRUE(spin_until([&] { return updates.received.size() == before + 1; }));
    guint32 signalled = 0;
    // LayoutUpdated carries (ui): the new revision and the parent id; only the revision is
    // checked.
    g_variant_get(updates.received.back().get(), "(ui)", &signalled, nullptr);
    Layout layout = read_layout(*item);
    EXPECT_EQ(layout.entries, entries);
    EXPECT_EQ(layout.revision, signalled);
    // Revisions rise with each change, and the one GetLayout reports equals the one signalled.
    EXPECT_GT(layout.revision, last_revision);
    last_revision = layout.revision;
  }
}

TEST_F(TrayItemTest, MenuPropertiesAreReadable) {
  auto item = make_item();
  // One labelled entry with an underscore and one separator, in the item's own entry form.
  item->set_menu({{"clock_in", "Clock_in", true, false}, {{}, {}, true, true}});
  Layout layout = read_layout(*item);
  // Underscores are doubled, so the host shows them and takes none as an access key.
  ASSERT_EQ(layout.entries, "Clock__in | -");
  // at throws if the label is missing, which fails the test.
  const gint32 number = layout.numbers.at("Clock__in");

  Reply label = call_menu(*item, "GetProperty", g_variant_new("(is)", number, "label"));
  ASSERT_TRUE(label.value) << label.error;
  GVariantPtr value;
  {
    GVariant* inner = nullptr;
    g_variant_get(label.value.get(), "(v)", &inner);
    value.reset(inner);
  }
  EXPECT_STREQ(g_variant_get_string(value.get(), nullptr), "Clock__in");
  // An id the menu does not have gets an error reply instead of a value.
  EXPECT_FALSE(call_menu(*item, "GetProperty", g_variant_new("(is)", 999, "label")).value);

  // Asks for the properties of one id; the empty name list asks for all of them. The fixed array's
  // element size is 4, that of a gint32.
  const gint32 ids[] = {number};
  Reply group = call_menu(
      *item, "GetGroupProperties",
      g_variant_new("(@ai@as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 1, 4),
                    g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(group.value) << group.error;
  GVariantPtr entries(g_variant_get_child_value(group.value.get(), 0));
  ASSERT_EQ(g_variant_n_children(entries.get()), 1u);
  GVariantPtr first(g_variant_get_child_value(entries.get(), 0));
  GVariantPtr props(g_variant_get_child_value(first.get(), 1));
  gboolean enabled = FALSE;
  EXPECT_TRUE(g_variant_lookup(props.get(), "enabled", "b", &enabled));
  EXPECT_TRUE(enabled);

  // AboutToShow on the root, id 0, must get a reply.
  Reply about = call_menu(*item, "AboutToShow", g_variant_new("(i)", 0));
  ASSERT_TRUE(about.value) << about.error;
}

TEST_F(TrayItemTest, ClicksReachTheProgramWithTheEntryId) {
  auto item = make_item();
  item->set_menu(to_sni_menu(build_tray_menu(TrayStatus::clocked_in)));
  Layout layout = read_layout(*item);
  // Each labelled entry of the clocked-in menu is clicked once; the expected ids follow in the
  // same order.
  for (const char* label : {"Otwórz Kronvik", "Przerwa", "Clock-out", "Zakończ"}) {
    Reply reply = click(*item, layout.numbers.at(label));
    EXPECT_TRUE(reply.value) << reply.error;
  }
  EXPECT_EQ(clicked_, (std::vector<std::string>{"open", "break_start", "clock_out", "quit"}));

  // Other events of an entry do nothing.
  clicked_.clear();
  // Replies are ignored here; only the absence of recorded clicks is checked.
  for (const char* event : {"hovered", "opened", "closed"}) {
    call_menu(
        *item, "Event",
        g_variant_new("(isvu)", layout.numbers.at("Przerwa"), event, g_variant_new_int32(0), 0u));
  }
  EXPECT_TRUE(clicked_.empty());

  // Several events at once, one of them for an entry that does not exist.
  GVariantBuilder events;
  // One valid click and one for id 4242, which does not exist; the reply's array lists the ids
  // that failed, here just the one.
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", layout.numbers.at("Clock-out"), "clicked",
                        g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 4242, "clicked", g_variant_new_int32(0), 0u);
  Reply group = call_menu(*item, "EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(group.value) << group.error;
  GVariantPtr errors(g_variant_get_child_value(group.value.get(), 0));
  ASSERT_EQ(g_variant_n_children(errors.get()), 1u);
  EXPECT_EQ(clicked_, std::vector<std::string>{"clock_out"});
}

// A host may still show the menu of a moment ago; a click on an entry that is gone must not
// land on whatever now has its place.
TEST_F(TrayItemTest, AClickOnAStaleMenuNeverReachesAnotherEntry) {
  auto item = make_item();
  item->set_menu(to_sni_menu(build_tray_menu(TrayStatus::clocked_in)));
  Layout before = read_layout(*item);
  // The menu changes while an older layout is still held, as a host showing a stale menu would
  // hold it.
  item->set_menu(to_sni_menu(build_tray_menu(TrayStatus::clocked_out)));
  Layout after = read_layout(*item);

  // An entry absent from the new menu is refused and reaches no callback.
  EXPECT_FALSE(click(*item, before.numbers.at("Przerwa")).value);
  EXPECT_TRUE(clicked_.empty());
  // An entry present in both menus keeps its number, so a click from the stale layout still
  // reaches it.
  EXPECT_EQ(before.numbers.at("Zakończ"), after.numbers.at("Zakończ"));
  EXPECT_TRUE(click(*item, before.numbers.at("Zakończ")).value);
  EXPECT_EQ(clicked_, std::vector<std::string>{"quit"});
}

TEST_F(TrayItemTest, OnlyActivateCountsAsTheLeftClick) {
  auto item = make_item();
  // The other item methods get replies but must not count as activation.
  EXPECT_TRUE(call_item(*item, "SecondaryActivate", g_variant_new("(ii)", 5, 5)).value);
  EXPECT_TRUE(call_item(*item, "ContextMenu", g_variant_new("(ii)", 5, 5)).value);
  EXPECT_TRUE(call_item(*item, "Scroll", g_variant_new("(is)", 120, "vertical")).value);
  EXPECT_EQ(activations_, 0);
  EXPECT_TRUE(call_item(*item, "Activate", g_variant_new("(ii)", 10, 20)).value);
  EXPECT_EQ(activations_, 1);
}

// The program may end from inside a menu click; the item goes away under its own call.
TEST_F(TrayItemTest, HandlerMayDestroyTheItem) {
  std::unique_ptr<Item> item;
  Item::Callbacks callbacks;
  // The callback destroys the item while the item is still handling this Event call.
  callbacks.on_menu_item = [&](std::string_view id) {
    clicked_.emplace_back(id);
    item.reset();
  };
  auto created = Item::create(bus_.get(), "kronvik", "Kronvik", std::move(callbacks));
  ASSERT_TRUE(created.has_value());
  item = std::move(*created);
  ASSERT_TRUE(spin_until([&] { return !item->bus_name().empty(); }));
  // The name is copied because the item will be gone before the call's reply is read.
  const std::string name = item->bus_name();
  item->set_menu(to_sni_menu(build_tray_menu(TrayStatus::unknown)));
  Layout layout = read_layout(*item);
  // The call goes straight to the copied name, since item is null by the time the reply arrives.
  Reply reply = call(
      client_.get(), name, Item::MENU_PATH, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", layout.numbers.at("Zakończ"), "clicked", g_variant_new_int32(0), 0u));
  EXPECT_TRUE(reply.value) << reply.error;
  EXPECT_EQ(clicked_, std::vector<std::string>{"quit"});
  EXPECT_FALSE(item);
  // Turns the main loop a little longer so that work queued during the item's destruction runs
  // while the test is still live.
  settle();
}

}  // namespace
}  // namespace kronvik::shell::gtk
