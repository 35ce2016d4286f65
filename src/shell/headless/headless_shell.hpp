#pragma once
// In-memory window shell for tests: records what the program does to the window,
// tray, page and desktop, and lets a test act as the page, the user and the desktop.
// Every method is thread-safe; "main thread" is whichever thread drives the test.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace kronvik::shell::headless {

struct EmittedEvent {
  std::string name;
  Json payload;
  friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

struct Notification {
  std::string title;
  std::string body;
  friend bool operator==(const Notification&, const Notification&) = default;
};

class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(std::string label, bool visible);

  const std::string& label() const override { return label_; }
  OpResult<bool> is_visible() override;
  OpResult<bool> is_focused() override;
  OpResult<> show() override;
  OpResult<> unminimize() override;
  OpResult<> set_focus() override;
  OpResult<> hide() override;
  OpResult<> reload_page() override;

  // What the program asked of the window, in order: "show", "unminimize",
  // "set_focus", "hide", "reload_page" (failed ones too).
  std::vector<std::string> calls() const;
  void clear_calls();
  bool visible() const;
  bool focused() const;
  bool minimized() const;
  // The user's side.
  void set_state(bool visible, bool focused, bool minimized = false);
  // Makes the queries (is_visible, is_focused) fail with this text; nullopt heals.
  void fail_queries(std::optional<std::string> error);
  // Makes show/unminimize/set_focus/hide/reload_page fail with this text.
  void fail_operations(std::optional<std::string> error);

 private:
  OpResult<> record(const char* name);
  mutable std::mutex mutex_;
  std::string label_;
  bool visible_;
  bool focused_ = false;
  bool minimized_ = false;
  std::vector<std::string> calls_;
  std::optional<std::string> query_error_;
  std::optional<std::string> op_error_;
};

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(TrayOptions options);

  const std::string& id() const override { return id_; }
  OpResult<> set_tooltip(std::string_view tooltip) override;
  OpResult<> set_menu(const Menu& menu) override;
  OpResult<> set_icon(const RgbaImage& icon) override;

  std::string tooltip() const;
  Menu menu() const;
  std::optional<RgbaImage> icon() const;
  bool menu_on_left_click() const;
  // Operation names in order: "set_tooltip", "set_menu", "set_icon".
  std::vector<std::string> calls() const;
  // The named operation ("set_tooltip", "set_menu" or "set_icon") fails with the text.
  void fail_operation(std::string name, std::optional<std::string> error);

  // As the desktop would deliver them (on the calling thread).
  void pick_menu_item(const std::string& id);
  void icon_event(const TrayIconEvent& event);
  void left_click();  // press and release of the left button

 private:
  OpResult<> check(const char* name);
  mutable std::mutex mutex_;
  std::string id_;
  std::string tooltip_;
  Menu menu_;
  std::optional<RgbaImage> icon_;
  bool menu_on_left_click_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void(const TrayIconEvent&)> on_icon_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
};

// A small manifest-like configuration for tests: "Kronvik" 1.0.0, window "main"
// 420 x 420 hidden, both page facilities granted, a page that answers every path.
AppConfig test_config();

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(AppConfig config = test_config(), Hooks hooks = {});
  ~HeadlessShell() override;

  void set_hooks(Hooks hooks);

  // Creates the main window (hidden unless the config says visible) and runs the
  // setup hook once; later calls do nothing.
  void start();

  // --- the page's side
  // Calls as the page would; the future is ready when the call is answered.
  std::future<Answer> call(std::string name, Json args = Json::object());
  // call() and wait; a call not answered in time gives a rejection text "timeout".
  Answer call_and_wait(std::string name, Json args = Json::object(),
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<EmittedEvent> events() const;
  void clear_events();
  // Makes emit_event fail with the text; nullopt heals.
  void fail_events(std::optional<std::string> error);

  // --- the user's and the desktop's side
  HeadlessWindow& main_window();
  // Delivers a close request of the main window; true when it was vetoed.
  // A request that is not vetoed closes (hides) the window.
  bool request_close();
  void second_start(std::vector<std::string> args, std::string cwd = "/");
  // Delivers a webview process failure to the watcher of the window, if any.
  // False when no watcher is attached.
  bool fail_webview_process(const ProcessFailure& failure);
  HeadlessTray* tray(std::string_view id = "main");
  std::vector<Notification> notifications() const;
  void fail_notifications(std::optional<std::string> error);
  std::vector<std::string> opened_urls() const;
  void fail_browser(std::optional<std::string> error);
  void fail_tray_creation(std::optional<std::string> error);
  void fail_process_watch(std::optional<std::string> error);
  // nullopt: the shell cannot give a data folder.
  void set_local_data_dir(std::optional<std::filesystem::path> dir);
  void set_app_icon(std::optional<RgbaImage> icon);
  void set_webview_version(std::string version);
  void remove_main_window();  // as if the window were never created
  // The code given to exit(), once it was called; the exit event has then run.
  std::optional<int> exit_code() const;

  // --- Shell
  const AppConfig& config() const override { return config_; }
  OpResult<> emit_event(std::string_view name, const Json& payload) override;
  Window* find_window(std::string_view label) override;
  OpResult<> watch_webview_processes(
      Window& window, std::function<void(Window&, const ProcessFailure&)> handler) override;
  std::string webview_version() const override;
  OpResult<std::filesystem::path> local_data_dir() const override;
  OpResult<Tray*> create_tray(TrayOptions options) override;
  Tray* find_tray(std::string_view id) override;
  std::optional<RgbaImage> app_icon_image() const override;
  OpResult<> show_desktop_notification(std::string_view title, std::string_view body) override;
  OpResult<> open_in_browser(std::string_view url) override;
  void exit(int code) override;

 private:
  Hooks hooks_copy() const;
  mutable std::mutex mutex_;
  AppConfig config_;
  Hooks hooks_;
  bool started_ = false;
  bool window_removed_ = false;
  std::unique_ptr<HeadlessWindow> window_;
  std::function<void(Window&, const ProcessFailure&)> process_watcher_;
  std::vector<std::unique_ptr<HeadlessTray>> trays_;
  std::vector<EmittedEvent> events_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_urls_;
  std::optional<std::string> event_error_;
  std::optional<std::string> notification_error_;
  std::optional<std::string> browser_error_;
  std::optional<std::string> tray_error_;
  std::optional<std::string> watch_error_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<RgbaImage> icon_;
  std::string webview_version_ = "headless";
  std::optional<int> exit_code_;
};

}  // namespace kronvik::shell::headless
