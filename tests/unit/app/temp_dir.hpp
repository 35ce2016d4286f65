/*
 * Gives each test its own folder under the system temp directory, which is removed with everything
 * in it when the TempDir goes out of scope. Two helpers write and read whole files as raw bytes.
 * write_text creates any missing parent folders first, so a test can plant a file deep in a tree
 * with one call. read_text returns an empty string for a file that cannot be opened.
 */
#pragma once
// A private folder per test, removed with everything in it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace kronvik::testing_support {

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // Two random_device draws joined into the name make it unlikely that tests running at the same
    // time pick the same folder.
    path_ = std::filesystem::temp_directory_path() /
            ("kronvik-startup-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
    // cannot be removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copies are forbidden because each copy's destructor would remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream truncates any existing file, and binary mode writes the bytes unchanged.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace kronvik::testing_support
