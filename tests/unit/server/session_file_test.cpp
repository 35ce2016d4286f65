// session.bin with the Linux data protection in its key-file mode (no Secret Service here):
// round trip, damaged and foreign files, unreadable files, modes, and writes cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/log_capture.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "platform/ports/files.hpp"
#include "server/session.hpp"
#include "server/store.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;

// Owns a fresh temporary directory for one test and deletes its whole tree on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kronvik-session-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the buffer must be writable; the returned pointer
    // is that same buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask keeps only the permission bits, so file-type bits do not affect comparisons such as
  // 0600.
  return st.st_mode & 0777;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Builds an adapter that skips the Secret Service and keeps its key in the given file, so the
// tests never depend on a desktop keyring.
std::unique_ptr<platform::DataProtection> file_keyed(const fs::path& key_file) {
  return platform::make_linux_data_protection({.use_secret_service = false, .key_file = key_file});
}

// Members are initialised in declaration order, so dir must come before the paths built from it.
// Neither the data folder nor the key file exists until the first write creates them.
class SessionFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path / "data" / "com.lumetra.kronvik.windows";
  fs::path file = data / "session.bin";
  fs::path key = dir.path / "config" / "com.lumetra.kronvik.windows" / "session.key";
  std::unique_ptr<platform::DataProtection> protection = file_keyed(key);
  const StoredSession stored{"acme", "refresh-1", "Anna", "Nowak", 42};
};

// The first write must create the file, its folder, the key and the key's folder with owner-only
// modes. The file must not contain the tenant or the token in plain text.
TEST_F(SessionFile, RoundTripWithPrivateModesAndNoPlainText) {
  log::Capture capture;
  ASSERT_TRUE(write_session_file(file, *protection, stored));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(read_bytes(file).find("refresh-1"), std::string::npos);
  EXPECT_EQ(read_bytes(file).find("acme"), std::string::npos);

  // The weaker protection of the key file is said once, with the file named.
  ASSERT_TRUE(write_session_file(file, *protection, stored));
  // Counting across two writes shows that the weaker-protection warning is logged only once per
  // adapter, not once per write.
  int warnings = 0;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Warn && r.message.find("słabsza ochrona") != std::string::npos) {
      ++warnings;
      EXPECT_NE(r.message.find(key.string()), std::string::npos) << r.message;
    }
  }
  EXPECT_EQ(warnings, 1);

  // A new process (a new adapter over the same key file) reads it back.
  auto later = file_keyed(key);
  capture.clear();
  const Session session = restore_session(file, *later);
  EXPECT_EQ(session.tenant_id, "acme");
  EXPECT_EQ(session.refresh_token, "refresh-1");
  EXPECT_EQ(session.firstname, "Anna");
  EXPECT_EQ(session.lastname, "Nowak");
  EXPECT_EQ(session.employee_id, 42);
  // Only the five stored fields come back; the access token and its expiry are never restored from
  // the file.
  EXPECT_FALSE(session.access_token);
  EXPECT_FALSE(session.expires_at);
  EXPECT_TRUE(capture.contains("sesja przywrócona tenant=acme employee_id=Some(42)"));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(SessionFile, OnlyTheRequiredKeysRestoreWithoutNamesAndId) {
  const std::string json = R"({"tenant_id":"acme","refresh_token":"r"})";
  // Seals the JSON directly instead of calling write_session_file, so the folder must be created
  // by hand below.
  auto sealed = dpapi_crypt(
      *protection, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
      Crypt::Protect);
  ASSERT_TRUE(sealed);
  fs::create_directories(data);
  write_bytes(file, std::string(sealed->begin(), sealed->end()));
  log::Capture capture;
  const Session session = restore_session(file, *protection);
  EXPECT_EQ(session.refresh_token, "r");
  EXPECT_FALSE(session.employee_id);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"sesja przywrócona tenant=acme employee_id=None"});
}

// Every undecryptable input is deleted and logs two messages: one from the store target, then one
// from the session target. The flipped bytes cover the start, the middle and the last byte of a
// valid file.
TEST_F(SessionFile, DamagedOrForeignFilesAreDeletedAsUndecryptable) {
  ASSERT_TRUE(write_session_file(file, *protection, stored));
  const std::string good = read_bytes(file);

  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, good.size() / 2, good.size() - 1}) {
    std::string changed = good;
    // XOR with 1 flips the lowest bit, so each case differs from the valid file in exactly one
    // byte.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    cases.push_back({"byte " + std::to_string(at) + " changed", changed});
  }
  cases.push_back({"cut short", good.substr(0, good.size() - 7)});
  cases.push_back({"empty", ""});
  {
    // The other directory and its key last only for this block; the bytes are copied out before it
    // is removed.
    TempDir other;
    auto foreign = file_keyed(other.path / "other.key");
    ASSERT_TRUE(write_session_file(other.path / "s.bin", *foreign, stored));
    cases.push_back({"another user's key", read_bytes(other.path / "s.bin")});
    const std::string json = serialize_stored_session(stored);
    const std::string_view entropy = "another-entropy-of-28-chars!";
    // Sealed with this adapter's key but with an explicit entropy that restore is expected not to
    // accept.
    auto sealed = protection->protect(
        std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(entropy.data()), entropy.size()));
    ASSERT_TRUE(sealed);
    cases.push_back({"another entropy", std::string(sealed->begin(), sealed->end())});
  }

  for (const auto& c : cases) {
    write_bytes(file, c.bytes);
    log::Capture capture;
    const Session session = restore_session(file, *protection);
    EXPECT_FALSE(session.signed_in()) << c.name;
    // Undecryptable files are removed, unlike unreadable ones later, which stay.
    EXPECT_FALSE(fs::exists(file)) << c.name;
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u) << c.name;
    EXPECT_TRUE(messages[0].starts_with("session.bin nie dało się odszyfrować (")) << messages[0];
    EXPECT_TRUE(messages[0].ends_with(") – usuwam")) << messages[0];
    EXPECT_EQ(messages[1], "brak zapisanej sesji");
    EXPECT_EQ(capture.records()[0].target, "kronvik_windows::store");
    EXPECT_EQ(capture.records()[1].target, "kronvik_windows::session");
  }
}

// These contents decrypt but do not parse as a stored session, so they are deleted with a
// different message that carries the parser's position.
TEST_F(SessionFile, ContentThatIsNoStoredSessionIsDeleted) {
  fs::create_directories(data);
  for (std::string json : {R"({"refresh_token":"r"})", R"({"tenant_id":1,"refresh_token":"r"})",
                           R"({"tenant_id":"a","refresh_token":"r"} x)", "not json", "null"}) {
    auto sealed = dpapi_crypt(
        *protection, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
        Crypt::Protect);
    ASSERT_TRUE(sealed);
    write_bytes(file, std::string(sealed->begin(), sealed->end()));
    log::Capture capture;
    EXPECT_FALSE(restore_session(file, *protection).signed_in()) << json;
    EXPECT_FALSE(fs::exists(file)) << json;
    ASSERT_EQ(capture.messages().size(), 2u) << json;
    EXPECT_TRUE(capture.messages()[0].starts_with("session.bin ma nieprawidłową treść (")) << json;
    EXPECT_NE(capture.messages()[0].find(" at line 1 column "), std::string::npos)
        << capture.messages()[0];
  }
}

// Only a file that was read and then failed to decrypt or parse is deleted. A missing file logs a
// single line, and a read error leaves the path in place.
TEST_F(SessionFile, MissingAndUnreadableFilesAreNotDeleted) {
  {
    log::Capture capture;
    EXPECT_FALSE(restore_session(file, *protection).signed_in());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"brak zapisanej sesji"});
  }
  {
    // A folder where the file should be cannot be read (root ignores file modes).
    fs::create_directories(file);
    log::Capture capture;
    EXPECT_FALSE(restore_session(file, *protection).signed_in());
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_TRUE(capture.messages()[0].starts_with("session.bin nie da się odczytać ("));
    EXPECT_EQ(capture.messages()[1], "brak zapisanej sesji");
    EXPECT_TRUE(fs::is_directory(file));
    // Removed so that the next block starts with no file at the path.
    fs::remove(file);
  }
  {
    log::Capture capture;
    // Deleting a missing file must neither log nor fail.
    delete_session_file(file);  // missing: silent
    EXPECT_TRUE(capture.messages().empty());
  }
}

// Each round forks a writer, kills it at a varying moment and then requires that the file still
// decrypts and parses. A write must therefore never leave a partial file at the path.
TEST_F(SessionFile, AWriteKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
  ASSERT_TRUE(write_session_file(file, *protection, stored));  // key and folder exist now
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Rewrites as fast as it can until killed; big payloads keep each write open longer.
      for (int i = 0;; ++i) {
        StoredSession next = stored;
        // The padding grows from 2^14 to 2^18 bytes across i % 5, which varies how long each write
        // takes.
        next.refresh_token =
            "refresh-" + std::to_string(i) + std::string(std::size_t{1} << (14 + i % 5), 'x');
        (void)write_session_file(file, *protection, next);
      }
    }
    // The delay cycles from 2000 µs up to 2000 + 2999 × 8 = 25992 µs, so kills land at different
    // points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + 2999 * (round % 9)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto read = read_session_file(file, *protection);
    // Either the first value or a value from some completed child write must be there; only the
    // common prefix of the token is fixed.
    ASSERT_TRUE(read) << "round " << round << ": " << read.error().error;
    EXPECT_EQ(read->tenant_id, "acme");
    EXPECT_TRUE(read->refresh_token.starts_with("refresh-"));
  }
}

// Default options try the Secret Service first. The timeout bounds the wait before falling back to
// the key file. setenv changes the environment for the whole test process.
TEST(KeyStore, WithoutAnAnsweringSecretServiceTheKeyFileIsUsedAndSaidSo) {
  // A bus address where nobody listens: the keyring is unreachable at once.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kronvik-test-bus", 1);
  std::string pattern = (fs::temp_directory_path() / "kronvik-keyring-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  log::Capture capture;
  auto protection = platform::make_linux_data_protection(
      {.secret_service_timeout = std::chrono::seconds(2), .key_file = dir / "session.key"});
  ASSERT_TRUE(write_session_file(dir / "session.bin", *protection, {"acme", "r", {}, {}, {}}));
  EXPECT_TRUE(fs::exists(dir / "session.key"));
  // The fallback must log the weaker-protection warning.
  EXPECT_TRUE(capture.contains("słabsza ochrona"));
  fs::remove_all(dir);
}

// Points the config home at the temp directory, which holds the key folder, then widens that
// folder. Restoring must read the key and narrow the folder back to 0700.
TEST(KeyStore, AnExistingWiderKeyFolderIsNarrowedWhenItsKeyIsRead) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kronvik-test-bus", 1);
  TempDir dir;
  // The previous value is saved so it can be restored at the end; an empty value is treated as
  // unset.
  const std::string old_config =
      std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  const fs::path folder = dir.path / "com.lumetra.kronvik.windows";
  ASSERT_TRUE(write_session_file(dir.path / "session.bin", *file_keyed(folder / "session.key"),
                                 {"acme", "r", {}, {}, 7}));
  fs::permissions(folder, fs::perms(0755));
  EXPECT_EQ(
      restore_session(dir.path / "session.bin", *file_keyed(folder / "session.key")).employee_id,
      7);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700));
  if (old_config.empty())
    ::unsetenv("XDG_CONFIG_HOME");
  else
    ::setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
}

// When the key cannot be reached, the file is kept instead of deleted, because the right key may
// become available later. A key file that cannot be read is never replaced.
TEST(KeyStore, AFileIsKeptWhileItsKeyCannotBeReachedAndOpensWithAnyKeyOfTheUser) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kronvik-test-bus", 1);
  TempDir dir;
  const fs::path file = dir.path / "session.bin";
  const fs::path written_key = dir.path / "written.key";
  ASSERT_TRUE(write_session_file(file, *file_keyed(written_key), {"acme", "r", {}, {}, 7}));

  struct Case {
    std::string name;
    std::unique_ptr<platform::DataProtection> protection;
  };
  std::vector<Case> cases;
  // No keyring on the bus, and a key file that does not open the file: its key may be in
  // the keyring once it is back.
  cases.push_back({"keyring unreachable",
                   platform::make_linux_data_protection({.key_file = dir.path / "other.key"})});
  // A key file that exists but cannot be read.
  fs::create_directories(dir.path / "unreadable.key");
  // A directory at the key path exists but cannot be read as a key file.
  cases.push_back({"key file unreadable", file_keyed(dir.path / "unreadable.key")});
  for (auto& c : cases) {
    log::Capture capture;
    // The short timeout keeps the attempt on the unreachable keyring from slowing the test.
    EXPECT_FALSE(restore_session(file, *c.protection, std::chrono::milliseconds(100)).signed_in())
        << c.name;
    EXPECT_TRUE(fs::exists(file)) << c.name;
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u) << c.name;
    EXPECT_TRUE(
        messages[0].starts_with("session.bin nie da się odczytać (klucz sesji niedostępny ("))
        << messages[0];
    EXPECT_EQ(messages[1], "brak zapisanej sesji");
  }
  // Writing never replaces the key file it cannot read: what it protects would be lost.
  EXPECT_FALSE(write_session_file(file, *cases[1].protection, {"acme", "r2", {}, {}, {}}));
  EXPECT_TRUE(fs::is_directory(dir.path / "unreadable.key"));

  // Without the keyring, the key file that wrote it opens it.
  auto later = platform::make_linux_data_protection({.key_file = written_key});
  // The adapter over the key file that wrote the file still opens it while the keyring is
  // unreachable.
  EXPECT_EQ(restore_session(file, *later).employee_id, 7);
}

}  // namespace
}  // namespace kronvik
