// Power and session notifications over D-Bus: logind (python-dbusmock) on a private "system"
// bus, a mock screen saver on the private session bus of dbus-run-session. The test binary
// starts the system bus and the mocks itself; tests run in the order written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/app_state.hpp"
#include "log/log_capture.hpp"
#include "desktop/power.hpp"
#include "desktop/windows_session.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "platform/linux/gdbus_listen.hpp"
#include "platform/ports/files.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"

// Declared so that posix_spawn hands each child this process's environment, including
// DBUS_SYSTEM_BUS_ADDRESS once Buses has set it, which is how the mocks spawned later find the
// private bus.
extern char** environ;

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The control interface that python-dbusmock adds to its mock objects; AddSession, EmitSignal and
// UpdateProperties below are called on it.
const char* const MOCK = "org.freedesktop.DBus.Mock";
const char* const LOGIND = "org.freedesktop.login1";
const char* const SCREENSAVER = "org.freedesktop.ScreenSaver";

// Children of the test (the system bus and the mocks): ended when the object goes, and at exit
// in any case, so that nothing outlives the test and holds its output open.
std::vector<pid_t>& children() {
  // The list is allocated once and never deleted, so it is still valid when the atexit handler
  // registered just below reads it at process end.
  static std::vector<pid_t>* pids = [] {
    auto* list = new std::vector<pid_t>();
    // Sends SIGTERM to each pid still listed, such as the children held by the Buses object, which
    // is never destroyed.
    std::atexit([] {
      for (pid_t pid : children()) ::kill(pid, SIGTERM);
    });
    return list;
  }();
  return *pids;
}

// Owns one spawned process; copying is deleted so that only one object ever signals and reaps a
// given pid.
class Child {
 public:
  // stdout_fd: where the child's standard output goes; -1: nowhere (as its standard error).
  explicit Child(std::vector<std::string> argv, int stdout_fd = -1) {
    // The child's standard output goes to stdout_fd or to /dev/null, and its standard error always
    // goes to /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 is done only in the child, so the caller keeps its own copy of stdout_fd and must
    // close it; Buses closes its write end right after spawning.
    if (stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers point into the strings of argv, which lives until the constructor returns and
    // so outlives the posix_spawn call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn does no PATH search, so args[0] must be a full path. On failure pid_ stays -1
    // and the destructor does nothing.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
      pid_ = -1;
    else
      children().push_back(pid_);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The child is terminated and reaped, then dropped from the registry so that the atexit handler
  // never signals a pid that may since have been reused.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      std::erase(children(), pid_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  // Stays -1 when spawning failed.
  pid_t pid_ = -1;
};

// Polls every 20 ms until done holds or the limit passes. It checks once more after the deadline,
// so a condition that became true during the last sleep still counts; a 200 ms limit gives about
// ten checks.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The private "system" bus, the mocks and control connections to both buses.
struct Buses {
  // Runs a second dbus-daemon that serves as the system bus. It writes its address to fd 1, which
  // is the pipe's write end.
  Buses() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    system_bus =
        std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session",
                                                         "--nofork", "--print-address=1"},
                                fds[1]);
    ::close(fds[1]);
    // The write end was closed just above, so if the daemon dies, read returns 0 instead of
    // blocking; the address is the text up to the first newline.
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    if (address.empty()) throw std::runtime_error("no system bus address");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // G_BUS_TYPE_SYSTEM now reaches the private daemon, because DBUS_SYSTEM_BUS_ADDRESS was set
    // just above; the session bus is the one the test runs under.
    auto sys = platform::gdbus::connect(G_BUS_TYPE_SYSTEM);
    auto ses = platform::gdbus::connect(G_BUS_TYPE_SESSION);
    if (!sys || !ses) throw std::runtime_error("cannot reach the test buses");
    system = std::move(*sys);
    session = std::move(*ses);
  }

  // Asks the bus daemon whether a name has an owner; a failed call counts as not owned.
  static bool owned(GDBusConnection* bus, const char* name) {
    auto reply = platform::gdbus::call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "NameHasOwner",
                                       g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
    gboolean has = FALSE;
    if (reply) g_variant_get(reply->get(), "(b)", &has);
    return has != FALSE;
  }

  // Starts the logind template on the system bus and a bare screen-saver mock on the session bus,
  // then waits up to 10 s for each to own its name.
  void start_mocks() {
    logind = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock",
                                                              "--system", "--template", "logind"});
    screensaver = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", SCREENSAVER,
                                 "/org/freedesktop/ScreenSaver", SCREENSAVER});
    // ASSERT_TRUE in a void member returns only from start_mocks, not from the test; the caller
    // goes on after recording the failure.
    ASSERT_TRUE(eventually([&] { return owned(system.get(), LOGIND); })) << "logind mock";
    ASSERT_TRUE(eventually([&] { return owned(session.get(), SCREENSAVER); }))
        << "screen saver mock";
  }

  // A synchronous call with no expected reply type; a failed call becomes a test failure carrying
  // the error text.
  static void call(GDBusConnection* bus, const char* service, const char* path,
                   const char* interface, const char* method, GVariant* args) {
    auto reply = platform::gdbus::call(bus, service, path, interface, method, args, nullptr);
    ASSERT_TRUE(reply) << method << ": " << reply.error();
  }
  // The mock emits the signal from its own (owning) connection.
  static void mock_signal(GDBusConnection* bus, const char* service, const char* path,
                          const char* interface, const char* name, bool value) {
    // The signal's arguments as an av array holding one boolean; EmitSignal also takes the
    // interface, the member name and the signature "b".
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_boolean(value));
    call(bus, service, path, MOCK, "EmitSignal",
         g_variant_new("(sssav)", interface, name, "b", &args));
  }
  // true announces a suspend and false a resume, as logind's PrepareForSleep does.
  void prepare_for_sleep(bool starting) {
    mock_signal(system.get(), LOGIND, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "PrepareForSleep", starting);
  }
  // true means the screen saver came on (the display went off); false means it went off again.
  void screensaver_active(bool active) {
    mock_signal(session.get(), SCREENSAVER, "/org/freedesktop/ScreenSaver", SCREENSAVER,
                "ActiveChanged", active);
  }

  std::unique_ptr<Child> system_bus;
  platform::gdbus::Connection system;
  platform::gdbus::Connection session;
  // Null until start_mocks runs; the second test checks this so the mocks are started only once
  // per process.
  std::unique_ptr<Child> logind;
  std::unique_ptr<Child> screensaver;
};

Buses& buses() {
  static Buses* instance = new Buses();  // lives as long as the listeners that use it
  return *instance;
}

// mkdtemp replaces the XXXXXX in place; the directory and everything in it are removed when the
// object goes.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kronvik-dbus-power-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Counts only messages equal to the whole text, not those that contain it.
std::size_t count(const log::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (auto& m : capture.messages())
    if (m == text) ++n;
  return n;
}

// Registration before the services exist warns; once they appear, their signals reach the
// program, and a resume by the user or the display coming on starts the wake task, which asks
// the gate and tells the page.
TEST(PowerNotifications, FromLogindAndTheScreenSaverToTheWakeTask) {
  log::Capture capture(log::Level::Info);
  TempDir dir;
  // The private bus is started before anything connects to the system bus, and with no logind on
  // it yet, so the registration below finds the services missing.
  buses();
  // The start entry says: start with the session and clock in.
  ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
  fs::create_directories(dir.path / "config" / "autostart");
  ASSERT_TRUE(platform::write_file(
      dir.path / "config" / "autostart" / "com.lumetra.kronvik.windows.desktop",
      "[Desktop Entry]\nType=Application\nExec=\"/usr/bin/kronvik\" --autostart --clock-in\n"));

  rt::Runtime runtime;
  // The session key is kept in a file inside the temporary directory instead of the secret
  // service.
  auto protection = platform::make_linux_data_protection(
      {.use_secret_service = false, .key_file = dir.path / "session.key"});
  auto client = http::Client::build(runtime);
  ASSERT_TRUE(client);
  OAuthConfig config;
  // Built with an empty Session, so the program is signed out; the expected clock-in log line
  // below carries the signed-out flag.
  auto manager = std::make_shared<SessionManager>(config, *client, runtime, *protection,
                                                  dir.path / "session.bin", Session{});
  auto state = std::make_shared<AppState>(config, *client, manager, AutoClockInGate{});
  // The headless shell records what it would emit to the page, and shell.events() reads that
  // record.
  shell::headless::HeadlessShell shell;
  shell.manage_state(state);
  shell.start();

  // Called while neither mock exists: exactly one warning per service is expected, and the
  // listeners are expected to pick the services up when they appear later.
  register_power_notifications(shell);
  EXPECT_EQ(count(capture,
                  "nie udało się zarejestrować powiadomień (wybudzenie): usługa "
                  "org.freedesktop.login1 nie działa"),
            1u);
  EXPECT_EQ(count(capture,
                  "nie udało się zarejestrować powiadomień (stan ekranu): usługa "
                  "org.freedesktop.ScreenSaver nie działa"),
            1u);

  buses().start_mocks();
  // Owner tracking catches up asynchronously: repeat the suspend until it is seen.
  ASSERT_TRUE(eventually([&] {
    // Each retry sends a new suspend signal and waits 200 ms for its log line; the outer loop
    // allows 10 s in all.
    buses().prepare_for_sleep(true);
    return eventually([&] { return capture.contains("uśpienie komputera"); }, 200ms);
  }));
  buses().prepare_for_sleep(false);
  // The resume signal reaches the wake task, whose only event to the page is awaited here.
  ASSERT_TRUE(eventually([&] { return !shell.events().empty(); }));
  EXPECT_EQ(count(capture, "wybudzenie z uśpienia przez użytkownika (po 0 s)"), 1u);
  EXPECT_EQ(count(capture, "automatyczny clock-in po wybudzeniu, zalogowany=false"), 1u);
  // Exactly one event, named auto-clock-in and with no payload.
  EXPECT_EQ(shell.events(),
            (std::vector<shell::headless::EmittedEvent>{{"auto-clock-in", nullptr}}));
  {
    // The gate is shared with the wake task and guarded by its mutex. Clearing pending puts the
    // gate back in its first state before the screen-saver wake below.
    std::lock_guard lock(state->auto_clock_in_gate.mutex);
    EXPECT_TRUE(state->auto_clock_in_gate.gate.pending);
    state->auto_clock_in_gate.gate.pending = false;  // as if the page had run it
  }

  // Anyone on the bus can send a signal that looks like logind's: it is not believed.
  auto forger = platform::gdbus::connect(G_BUS_TYPE_SYSTEM);
  ASSERT_TRUE(forger);
  g_dbus_connection_emit_signal(forger->get(), nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep",
                                g_variant_new("(b)", FALSE), nullptr);
  // Flushes so that the forged signal is on the bus before the screen-saver steps begin.
  g_dbus_connection_flush_sync(forger->get(), nullptr, nullptr);

  // Clears the record so that the next wait sees only the event caused by the screen saver.
  shell.clear_events();
  buses().screensaver_active(true);
  ASSERT_TRUE(eventually([&] { return capture.contains("wyłączenie ekranu"); }));
  buses().screensaver_active(false);
  ASSERT_TRUE(eventually([&] { return !shell.events().empty(); }));
  EXPECT_EQ(count(capture, "włączenie ekranu po wyłączeniu (po 0 s)"), 1u);
  EXPECT_EQ(count(capture, "wybudzenie z uśpienia przez użytkownika (po 0 s)"), 1u);  // no forgery
  // One clock-in line per wake: the resume and the display coming back on.
  EXPECT_EQ(count(capture, "automatyczny clock-in po wybudzeniu, zalogowany=false"), 2u);
  // Stops the runtime before the locals it uses are destroyed.
  runtime.shutdown();
}

TEST(SessionNotifications, LockUnlockAndConsoleChangesOfTheSessionAreLogged) {
  log::Capture capture(log::Level::Info);
  buses();
  // Works whether this test runs alone or after the first one, which has already started the
  // mocks.
  if (!buses().logind) buses().start_mocks();
  // Adds session c7 on seat0 for the current user, marked active; XDG_SESSION_ID below names the
  // same session, whose object path follows.
  Buses::call(
      buses().system.get(), LOGIND, "/org/freedesktop/login1", MOCK, "AddSession",
      g_variant_new("(ssusb)", "c7", "seat0", static_cast<guint32>(::getuid()), "anna", TRUE));
  ::setenv("XDG_SESSION_ID", "c7", 1);
  const char* path = "/org/freedesktop/login1/session/c7";
  const char* session_iface = "org.freedesktop.login1.Session";
  // The listener runs on its own detached thread and keeps running until the process ends.
  std::thread(session_events_thread).detach();

  // The listener subscribes on its own thread: repeat the lock until it is seen.
  ASSERT_TRUE(eventually([&] {
    // Each retry asks the mock session to lock again. Only the first lock after subscription is
    // logged, and the loop stops there, so exactly one lock line is left.
    Buses::call(buses().system.get(), LOGIND, path, session_iface, "Lock", nullptr);
    return eventually([&] { return capture.contains("sesja Windows: blokada"); }, 200ms);
  }));
  // The screen locker confirms the lock: still one line.
  Buses::call(buses().system.get(), LOGIND, path, session_iface, "SetLockedHint",
              g_variant_new("(b)", TRUE));
  // The unlock follows the locked hint, which is expected to log nothing; the list check at the
  // end covers that.
  Buses::call(buses().system.get(), LOGIND, path, session_iface, "Unlock", nullptr);
  ASSERT_TRUE(eventually([&] { return capture.contains("sesja Windows: odblokowanie"); }));

  // A property update setting Active to false; the mock's UpdateProperties emits it as
  // PropertiesChanged on the session object.
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(FALSE));
  Buses::call(buses().system.get(), LOGIND, path, MOCK, "UpdateProperties",
              g_variant_new("(sa{sv})", session_iface, &changed));
  ASSERT_TRUE(eventually([&] {
    return capture.contains(
        "sesja Windows: odłączenie od konsoli (np. przełączenie na innego użytkownika)");
  }));

  // Keeps only the session listener's records, so the three lines must come in this order with
  // nothing between them.
  std::vector<std::string> lines;
  for (auto& r : capture.records())
    if (r.target == "kronvik_windows::windows_session") lines.push_back(r.message);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "sesja Windows: blokada",
                "sesja Windows: odblokowanie",
                "sesja Windows: odłączenie od konsoli (np. przełączenie na innego użytkownika)",
            }));
}

TEST(SessionNotifications, WithoutLogindTheListenerWarnsAndEnds) {
  log::Capture capture(log::Level::Info);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kronvik-test-bus", 1);
  // DBUS_SYSTEM_BUS_ADDRESS has just been overwritten with a path that does not exist, replacing
  // the address Buses set, so the connection step fails.
  session_events_thread();  // returns after the failed step
  // The failure produces exactly one record: a warning whose text begins with the connection-step
  // prefix.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
  EXPECT_TRUE(
      capture.records()[0].message.starts_with("sesja Windows: nie udało się zarejestrować "
                                               "powiadomień (połączenie z magistralą systemową): "))
      << capture.records()[0].message;
}

}  // namespace
}  // namespace kronvik
