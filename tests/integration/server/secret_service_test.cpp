// The session key in a real Secret Service, and session.bin across starts while the keyring is
// missing, silent (owns its name, never answers) or back. Runs on a private bus that starts no
// service by itself (with_keyring.sh); the test starts and stops gnome-keyring-daemon and the
// silent fake. A "start" is a new adapter with libsecret's cached connection dropped.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "log/log_capture.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "server/session.hpp"
#include "server/store.hpp"

extern char** environ;

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the setup step gives the restore.
constexpr auto RESTORE_WAIT = 100ms;
// A start whose keyring answers: a daemon just started on a loaded machine may take longer
// than the start's own bound, which the outage cases hold the restore to.
constexpr auto ANSWERING_WAIT = 5s;
// Short, so that a write during a silent keyring does not keep the test long.
constexpr auto SERVICE_TIMEOUT = 3s;

bool secrets_name_owned() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

bool wait_for_owner(bool owned) {
  const auto deadline = Clock::now() + 10s;
  while (secrets_name_owned() != owned) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool lock_default_collection() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const char* paths[] = {"/org/freedesktop/secrets/aliases/default"};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
  return reply != nullptr;
}

// The process that owns org.freedesktop.secrets, if any.
class SecretsOwner {
 public:
  // Locked: the keyring runs, its collection locked, and no prompt can be shown.
  // LockedListingNothing: a store whose locked collection hides its items until unlocked.
  enum class Kind { None, Keyring, Locked, LockedListingNothing, Silent };

  ~SecretsOwner() { stop(); }

  void become(Kind kind) {
    stop();
    if (kind == Kind::Keyring || kind == Kind::Locked) {
      // Unlocks (or creates) the login keyring with the password on standard input; the
      // keyring file stays in the home, so a restarted daemon has the same key.
      spawn({KRONVIK_GNOME_KEYRING, "--unlock", "--components=secrets", "--foreground"},
            "kronvik-test");
    } else if (kind == Kind::LockedListingNothing) {
      spawn(
          {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", KRONVIK_LOCKED_SECRET_SERVICE},
          "");
    } else if (kind == Kind::Silent) {
      spawn({KRONVIK_SILENT_SECRET_SERVICE}, "");
    }
    ASSERT_TRUE(wait_for_owner(kind != Kind::None)) << "the secrets name did not change owner";
    if (kind == Kind::Locked) {
      ASSERT_TRUE(lock_default_collection());
    }
    // A new start: nothing of the previous service stays cached in this process.
    secret_service_disconnect();
  }

 private:
  void spawn(std::vector<std::string> args, std::string_view input) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ASSERT_EQ(spawned, 0) << args[0];
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      EXPECT_TRUE(wait_for_owner(false));
    }
  }

  pid_t pid_ = -1;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kronvik-keyring-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(owner.become(SecretsOwner::Kind::Keyring));
    ASSERT_TRUE(platform::secret_service::clear_key(5s));
  }

  std::unique_ptr<platform::DataProtection> start() {
    return platform::make_linux_data_protection(
        {.secret_service_timeout = SERVICE_TIMEOUT, .key_file = key_file});
  }

  SecretsOwner owner;
  TempDir dir;
  fs::path key_file = dir.path / "config" / "session.key";
  fs::path file = dir.path / "data" / "session.bin";
};

TEST_F(Keyring, TheKeyLivesInTheKeyringAndNoKeyFileIsWritten) {
  const StoredSession stored{"acme", "refresh-kr", {}, {}, 5};
  log::Capture capture;
  ASSERT_TRUE(write_session_file(file, *start(), stored));
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_FALSE(capture.contains("słabsza ochrona"));
  auto key = platform::secret_service::lookup_key(5s);
  ASSERT_TRUE(key && *key);

  // A new process finds the key in the keyring.
  auto read = read_session_file(file, *start());
  ASSERT_TRUE(read) << read.error().error;
  EXPECT_EQ(*read, stored);

  // With the key gone from an answering keyring the file is foreign: deleted at the start.
  ASSERT_TRUE(platform::secret_service::clear_key(5s));
  capture.clear();
  EXPECT_FALSE(restore_session(file, *start(), ANSWERING_WAIT).signed_in());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_EQ(capture.messages()[0],
            "session.bin nie dało się odszyfrować (brak klucza sesji użytkownika) – usuwam");
}

TEST_F(Keyring, AnOutageKeepsTheSessionAndTheNextStartWithTheKeyringRestoresTheLatest) {
  struct Case {
    std::string name;
    SecretsOwner::Kind outage;
    bool write_during_outage;
  };
  const Case cases[] = {
      {"missing", SecretsOwner::Kind::None, false},
      {"silent", SecretsOwner::Kind::Silent, false},
      {"locked", SecretsOwner::Kind::Locked, false},
      {"locked, listing nothing", SecretsOwner::Kind::LockedListingNothing, false},
      {"missing, signed in again meanwhile", SecretsOwner::Kind::None, true},
      {"silent, signed in again meanwhile", SecretsOwner::Kind::Silent, true},
      {"locked, signed in again meanwhile", SecretsOwner::Kind::Locked, true},
      {"locked, listing nothing, signed in again meanwhile",
       SecretsOwner::Kind::LockedListingNothing, true},
  };
  const StoredSession before{"acme", "refresh-1", "Anna", "Nowak", 1};
  const StoredSession during{"acme", "refresh-2", "Anna", "Nowak", 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(owner.become(SecretsOwner::Kind::Keyring));
    ASSERT_TRUE(platform::secret_service::clear_key(5s));
    fs::remove(key_file);
    ASSERT_TRUE(write_session_file(file, *start(), before));
    ASSERT_FALSE(fs::exists(key_file));

    // The start during the outage goes on signed out within the restore's wait and keeps
    // the file, with the unreadable-file line. A locked store answers: the restore waits for
    // that answer, so that it is the answer, not the end of the wait, that keeps the file.
    ASSERT_NO_FATAL_FAILURE(owner.become(c.outage));
    const bool answers = c.outage == SecretsOwner::Kind::Locked ||
                         c.outage == SecretsOwner::Kind::LockedListingNothing;
    {
      auto protection = start();
      log::Capture capture;
      const auto began = Clock::now();
      const Session restored =
          restore_session(file, *protection, answers ? ANSWERING_WAIT : RESTORE_WAIT);
      if (!answers) {
        // The restore's own wait, not the bus's 25 s time-out for a call left unanswered.
        EXPECT_LT(Clock::now() - began, 10s);
      }
      EXPECT_FALSE(restored.signed_in());
      EXPECT_TRUE(fs::exists(file));
      const auto messages = capture.messages();
      ASSERT_EQ(messages.size(), 2u);
      EXPECT_TRUE(
          messages[0].starts_with("session.bin nie da się odczytać (klucz sesji niedostępny"))
          << messages[0];
      if (answers) {
        EXPECT_EQ(messages[0].find("brak odpowiedzi"), std::string::npos) << messages[0];
      }
      EXPECT_EQ(capture.records()[0].target, "kronvik_windows::store");
      EXPECT_EQ(messages[1], "brak zapisanej sesji");
      // A sign-in now: its session is written all the same.
      if (c.write_during_outage) {
        ASSERT_TRUE(write_session_file(file, *protection, during));
      }
    }

    // The keyring is back: the latest session comes back.
    ASSERT_NO_FATAL_FAILURE(owner.become(SecretsOwner::Kind::Keyring));
    log::Capture capture;
    const Session restored = restore_session(file, *start(), ANSWERING_WAIT);
    const StoredSession& latest = c.write_during_outage ? during : before;
    EXPECT_EQ(restored.refresh_token, latest.refresh_token);
    EXPECT_EQ(restored.employee_id, latest.employee_id);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(capture.contains("sesja przywrócona tenant=acme employee_id=Some(" +
                                 std::to_string(*latest.employee_id) + ")"));
  }
}

}  // namespace
}  // namespace kronvik
