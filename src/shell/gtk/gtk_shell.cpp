/*
 * Runs the program on GTK and WebKitGTK: run_app installs the GLib log writer and a GtkShell,
 * whose run starts a GApplication that builds the one GtkWebWindow on the first local start and
 * hands later starts to the on_second_instance hook. The window serves its page from its own URI
 * scheme through the shell's page callback, refuses navigation off that origin, and turns each
 * bridge message into a CommandCall whose answer is posted back to the main thread as a JSON
 * envelope. Methods that other threads may call route their GTK work through MainThread, whose
 * call blocks until the result arrives or the loop stops. Trays wrap a StatusNotifierItem on the
 * D-Bus session.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <libnotify/notify.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "log/logging.hpp"
#include "platform/ports/paths.hpp"
#include "shell/gtk/glib_log.hpp"
#include "shell/gtk/gobject_ptr.hpp"

#include "shell/gtk/tray/status_notifier_item.hpp"

namespace kronvik::shell::gtk {
namespace {

// Log target for refused navigations and undelivered events; it is the same target glib_log gives
// WebKitGTK's own records.
constexpr std::string_view TARGET = "webkit";

// Indent -1 gives one compact line, and ensure_ascii false keeps non-ASCII characters as UTF-8
// instead of escapes.
std::string dump_json(const Json& value) {
  // Texts that are not valid UTF-8 are replaced rather than thrown at the page.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every answer to a page call goes out as the envelope's JSON text, parsed by the page's bridge:
// a value converted from JSON in the webview reaches the page with its members reordered.
void return_envelope(WebKitScriptMessageReply* reply, JSCContext* context, const Json& envelope) {
  // The JSCValue reference is dropped when text leaves scope, after return_value has handed the
  // string to the reply.
  GObjectPtr<JSCValue> text(jsc_value_new_string(context, dump_json(envelope).c_str()));
  webkit_script_message_reply_return_value(reply, text.get());
}

// The origin must match whole: for an origin O, both O and O/anything pass, while O followed by
// any other character, such as a longer host name or a port, fails. A null URI fails.
bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(PAGE_ORIGIN);
  return u.starts_with(origin) && (u.size() == origin.size() || u[origin.size()] == '/');
}

// ---------------------------------------------------------------------------
// Running work on the main thread

class MainThread {
 public:
  // Records the constructing thread as the main thread; GtkShell's instance is built in run_app,
  // on the thread that later runs g_application_run.
  MainThread() : id_(std::this_thread::get_id()) {}

  bool here() const { return std::this_thread::get_id() == id_; }
  // Called by run once g_application_run returns; from then on call refuses new work, and waiting
  // callers notice within one poll period.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

  // Fire and forget; runs at once when already on the main thread.
  void post(std::function<void()> work) {
    // On the main thread the work runs inline, so code already inside a GTK callback keeps its
    // order. Otherwise the function moves to the heap and is queued on the default main context;
    // the destroy notify deletes it after it has run.
    if (here()) return work();
    auto* holder = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        holder, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs and waits for the result; gives up when the loop has stopped.
  template <class R>
  OpResult<R> call(std::function<OpResult<R>()> work) {
    // Running inline also keeps a main-thread caller from waiting on a loop that it is itself
    // blocking.
    if (here()) return work();
    if (stopped_) return std::unexpected(OpError("the window shell has stopped"));
    // The task is shared with the queued lambda, so it stays alive even when this caller stops
    // waiting and returns early.
    auto task = std::make_shared<std::packaged_task<OpResult<R>()>>(std::move(work));
    auto result = task->get_future();
    post([task] { (*task)(); });
    // Polls every 100 ms rather than waiting outright, so a caller blocked here sees stop() once
    // the loop has ended and the task can no longer run; it returns at most about 100 ms after
    // stop.
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (stopped_) return std::unexpected(OpError("the window shell has stopped"));
    }
    return result.get();
  }

 private:
  std::thread::id id_;
  std::atomic<bool> stopped_{false};
};

// Yields tightly packed 8-bit RGBA rows, or nullopt for empty input, data the PNG loader rejects,
// or samples that are not 8 bits. gdk_pixbuf_add_alpha gives four channels whether or not the PNG
// had alpha, and the row loop skips rowstride padding: a 3 x 2 image gives exactly 3 * 4 * 2 = 24
// bytes.
std::optional<RgbaImage> decode_png(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return std::nullopt;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::nullopt;
  // Both write and close must succeed; close is where the loader reports an image whose data ended
  // early.
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return std::nullopt;
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded || gdk_pixbuf_get_bits_per_sample(decoded) != 8) return std::nullopt;
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return std::nullopt;
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  image.pixels.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    image.pixels.insert(image.pixels.end(), row, row + std::size_t{image.width} * 4);
  }
  return image;
}

// Expects pixels to hold width * height * 4 bytes without row padding, as decode_png produces,
// since the rowstride passed is width * 4. g_bytes_new copies the pixels and the pixbuf holds its
// own reference, so this one is released at once.
GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& image) {
  auto* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4)));
  g_bytes_unref(bytes);
  return pixbuf;
}

class GtkShell;

// ---------------------------------------------------------------------------
// The main window and its webview

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkShell& shell, const WindowConfig& config);
  ~GtkWebWindow() override;

  const std::string& label() const override { return label_; }
  OpResult<bool> is_visible() override;
  OpResult<bool> is_focused() override;
  OpResult<> show() override;
  OpResult<> unminimize() override;
  OpResult<> set_focus() override;
  OpResult<> hide() override;
  OpResult<> reload_page() override;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  void watch_processes(std::function<void(Window&, const ProcessFailure&)> handler);
  void emit(std::string name, std::string payload_json);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_zoom_keys(GtkWidget*, GdkEventKey* event, gpointer);
  static gboolean on_zoom_scroll(GtkWidget*, GdkEventScroll* event, gpointer);
  void report(const ProcessFailure& failure);

  GtkShell& shell_;
  std::string label_;
  GtkWidget* window_ = nullptr;  // owned by GTK once added to the application
  // Lives inside window_ and is destroyed with it in the destructor.
  WebKitWebView* view_ = nullptr;
  // Empty until watch_processes; the termination and responsiveness signals are connected only
  // when it is first set.
  std::function<void(Window&, const ProcessFailure&)> process_handler_;
};

// ---------------------------------------------------------------------------
// Tray

class GtkTray final : public Tray {
 public:
  // Wraps one StatusNotifierItem. Every change to the item runs through main_.call, so a setter
  // called on another thread blocks until the item has been updated.
  GtkTray(MainThread& main, std::string id, std::unique_ptr<StatusNotifierItem> item)
      : main_(main), id_(std::move(id)), item_(std::move(item)) {}
  ~GtkTray() override = default;

  const std::string& id() const override { return id_; }
  OpResult<> set_tooltip(std::string_view tooltip) override {
    return main_.call<void>([this, text = std::string(tooltip)]() -> OpResult<> {
      item_->set_tooltip(text);
      return {};
    });
  }
  // The menu is converted on the calling thread and moved into the task; separators carry no id or
  // label.
  OpResult<> set_menu(const Menu& menu) override {
    std::vector<StatusNotifierItem::MenuItem> items;
    for (const auto& entry : menu.items) {
      StatusNotifierItem::MenuItem item;
      item.separator = entry.kind == MenuItem::Kind::Separator;
      if (!item.separator) {
        item.id = entry.id;
        item.label = entry.text;
      }
      items.push_back(std::move(item));
    }
    return main_.call<void>([this, items = std::move(items)]() mutable -> OpResult<> {
      item_->set_menu(std::move(items));
      return {};
    });
  }
  OpResult<> set_icon(const RgbaImage& icon) override {
    return main_.call<void>([this, &icon]() -> OpResult<> {
      // Width and height are passed as int together with the pixel bytes, and the item's own
      // result becomes this call's result.
      return item_->set_icon_rgba(static_cast<int>(icon.width), static_cast<int>(icon.height),
                                  icon.pixels);
    });
  }

 private:
  MainThread& main_;
  std::string id_;
  std::unique_ptr<StatusNotifierItem> item_;
};

// ---------------------------------------------------------------------------
// The shell

class GtkShell final : public Shell {
 public:
  // An empty application_id falls back to identifier; run still drops an id that GLib calls
  // invalid.
  GtkShell(AppConfig config, Hooks hooks) : config_(std::move(config)), hooks_(std::move(hooks)) {
    if (config_.application_id.empty()) config_.application_id = config_.identifier;
  }
  // Trays and the window go before the notification library is shut down. notify_uninit runs only
  // if a notification was attempted, because notify_init is put off until the first one.
  ~GtkShell() override {
    trays_.clear();
    window_.reset();
    if (notify_is_initted()) notify_uninit();
  }

  std::expected<int, std::string> run(int argc, char** argv);

  MainThread& main() { return main_; }
  const Hooks& hooks() const { return hooks_; }
  GtkApplication* app() const { return app_.get(); }

  const AppConfig& config() const override { return config_; }

  // The payload is serialized on the calling thread, and the window is looked at again on the main
  // thread, where an event with no window is dropped. Success means that the event was queued, not
  // that the page received it.
  OpResult<> emit_event(std::string_view name, const Json& payload) override {
    if (main_.stopped()) return std::unexpected(OpError("the window shell has stopped"));
    main_.post([this, name = std::string(name), text = dump_json(payload)]() mutable {
      if (window_) window_->emit(std::move(name), std::move(text));
    });
    return {};
  }

  // One window per shell: only the main window's label can match.
  Window* find_window(std::string_view label) override {
    return window_ && window_->label() == label ? window_.get() : nullptr;
  }

  OpResult<> watch_webview_processes(
      Window& window, std::function<void(Window&, const ProcessFailure&)> handler) override {
    // Only this shell's own window is accepted, compared by address. The handler is installed on
    // the main thread because installing it connects signals.
    if (&window != window_.get()) return std::unexpected(OpError("not a window of this shell"));
    return main_.call<void>([this, handler = std::move(handler)]() mutable -> OpResult<> {
      window_->watch_processes(std::move(handler));
      return {};
    });
  }

  std::string webview_version() const override { return webkit_version_text(); }

  // The program's one data folder rule, not GLib's: the log and session.bin share a folder.
  OpResult<std::filesystem::path> local_data_dir() const override {
    auto dir = platform::data_dir(config_.identifier);
    if (!dir) return std::unexpected(OpError("no user data folder"));
    return *dir;
  }

  OpResult<Tray*> create_tray(TrayOptions options) override {
    // make_tray needs the main thread for its D-Bus and tray calls, so the caller blocks here
    // until it has run.
    return main_.call<Tray*>([this, &options]() -> OpResult<Tray*> { return make_tray(options); });
  }

  Tray* find_tray(std::string_view id) override {
    // Locked because make_tray appends on the main thread while this may be asked from any thread.
    std::lock_guard lock(trays_mutex_);
    for (auto& tray : trays_)
      if (tray->id() == id) return tray.get();
    return nullptr;
  }

  // Set in start; nullopt before start, or when the configured PNG did not decode.
  std::optional<RgbaImage> app_icon_image() const override { return icon_; }

  OpResult<> show_desktop_notification(std::string_view title, std::string_view body) override {
    return main_.call<void>([this, title = std::string(title),
                             body = std::string(body)]() -> OpResult<> {
      // notify_init runs on first use with the product name; if it fails, the next notification
      // tries again.
      if (!notify_is_initted() && !notify_init(config_.product_name.c_str())) {
        return std::unexpected(OpError("the notification service cannot be reached"));
      }
      // The body is notification markup on most servers: the text is escaped.
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      GObjectPtr<NotifyNotification> n(notify_notification_new(title.c_str(), escaped, nullptr));
      g_free(escaped);
      notify_notification_set_app_name(n.get(), config_.product_name.c_str());
      GError* error = nullptr;
      // The GError's message becomes the OpError text, or a fixed text if there is none, and the
      // error is cleared either way.
      if (!notify_notification_show(n.get(), &error)) {
        OpError text = error ? error->message : "notification not shown";
        g_clear_error(&error);
        return std::unexpected(text);
      }
      return {};
    });
  }

  OpResult<> open_in_browser(std::string_view url) override {
    return main_.call<void>([url = std::string(url)]() -> OpResult<> {
      GError* error = nullptr;
      // Uses the desktop's default handler for the URL's scheme, so an address that is not a web
      // address goes to whatever handles its scheme.
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        OpError text = error ? error->message : "no browser";
        g_clear_error(&error);
        return std::unexpected(text);
      }
      return {};
    });
  }

  void exit(int code) override {
    // The code is stored before quit is queued, so run reads it after g_application_run returns.
    // Nothing waits here: the loop quits when it reaches the posted task.
    exit_code_ = code;
    main_.post([this] { g_application_quit(G_APPLICATION(app_.get())); });
  }

  // Page calls arrive here on the main thread.
  void dispatch(CommandCall call) { dispatch_page_call(*this, hooks_, std::move(call)); }

  PageResponse serve(std::string_view path) const {
    // With no page callback, the empty response has no content type, which serve_page_request
    // answers as not found.
    return config_.page ? config_.page(path) : PageResponse{};
  }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer self);
  void start();
  OpResult<Tray*> make_tray(TrayOptions& options);

  AppConfig config_;
  Hooks hooks_;
  MainThread main_;
  GObjectPtr<GtkApplication> app_;
  std::unique_ptr<GtkWebWindow> window_;
  std::mutex trays_mutex_;  // find_tray is asked from any thread
  std::vector<std::unique_ptr<Tray>> trays_;
  std::optional<RgbaImage> icon_;
  // Atomic because exit may be called from any thread.
  std::atomic<int> exit_code_{0};
  // Set by the first local command line; run uses it to tell the primary instance from a second
  // start that only forwarded its arguments.
  bool started_ = false;
};

// Runs on the main thread through create_tray. A duplicate id is refused before any D-Bus work.
// The application's own bus connection is used when it has one; otherwise a session bus connection
// is opened and held in own_bus.
OpResult<Tray*> GtkShell::make_tray(TrayOptions& options) {
  if (find_tray(options.id))
    return std::unexpected("a tray icon with the id " + options.id + " exists");
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_.get()));
  GObjectPtr<GDBusConnection> own_bus;
  if (!bus) {
    GError* error = nullptr;
    own_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!own_bus) {
      OpError text = error ? error->message : "no session bus";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    bus = own_bus.get();
  }
  StatusNotifierItem::Callbacks callbacks;
  // The callbacks capture copies of the option handlers, so they stay valid after options is gone.
  callbacks.on_activate = [handler = options.on_icon_event] {
    // The host's Activate is a left click, delivered on release.
    if (handler)
      handler({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up});
  };
  callbacks.on_menu_item = [handler = options.on_menu_event](std::string_view id) {
    if (handler) handler(std::string(id));
  };
  auto item =
      StatusNotifierItem::create(bus, options.id, config_.product_name, std::move(callbacks));
  if (!item) return std::unexpected(item.error());
  // The setters go through main_.call, which runs them inline here on the main thread. Any failure
  // returns before the tray is stored, and the unique_ptr then destroys the half-set item.
  auto tray = std::make_unique<GtkTray>(main_, options.id, std::move(*item));
  if (auto r = tray->set_tooltip(options.tooltip); !r) return std::unexpected(r.error());
  if (auto r = tray->set_menu(options.menu); !r) return std::unexpected(r.error());
  if (options.icon) {
    if (auto r = tray->set_icon(*options.icon); !r) return std::unexpected(r.error());
  }
  Tray* created = tray.get();
  // The tray is stored under the lock only once it is fully set up, so find_tray never sees a
  // partial one.
  std::lock_guard lock(trays_mutex_);
  trays_.push_back(std::move(tray));
  return created;
}

void GtkShell::start() {
  started_ = true;
  // Decoded here, not at construction: a second start that hands over never needs it.
  icon_ = decode_png(config_.icon_png);
  // icon_ must already be decoded here, because the window's constructor reads app_icon_image; the
  // setup hook then finds the window in place.
  window_ = std::make_unique<GtkWebWindow>(*this, config_.main_window);
  if (hooks_.setup) hooks_.setup(*this);
  // The start's temporary buffers (page decompression, manifest, icon) go back to the system.
  malloc_trim(0);
}

// With G_APPLICATION_HANDLES_COMMAND_LINE, the primary instance gets this signal for its own start
// and for each later start, which arrives marked remote. A local line starts the shell once; a
// remote one passes the other process's arguments and working folder to on_second_instance and
// builds nothing.
int GtkShell::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (!g_application_command_line_get_is_remote(line)) {
    if (!self->started_) self->start();
    return 0;
  }
  std::vector<std::string> args;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  // The arguments were copied into args, so GLib's array is freed here.
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (self->hooks_.on_second_instance) {
    self->hooks_.on_second_instance(*self, args, cwd ? cwd : "");
  }
  return 0;  // the second start ends with success
}

std::expected<int, std::string> GtkShell::run(int argc, char** argv) {
  // An id that GLib rejects becomes null, which gives an application without an id that GLib does
  // not register as a single instance.
  const char* id = g_application_id_is_valid(config_.application_id.c_str())
                       ? config_.application_id.c_str()
                       : nullptr;
  // GTK ends the process when it has no display; asked first, it answers with an error.
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the display"));
  app_.reset(gtk_application_new(id, G_APPLICATION_HANDLES_COMMAND_LINE));
  g_signal_connect(app_.get(), "command-line", G_CALLBACK(on_command_line), this);
  // Blocks until the loop quits. In a second start this returns the status the primary instance
  // answered with, which is on_command_line's 0.
  int status = g_application_run(G_APPLICATION(app_.get()), argc, argv);
  // Stopped first, so threads blocked in MainThread::call give up instead of waiting on a loop
  // that no longer runs.
  main_.stop();
  if (!started_) return status;  // a second start: the running instance answered
  // Only the primary instance sees the Exit event. The result is the code that exit stored, or 0
  // if exit was never called.
  if (hooks_.on_run_event) hooks_.on_run_event(*this, RunEvent::Exit);
  return exit_code_.load();
}

// ---------------------------------------------------------------------------
// Window implementation

// Serves the page files of the kronvik:// scheme.
void serve_page_request(WebKitURISchemeRequest* request, gpointer data) {
  // data is the shell given when the scheme was registered, which is the first window's shell.
  auto* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Requests for any other host of the scheme are answered not found before the page callback sees
  // them.
  if (!is_own_page(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // An empty or missing path is served as the root.
  PageResponse page = shell->serve(path && *path ? path : "/");
  // A missing content type, or an empty text/plain body, counts as not found, so both an empty
  // PageResponse and an empty plain answer become a load error instead of a blank page.
  if (page.content_type.empty() || (page.body.empty() && page.content_type == "text/plain")) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The length is passed with the stream, so WebKit knows the body size up front.
  const auto length = static_cast<gint64>(page.body.size());
  // g_bytes_new copies the body, and the stream keeps its own reference, so page may go out of
  // scope before WebKit reads it.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
  if (!page.headers.empty()) {
    // Headers replace what set_content_type gave, so the type goes into the set too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", page.content_type.c_str());
    for (const auto& [name, value] : page.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

GtkWebWindow::GtkWebWindow(GtkShell& shell, const WindowConfig& config)
    : shell_(shell), label_(config.label) {
  // All windows share the default web context.
  WebKitWebContext* context = webkit_web_context_get_default();
  static bool scheme_registered = false;
  // The scheme is registered on the shared context only once per process, guarded by the static
  // flag; the handler keeps the shell it was first given.
  if (!scheme_registered) {
    scheme_registered = true;
    webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, serve_page_request, &shell,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure makes the page a secure context, and CORS-enabled allows requests between URLs of the
    // same scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
    // One small local page: no memory cache or back-forward cache worth keeping.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The detailed signal name carries the handler name, so only messages sent to BRIDGE_HANDLER
  // reach on_bridge_message. The with-reply registration gives each message a reply object that
  // can be answered later.
  g_signal_connect(content.get(),
                   (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                   G_CALLBACK(on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                         BRIDGE_HANDLER, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content.get(), nullptr));

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A 420 x 420 page paints faster and smaller on the CPU than through a GL context per
  // process (on software GL that context alone costs threads and tens of MB).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // The zoom swallowers are connected only when zoom hotkeys are turned off. They carry no data
  // because they touch no window state.
  if (!config.zoom_hotkeys) {
    g_signal_connect(view_, "key-press-event", G_CALLBACK(on_zoom_keys), nullptr);
    g_signal_connect(view_, "scroll-event", G_CALLBACK(on_zoom_scroll), nullptr);
  }
  // The web process starts loading while the window and the setup step are still being built.
  std::string url = std::string(PAGE_ORIGIN) + "/" + config.url;
  webkit_web_view_load_uri(view_, url.c_str());

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The application keeps running while a window added to it exists.
  gtk_application_add_window(shell.app(), GTK_WINDOW(window_));
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window_), config.closable);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), config.focus);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // The size is that of the content area.
  gtk_widget_set_size_request(GTK_WIDGET(view_), config.width, config.height);
  gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
  if (auto icon = shell.app_icon_image()) {
    if (auto pixbuf = pixbuf_of(*icon)) gtk_window_set_icon(GTK_WINDOW(window_), pixbuf.get());
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Realized here so that the GdkWindow exists before its functions are set below;
  // gtk_widget_get_window gives null until then.
  gtk_widget_realize(window_);
  if (!config.maximizable) {
    // Ask the window manager for every function but maximize (and resize).
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (gdk_window) {
      gdk_window_set_functions(gdk_window,
                               static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE |
                                                          (config.closable ? GDK_FUNC_CLOSE : 0)));
    }
  }
  // Shown last, once its functions are set; a window that starts hidden can be shown later through
  // show().
  if (config.visible) gtk_widget_show(window_);
}

// Handlers carrying this are disconnected first, so destroying the widgets cannot call back into
// an object that is being torn down. Destroying the toplevel also destroys the view inside it.
GtkWebWindow::~GtkWebWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
}

// Each accessor runs its GTK call on the main thread through MainThread::call, so it may be used
// from any thread and blocks until the call is done.
OpResult<bool> GtkWebWindow::is_visible() {
  return shell_.main().call<bool>(
      [this]() -> OpResult<bool> { return static_cast<bool>(gtk_widget_get_visible(window_)); });
}

OpResult<bool> GtkWebWindow::is_focused() {
  return shell_.main().call<bool>([this]() -> OpResult<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  });
}

OpResult<> GtkWebWindow::show() {
  return shell_.main().call<void>([this]() -> OpResult<> {
    gtk_widget_show(window_);
    return {};
  });
}

OpResult<> GtkWebWindow::unminimize() {
  return shell_.main().call<void>([this]() -> OpResult<> {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  });
}

OpResult<> GtkWebWindow::set_focus() {
  return shell_.main().call<void>([this]() -> OpResult<> {
    // Present raises the window, deiconifies it if needed and asks for focus.
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return {};
  });
}

OpResult<> GtkWebWindow::hide() {
  return shell_.main().call<void>([this]() -> OpResult<> {
    gtk_widget_hide(window_);
    return {};
  });
}

OpResult<> GtkWebWindow::reload_page() {
  return shell_.main().call<void>([this]() -> OpResult<> {
    webkit_web_view_reload(view_);
    return {};
  });
}

void GtkWebWindow::watch_processes(std::function<void(Window&, const ProcessFailure&)> handler) {
  // first is read before the move. A later call only replaces the handler, so the signals are
  // never connected twice.
  bool first = !process_handler_;
  process_handler_ = std::move(handler);
  if (!first) return;
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed),
                   this);
}

void GtkWebWindow::report(const ProcessFailure& failure) {
  if (process_handler_) process_handler_(*this, failure);
}

// Termination reasons map to the renderer-exited kind with the matching reason.
void GtkWebWindow::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 gpointer data) {
  ProcessFailure failure;
  failure.kind = 1;  // render_process_exited
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      failure.reason = 3;  // crashed
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      failure.reason = 5;  // out_of_memory
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      failure.reason = 2;  // terminated
      break;
    default:
      failure.reason = 0;  // unexpected
      break;
  }
  failure.process_description = "WebKitWebProcess";
  static_cast<GtkWebWindow*>(data)->report(failure);
}

void GtkWebWindow::on_responsive_changed(GObject* object, GParamSpec*, gpointer data) {
  // The property notification fires on both changes; only the change to unresponsive is reported,
  // and a recovery reports nothing.
  if (webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(object))) return;
  ProcessFailure failure;
  failure.kind = 2;    // render_process_unresponsive
  failure.reason = 1;  // unresponsive
  failure.process_description = "WebKitWebProcess";
  static_cast<GtkWebWindow*>(data)->report(failure);
}

// The close hook may veto through request. TRUE stops GTK's default handling, so the window stays;
// FALSE lets GTK destroy it.
gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  CloseRequest request;
  if (self->shell_.hooks().on_close_requested) {
    self->shell_.hooks().on_close_requested(self->shell_, *self, request);
  }
  return request.vetoed() ? TRUE : FALSE;
}

// The page stays on its own origin: every other address is refused, in the main frame,
// in frames and for new windows.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Other decisions, such as responses, get WebKit's default handling.
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // New-window requests are always refused, even for the page's own address; a navigation is let
  // through only to the own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) return FALSE;
  log::warn(TARGET, "nawigacja odrzucona: {}", uri ? uri : "");
  // Ignoring the decision and returning TRUE keeps WebKit from applying its default.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// One page call: {cmd, args} in, one envelope out ({ok:true,value} or {ok:false,error}).
gboolean GtkWebWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto reject_now = [&](std::string text) {
    return_envelope(reply, context, Json{{"ok", false}, {"error", std::move(text)}});
  };

  // The check uses the view's current address, so a message from a view showing anything else is
  // refused before it is parsed.
  if (!is_own_page(webkit_web_view_get_uri(self->view_))) {
    reject_now("calls are accepted only from the application's page");
    return TRUE;
  }
  Json message;
  gchar* text = jsc_value_to_json(value, 0);
  if (text) {
    // Parsing with exceptions off turns invalid JSON into a discarded value, which fails the
    // object check below.
    message = Json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reject_now("malformed call: expected {cmd, args}");
    return TRUE;
  }
  // Missing args become an empty object, and CommandCall also replaces any args that are not an
  // object.
  Json args = message.contains("args") ? message["args"] : Json::object();

  // The context and reply are referenced because the answer may come later and from another
  // thread; the posted task drops both references after replying.
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  auto& main = self->shell_.main();
  CommandCall call(message["cmd"].get<std::string>(), std::move(args),
                   [&main, context, reply](Answer answer) {
                     Json envelope = answer ? Json{{"ok", true}, {"value", std::move(*answer)}}
                                            : Json{{"ok", false}, {"error", answer.error().value}};
                     main.post([context, reply, envelope = std::move(envelope)] {
                       return_envelope(reply, context, envelope);
                       webkit_script_message_reply_unref(reply);
                       g_object_unref(context);
                     });
                   });
  // Returning TRUE tells WebKit that a reply will be given, now or later.
  self->shell_.dispatch(std::move(call));
  return TRUE;
}

// Swallows Ctrl with plus, equals, minus or 0, on the main keys or the keypad, so they never reach
// WebKit's zoom; every other key passes on.
gboolean GtkWebWindow::on_zoom_keys(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean GtkWebWindow::on_zoom_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  // Likewise for Ctrl with the scroll wheel; plain scrolling passes on.
  return (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}

void GtkWebWindow::emit(std::string name, std::string payload_json) {
  // Values travel as arguments, never as script text.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", name.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload_json.c_str());
  // The script checks for window.__kronvikEvent first, so an event sent before the page has
  // installed it is dropped without error. The payload travels as a JSON string and is parsed in
  // the page.
  webkit_web_view_call_async_javascript_function(
      view_,
      "if (typeof window.__kronvikEvent === 'function') "
      "window.__kronvikEvent(name, JSON.parse(payload));",
      -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        // The result is released at once; only an error matters, and it is logged at debug level.
        GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error));
        if (error) {
          log::debug(TARGET, "zdarzenie nie dotarło do strony: {}", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

}  // namespace

std::expected<int, std::string> run_app(int argc, char** argv, AppConfig config, Hooks hooks) {
  // Before GTK says anything: its warnings belong in the log, not on standard error.
  install_glib_log_writer();
  // The shell lives in this frame for the whole run, so its MainThread records this thread.
  GtkShell shell(std::move(config), std::move(hooks));
  return shell.run(argc, argv);
}

GtkWindow* native_window(Window& window) {
  // dynamic_cast gives null for a window that this shell did not build.
  auto* own = dynamic_cast<GtkWebWindow*>(&window);
  return own ? own->window() : nullptr;
}

WebKitWebView* native_webview(Window& window) {
  auto* own = dynamic_cast<GtkWebWindow*>(&window);
  return own ? own->view() : nullptr;
}

// The version of the WebKitGTK library loaded at run time, as three numbers joined by dots.
std::string webkit_version_text() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace kronvik::shell::gtk
