#include "shell/headless/headless_shell.hpp"

#include <unistd.h>

#include <atomic>

namespace kronvik::shell::headless {

// ---------------------------------------------------------------------------
// Window

HeadlessWindow::HeadlessWindow(std::string label, bool visible)
    : label_(std::move(label)), visible_(visible) {}

// Queries fail while an error set by fail_queries is present; the state is left unchanged either
// way.
OpResult<bool> HeadlessWindow::is_visible() {
  std::lock_guard lock(mutex_);
  if (query_error_) return std::unexpected(*query_error_);
  return visible_;
}

OpResult<bool> HeadlessWindow::is_focused() {
  std::lock_guard lock(mutex_);
  if (query_error_) return std::unexpected(*query_error_);
  return focused_;
}

// Expects mutex_ to be held by the caller. The name is recorded before the injected error is
// checked, so calls() also lists calls that failed.
OpResult<> HeadlessWindow::record(const char* name) {
  calls_.emplace_back(name);
  if (op_error_) return std::unexpected(*op_error_);
  return {};
}

// State changes only when the call succeeds; on an injected failure visible_ stays as it was.
OpResult<> HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  auto r = record("show");
  if (r) visible_ = true;
  return r;
}

OpResult<> HeadlessWindow::unminimize() {
  std::lock_guard lock(mutex_);
  auto r = record("unminimize");
  if (r) minimized_ = false;
  return r;
}

// Only a visible window takes focus. On a hidden one the call succeeds and is recorded, but
// focused_ stays false until show() and then set_focus() again.
OpResult<> HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  auto r = record("set_focus");
  if (r && visible_) focused_ = true;
  return r;
}

// Hiding also drops focus, so a later is_focused reports false without any set_state.
OpResult<> HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  auto r = record("hide");
  if (r) visible_ = focused_ = false;
  return r;
}

// Only recorded; there is no page state to reload.
OpResult<> HeadlessWindow::reload_page() {
  std::lock_guard lock(mutex_);
  return record("reload_page");
}

std::vector<std::string> HeadlessWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void HeadlessWindow::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

bool HeadlessWindow::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}

// Writes the state directly without recording a call, so the test can act as the user; injected
// errors don't apply here.
void HeadlessWindow::set_state(bool visible, bool focused, bool minimized) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
  focused_ = focused;
  minimized_ = minimized;
}

void HeadlessWindow::fail_queries(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  query_error_ = std::move(error);
}

void HeadlessWindow::fail_operations(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  op_error_ = std::move(error);
}

// ---------------------------------------------------------------------------
// Tray

HeadlessTray::HeadlessTray(TrayOptions options)
    : id_(std::move(options.id)),
      tooltip_(std::move(options.tooltip)),
      menu_(std::move(options.menu)),
      icon_(std::move(options.icon)),
      menu_on_left_click_(options.menu_on_left_click),
      on_menu_(std::move(options.on_menu_event)),
      on_icon_(std::move(options.on_icon_event)) {}

// Expects mutex_ to be held. The name is looked up in failures_, so only operations a test named
// with fail_operation fail, each with its own text; the name is recorded first either way.
OpResult<> HeadlessTray::check(const char* name) {
  calls_.emplace_back(name);
  if (auto it = failures_.find(name); it != failures_.end()) return std::unexpected(it->second);
  return {};
}

OpResult<> HeadlessTray::set_tooltip(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  auto r = check("set_tooltip");
  if (r) tooltip_ = tooltip;
  return r;
}

OpResult<> HeadlessTray::set_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  auto r = check("set_menu");
  if (r) menu_ = menu;
  return r;
}

OpResult<> HeadlessTray::set_icon(const RgbaImage& icon) {
  std::lock_guard lock(mutex_);
  auto r = check("set_icon");
  if (r) icon_ = icon;
  return r;
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

Menu HeadlessTray::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::optional<RgbaImage> HeadlessTray::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

bool HeadlessTray::menu_on_left_click() const {
  std::lock_guard lock(mutex_);
  return menu_on_left_click_;
}

std::vector<std::string> HeadlessTray::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// nullopt removes the entry, so the operation succeeds again; a second error for the same name
// replaces the first.
void HeadlessTray::fail_operation(std::string name, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    failures_[std::move(name)] = std::move(*error);
  } else {
    failures_.erase(name);
  }
}

// The handler is copied under the lock and called after the lock is released, so a menu handler
// that calls set_menu or set_tooltip on this tray does not block on mutex_. With no handler the
// pick is dropped silently.
void HeadlessTray::pick_menu_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_menu_;
  }
  if (handler) handler(id);
}

void HeadlessTray::icon_event(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_icon_;
  }
  if (handler) handler(event);
}

// Sends two separate events, Down then Up, and each reaches the icon handler in turn.
void HeadlessTray::left_click() {
  using E = TrayIconEvent;
  icon_event({E::Kind::Click, E::Button::Left, E::State::Down});
  icon_event({E::Kind::Click, E::Button::Left, E::State::Up});
}

// ---------------------------------------------------------------------------
// Shell

AppConfig test_config() {
  AppConfig config;
  config.identifier = "com.lumetra.kronvik.windows";
  config.application_id = config.identifier;
  config.product_name = "Kronvik";
  config.version = "1.0.0";
  config.main_window.title = "Kronvik";
  // No path check: the closure returns the same small HTML document for every path it is asked
  // for.
  config.page = [](std::string_view) {
    return PageResponse{"<!doctype html><title>Kronvik</title>", "text/html", {}};
  };
  // Grants both page commands, so page calls to the log and version commands pass the permission
  // check in tests.
  config.page_permissions = {std::string(PAGE_LOG_COMMAND), std::string(PAGE_VERSION_COMMAND)};
  return config;
}

namespace {
// Only builds a unique path; nothing here creates the folder. The pid separates test processes and
// the counter separates shells within one process, so process 4242 gives kronvik-headless-4242-0
// and then kronvik-headless-4242-1.
std::filesystem::path fresh_temp_dir() {
  static std::atomic<int> counter{0};
  return std::filesystem::temp_directory_path() /
         ("kronvik-headless-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}
}  // namespace

HeadlessShell::HeadlessShell(AppConfig config, Hooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)), data_dir_(fresh_temp_dir()) {
  window_ =
      std::make_unique<HeadlessWindow>(config_.main_window.label, config_.main_window.visible);
}

HeadlessShell::~HeadlessShell() {
  // The default data folder is ours; a folder a test set is left alone.
  std::error_code ec;
  // Matches only the prefix fresh_temp_dir uses. The error_code overload keeps a failed removal
  // from throwing out of the destructor, and a nullopt folder removes nothing.
  if (data_dir_ && data_dir_->filename().string().starts_with("kronvik-headless-"))
    std::filesystem::remove_all(*data_dir_, ec);
}

void HeadlessShell::set_hooks(Hooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

// Returns a copy so callers can run hooks after the lock is released. A hook that calls set_hooks
// or any locked shell method then doesn't deadlock, and replacing the hooks during a call affects
// only later calls.
Hooks HeadlessShell::hooks_copy() const {
  std::lock_guard lock(mutex_);
  return hooks_;
}

void HeadlessShell::start() {
  {
    std::lock_guard lock(mutex_);
    // started_ is set before setup runs, so a second start(), even one made from inside setup,
    // returns without running it again.
    if (started_) return;
    started_ = true;
  }
  auto hooks = hooks_copy();
  if (hooks.setup) hooks.setup(*this);
}

std::future<Answer> HeadlessShell::call(std::string name, Json args) {
  // The promise is shared with the responder, so it stays alive after call() returns or after the
  // caller stops waiting. If dispatch answers synchronously, the future is already ready when
  // call() returns.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandCall call(std::move(name), std::move(args),
                   [promise](Answer answer) { promise->set_value(std::move(answer)); });
  auto hooks = hooks_copy();
  dispatch_page_call(*this, hooks, std::move(call));
  return future;
}

Answer HeadlessShell::call_and_wait(std::string name, Json args,
                                    std::chrono::milliseconds timeout) {
  auto future = call(std::move(name), std::move(args));
  // On timeout the future is abandoned, but the responder still holds the promise, so a late
  // answer sets a value nobody reads.
  if (future.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected(Rejection::text("timeout"));
  }
  return future.get();
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void HeadlessShell::fail_events(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  event_error_ = std::move(error);
}

HeadlessWindow& HeadlessShell::main_window() { return *window_; }

// A hook vetoes through the request; without a hook nothing vetoes. If the close is not vetoed,
// the window ends hidden, unfocused and not minimized, because set_state's third argument defaults
// to false.
bool HeadlessShell::request_close() {
  auto hooks = hooks_copy();
  CloseRequest request;
  if (hooks.on_close_requested) hooks.on_close_requested(*this, *window_, request);
  if (!request.vetoed()) window_->set_state(false, false);
  return request.vetoed();
}

void HeadlessShell::second_start(std::vector<std::string> args, std::string cwd) {
  auto hooks = hooks_copy();
  if (hooks.on_second_instance) hooks.on_second_instance(*this, args, cwd);
}

// The watcher is copied under the lock and run outside it, so it can call back into the shell.
bool HeadlessShell::fail_webview_process(const ProcessFailure& failure) {
  std::function<void(Window&, const ProcessFailure&)> watcher;
  {
    std::lock_guard lock(mutex_);
    watcher = process_watcher_;
  }
  if (!watcher) return false;
  watcher(*window_, failure);
  return true;
}

// Searches the trays created so far, in order, by id; returns nullptr when none has that id.
HeadlessTray* HeadlessShell::tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (auto& tray : trays_)
    if (tray->id() == id) return tray.get();
  return nullptr;
}

std::vector<Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void HeadlessShell::fail_notifications(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  notification_error_ = std::move(error);
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

void HeadlessShell::fail_browser(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  browser_error_ = std::move(error);
}

void HeadlessShell::fail_tray_creation(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_error_ = std::move(error);
}

void HeadlessShell::fail_process_watch(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  watch_error_ = std::move(error);
}

void HeadlessShell::set_local_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(dir);
}

void HeadlessShell::set_app_icon(std::optional<RgbaImage> icon) {
  std::lock_guard lock(mutex_);
  icon_ = std::move(icon);
}

void HeadlessShell::set_webview_version(std::string version) {
  std::lock_guard lock(mutex_);
  webview_version_ = std::move(version);
}

// Affects only find_window; main_window() still returns the window.
void HeadlessShell::remove_main_window() {
  std::lock_guard lock(mutex_);
  window_removed_ = true;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Events are kept in the order they were emitted; an injected error rejects the event without
// storing it.
OpResult<> HeadlessShell::emit_event(std::string_view name, const Json& payload) {
  std::lock_guard lock(mutex_);
  if (event_error_) return std::unexpected(*event_error_);
  events_.push_back({std::string(name), payload});
  return {};
}

// Only the main window exists, so any other label, or any label after remove_main_window, gives
// nullptr.
Window* HeadlessShell::find_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (window_removed_ || label != window_->label()) return nullptr;
  return window_.get();
}

// The window argument is ignored and the shell keeps a single handler, so a second call replaces
// the first watcher.
OpResult<> HeadlessShell::watch_webview_processes(
    Window&, std::function<void(Window&, const ProcessFailure&)> handler) {
  std::lock_guard lock(mutex_);
  if (watch_error_) return std::unexpected(*watch_error_);
  process_watcher_ = std::move(handler);
  return {};
}

std::string HeadlessShell::webview_version() const {
  std::lock_guard lock(mutex_);
  return webview_version_;
}

OpResult<std::filesystem::path> HeadlessShell::local_data_dir() const {
  std::lock_guard lock(mutex_);
  if (!data_dir_) return std::unexpected(OpError("no local data folder"));
  return *data_dir_;
}

// The injected error is checked before the duplicate-id check. trays_ is only appended to here, so
// the returned pointer stays valid for the life of the shell.
OpResult<Tray*> HeadlessShell::create_tray(TrayOptions options) {
  std::lock_guard lock(mutex_);
  if (tray_error_) return std::unexpected(*tray_error_);
  for (auto& tray : trays_)
    if (tray->id() == options.id)
      return std::unexpected("a tray with the id " + options.id + " exists");
  trays_.push_back(std::make_unique<HeadlessTray>(std::move(options)));
  return trays_.back().get();
}

Tray* HeadlessShell::find_tray(std::string_view id) { return tray(id); }

std::optional<RgbaImage> HeadlessShell::app_icon_image() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

// Records title and body in order; an injected error rejects the notification without recording
// it.
OpResult<> HeadlessShell::show_desktop_notification(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (notification_error_) return std::unexpected(*notification_error_);
  notifications_.push_back({std::string(title), std::string(body)});
  return {};
}

// Stores the URL as given, without any check; an injected error rejects it without recording it.
OpResult<> HeadlessShell::open_in_browser(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (browser_error_) return std::unexpected(*browser_error_);
  opened_urls_.emplace_back(url);
  return {};
}

// Only the first call counts: exit(0) followed by exit(1) leaves exit_code at 0 and runs the Exit
// run event once. The code is stored before the hook runs, so exit_code() already reports it
// inside the hook.
void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    exit_code_ = code;
  }
  auto hooks = hooks_copy();
  if (hooks.on_run_event) hooks.on_run_event(*this, RunEvent::Exit);
}

}  // namespace kronvik::shell::headless
