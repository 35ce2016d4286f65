// The session key in a real Secret Service: run on a private bus with gnome-keyring-daemon
// (see CMakeLists); skipped when no keyring answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "log/log_capture.hpp"
#include "server/store.hpp"
#include "platform/linux/data_protection_linux.hpp"

namespace kronvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SecretService, TheKeyLivesInTheKeyringAndNoKeyFileIsWritten) {
  if (!platform::secret_service::lookup_key(5s)) GTEST_SKIP() << "no Secret Service on this bus";
  ASSERT_TRUE(platform::secret_service::clear_key(5s));

  std::string pattern = (fs::temp_directory_path() / "kronvik-keyring-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path key_file = dir / "session.key";
  const fs::path file = dir / "session.bin";
  const StoredSession stored{"acme", "refresh-kr", {}, {}, 5};
  log::Capture capture;
  {
    auto protection = platform::make_linux_data_protection({.key_file = key_file});
    ASSERT_TRUE(write_session_file(file, *protection, stored));
  }
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_FALSE(capture.contains("słabsza ochrona"));
  auto key = platform::secret_service::lookup_key(5s);
  ASSERT_TRUE(key && *key);

  // A new process finds the key in the keyring.
  auto later = platform::make_linux_data_protection({.key_file = key_file});
  auto read = read_session_file(file, *later);
  ASSERT_TRUE(read) << read.error().error;
  EXPECT_EQ(*read, stored);

  // With the key gone from the keyring the file can no longer be read.
  ASSERT_TRUE(platform::secret_service::clear_key(5s));
  auto orphan = platform::make_linux_data_protection({.key_file = key_file});
  auto lost = read_session_file(file, *orphan);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ReadFailure::Unprotect);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kronvik
