#pragma once
// The tray icon on the Linux desktop: an org.kde.StatusNotifierItem on the session bus
// whose menu is exported as com.canonical.dbusmenu. GLib/GIO only.
//
// The item registers itself with org.kde.StatusNotifierWatcher whenever a watcher is on
// the bus (also when one appears later, or comes back after a restart). Without a watcher
// nothing is shown and nothing fails: the program simply runs without a visible icon.
//
// Every call, and every callback, happens on the thread whose thread-default main context
// was current when the item was created (the GTK main thread in the program).
#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kronvik::shell::gtk {

class StatusNotifierItem {
 public:
  // One entry of the menu. A separator carries neither id nor label.
  struct MenuItem {
    std::string id;
    std::string label;  // plain text: underscores are shown as they are, no mnemonics
    bool enabled = true;
    bool separator = false;
  };

  struct Callbacks {
    // Left click on the icon (the host's Activate).
    std::function<void()> on_activate;
    // A menu entry was clicked; receives the entry's id as given to set_menu.
    std::function<void(std::string_view item_id)> on_menu_item;
  };

  // Exports the item and its menu on `session_bus` (a reference is taken) and starts
  // looking for a watcher. `id` is the item's Id property, `title` its Title. Fails only
  // when the objects cannot be exported on the bus.
  static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(
      GDBusConnection* session_bus, std::string id, std::string title, Callbacks callbacks);

  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Shown as the tooltip's title; an empty text clears it.
  void set_tooltip(std::string text);
  // Replaces the whole menu (the host is told with LayoutUpdated).
  void set_menu(std::vector<MenuItem> items);
  // Replaces the icon. `rgba` holds width × height pixels, 4 bytes each (red, green, blue,
  // alpha), rows top to bottom. Fails, leaving the icon as it was, when the sizes disagree.
  std::expected<void, std::string> set_icon_rgba(int width, int height,
                                                 std::span<const std::uint8_t> rgba);

  // True while a watcher has accepted our registration.
  bool registered() const;
  // The bus name the item is registered under, and its object paths.
  std::string bus_name() const;
  static constexpr const char* ITEM_PATH = "/StatusNotifierItem";
  static constexpr const char* MENU_PATH = "/MenuBar";

 private:
  struct Impl;
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kronvik::shell::gtk
