/*
 * Test helpers for the log tests. TempFolder makes a fresh folder under the test framework's
 * temporary directory and deletes it with its contents on destruction. EnvGuard and UmaskGuard
 * record a process-wide setting on construction and put it back on destruction. read_all and
 * split_lines turn a log file into its lines.
 */
#pragma once
// A private folder per test, removed afterwards; a whole-file reader; the environment and the
// umask set for a scope.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kronvik::log::testing {

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("kronvik-log-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Restores an environment variable when the scope ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* value = ::getenv(name)) old_ = value;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const char* value) { ::setenv(name_, value, 1); }

 private:
  // Only the pointer is kept, so the name passed in must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

// Sets the process umask until the scope ends.
class UmaskGuard {
 public:
  // umask returns the previous mask, which is kept for the destructor.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

inline std::string read_all(const std::filesystem::path& file) {
  // Binary mode keeps every byte as written, and a file that cannot be opened reads as an empty
  // string.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed adds no empty last element, and empty text gives no lines, while "a\n\nb"
  // gives "a", "" and "b".
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace kronvik::log::testing
