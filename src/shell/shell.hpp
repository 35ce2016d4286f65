#pragma once
// The window shell port: everything the program's modules need from the desktop
// (the main window and its page, the command bridge, events, tray, notifications,
// the browser, single instance, data folder, main loop). Two implementations:
//   gtk/       GTK 3 + WebKitGTK + StatusNotifierItem (the real program)
//   headless/  in memory, for tests
// No toolkit header is included here; modules stay portable. The page's side of the
// bridge (call envelope, events, facilities) is described in docs/bridge.md.
//
// Threads: hooks, window/tray/menu events and page calls are delivered on the main
// thread. Every operation below may be called from any thread: the implementation
// carries it out on the main thread (waiting for its result where it has one).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace kronvik::shell {

// Insertion-ordered, so records reach the page with their keys in field order.
using Json = nlohmann::ordered_json;

// Error text of a failed shell operation (logged by the caller as "{error}").
using OpError = std::string;
template <class T = void>
using OpResult = std::expected<T, OpError>;

// ---------------------------------------------------------------------------
// Command bridge
// ---------------------------------------------------------------------------

// A rejected page call. `value` is either the error object of a command
// ({"code","kind","message"}) or a plain JSON text of the shell (for example
// "Command foo not found"); the page turns a text into an error of kind internal.
struct Rejection {
  Json value;

  static Rejection text(std::string message) { return {Json(std::move(message))}; }
  static Rejection object(Json error_object) { return {std::move(error_object)}; }
  bool is_text() const { return value.is_string(); }
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// The one answer of a page call: its JSON value or a rejection.
using Answer = std::expected<Json, Rejection>;

// One call of the page: name, JSON object of named arguments, and the answer
// channel. Move-only; answered at most once, from any thread (the shell carries
// the answer to the page on the main loop). A call destroyed without an answer
// is rejected with a shell text, so the page's promise never hangs.
class CommandCall {
 public:
  using Responder = std::function<void(Answer)>;

  CommandCall(std::string name, Json args, Responder responder);
  CommandCall(CommandCall&& other) noexcept;
  CommandCall& operator=(CommandCall&& other) noexcept;
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;
  ~CommandCall();

  const std::string& name() const { return name_; }
  // Always an object (a call without arguments carries {}).
  const Json& args() const { return args_; }

  // answer_command. Later answers of the same call are ignored.
  void answer(Answer answer);
  void resolve(Json value) { answer(Answer(std::move(value))); }
  void reject(Rejection rejection) { answer(std::unexpected(std::move(rejection))); }
  bool answered() const { return !responder_; }

 private:
  std::string name_;
  Json args_;
  Responder responder_;
};

// read_command_arg: one named argument, read in the order the command lists them.
// Failures are the shell's texts:
//   missing: "invalid args `{key}` for command `{command}`: command {command} missing required key
//   {key}" wrong:   "invalid args `{key}` for command `{command}`: {reason}"
// A reader turns the JSON value into T or gives the reason text.
template <class T>
using ArgReader = std::function<std::expected<T, std::string>(const Json&)>;

template <class T>
std::expected<T, Rejection> read_command_arg(const CommandCall& call, std::string_view key,
                                             const ArgReader<T>& reader);
// Reader failure texts of the built-in kinds: "invalid type: {found}, expected {what}".
std::expected<std::string, Rejection> read_string_arg(const CommandCall& call,
                                                      std::string_view key);
std::expected<bool, Rejection> read_bool_arg(const CommandCall& call, std::string_view key);
// "integer `5`", "boolean `true`", "null", "string \"x\"", "sequence", "map", "floating point
// `1.5`"
std::string describe_json_kind(const Json& value);

// Shell texts of the bridge.
std::string command_not_found_text(std::string_view name);    // "Command {name} not found"
std::string command_not_allowed_text(std::string_view name);  // page permission refused

// The page's own facilities, answered by the shell without reaching the handler.
inline constexpr std::string_view PAGE_LOG_COMMAND = "plugin:log";  // {level, message} -> null
inline constexpr std::string_view PAGE_VERSION_COMMAND = "plugin:app_version";  // -> "1.0.0"
// Log target of the page's records.
inline constexpr std::string_view PAGE_LOG_TARGET = "kronvik_windows::ui";

// ---------------------------------------------------------------------------
// Window, tray, images
// ---------------------------------------------------------------------------

// 4 bytes a pixel in the order red, green, blue, alpha; rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// A webview process failure, in the kinds and reasons of the crash monitor's tables.
struct ProcessFailure {
  std::int32_t kind = -1;  // 1 renderer exited, 2 renderer unresponsive, ...
  std::optional<std::int32_t> reason;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> process_description;
  std::optional<std::string> failure_module_path;
  friend bool operator==(const ProcessFailure&, const ProcessFailure&) = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual OpResult<bool> is_visible() = 0;
  virtual OpResult<bool> is_focused() = 0;
  virtual OpResult<> show() = 0;
  virtual OpResult<> unminimize() = 0;
  virtual OpResult<> set_focus() = 0;
  virtual OpResult<> hide() = 0;
  // Reloads the window's page (a fresh start of the page).
  virtual OpResult<> reload_page() = 0;
};

// A close request of a window; the handler may veto it (the window stays alive).
class CloseRequest {
 public:
  void prevent_close() { vetoed_ = true; }
  bool vetoed() const { return vetoed_; }

 private:
  bool vetoed_ = false;
};

struct MenuItem {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;    // empty for a separator
  std::string text;  // plain text (no mnemonic, no markup)
  static MenuItem item(std::string id, std::string text) {
    return {Kind::Item, std::move(id), std::move(text)};
  }
  static MenuItem separator() { return {Kind::Separator, {}, {}}; }
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
// Plain enabled entries, in display order.
struct Menu {
  std::vector<MenuItem> items;
  friend bool operator==(const Menu&, const Menu&) = default;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TrayOptions {
  std::string id = "main";
  std::string tooltip;
  Menu menu;
  std::optional<RgbaImage> icon;
  bool menu_on_left_click = false;
  // Delivered on the main thread.
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual OpResult<> set_tooltip(std::string_view tooltip) = 0;
  virtual OpResult<> set_menu(const Menu& menu) = 0;
  virtual OpResult<> set_icon(const RgbaImage& icon) = 0;
};

// ---------------------------------------------------------------------------
// Application description and hooks
// ---------------------------------------------------------------------------

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // page path, relative to the page root
  std::string title;
  int width = 420;  // content area, logical pixels
  int height = 420;
  bool center = true;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  bool visible = false;
  bool focus = true;
  bool devtools = false;
  bool zoom_hotkeys = false;
};

// One served page file: decompressed bytes, content type, extra headers.
struct PageResponse {
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Answers every request path ("/", "/assets/x.js", ...) of the page.
using PageServer = std::function<PageResponse(std::string_view path)>;

struct AppConfig {
  std::string identifier;      // com.lumetra.kronvik.windows: the data folder's name
  std::string application_id;  // single-instance name on the session bus; identifier when empty
  std::string product_name;
  std::string version;
  WindowConfig main_window;
  PageServer page;
  std::vector<std::uint8_t> icon_png;  // default window icon, decoded by the shell
  // Shell page facilities the page may call (PAGE_LOG_COMMAND, PAGE_VERSION_COMMAND).
  std::vector<std::string> page_permissions;
};

class Shell;

enum class RunEvent { Exit };

struct Hooks {
  // Main thread, once, after the hidden main window exists.
  std::function<void(Shell&)> setup;
  // Every page call that is not a shell facility; false = not handled (the shell
  // rejects it with command_not_found_text and the call must be left untouched).
  std::function<bool(Shell&, CommandCall&)> invoke_handler;
  std::function<void(Shell&, Window&, CloseRequest&)> on_close_requested;
  // A second start's arguments (argv[0] included) and working directory.
  std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
  std::function<void(Shell&, RunEvent)> on_run_event;
};

// ---------------------------------------------------------------------------
// The shell
// ---------------------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  // Type-keyed state store (manage_state / get_state). A type is stored once;
  // a second manage_state of the same type keeps the first and returns false.
  template <class T>
  bool manage_state(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> get_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  virtual const AppConfig& config() const = 0;

  // Broadcast to every page listener of the event name.
  virtual OpResult<> emit_event(std::string_view name, const Json& payload) = 0;

  // find_window: nullptr when there is no such window.
  virtual Window* find_window(std::string_view label) = 0;
  // Linux counterpart of running code with the native webview: watches the webview's
  // processes of the window and calls the handler on the main thread for each failure.
  virtual OpResult<> watch_webview_processes(
      Window& window, std::function<void(Window&, const ProcessFailure&)> handler) = 0;
  // Version text of the webview engine, for the start banner.
  virtual std::string webview_version() const = 0;

  // The shell's own local data folder (not created here).
  virtual OpResult<std::filesystem::path> local_data_dir() const = 0;

  // Tray: one icon per id. find_tray: nullptr when none was created.
  virtual OpResult<Tray*> create_tray(TrayOptions options) = 0;
  virtual Tray* find_tray(std::string_view id) = 0;
  // The default window icon, RGBA; none when it could not be made.
  virtual std::optional<RgbaImage> app_icon_image() const = 0;

  // Desktop toast; the body is plain text (escaped by the shell where needed).
  virtual OpResult<> show_desktop_notification(std::string_view title, std::string_view body) = 0;
  // The default browser, never through a command shell.
  virtual OpResult<> open_in_browser(std::string_view url) = 0;

  // Ends the main loop; the exit event follows, then run_app returns the code.
  virtual void exit(int code) = 0;

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

// Shared by both implementations: answers the page facilities, passes every other
// call to hooks.invoke_handler, and rejects what nobody handled.
void dispatch_page_call(Shell& shell, const Hooks& hooks, CommandCall call);

// ---------------------------------------------------------------------------

template <class T>
std::expected<T, Rejection> read_command_arg(const CommandCall& call, std::string_view key,
                                             const ArgReader<T>& reader) {
  std::string prefix =
      "invalid args `" + std::string(key) + "` for command `" + call.name() + "`: ";
  const Json& args = call.args();
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) {
    return std::unexpected(Rejection::text(prefix + "command " + call.name() +
                                           " missing required key " + std::string(key)));
  }
  auto value = reader(*it);
  if (!value) return std::unexpected(Rejection::text(prefix + value.error()));
  return std::move(*value);
}

}  // namespace kronvik::shell
