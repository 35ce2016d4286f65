#pragma once
// With KRONVIK_LEAK_DIR set (ctest sets it for every test), a test keeps every record the log
// facility wrote while it ran, masked as the log file holds them, in a file under that folder's
// logs/; the leak scan after the suites searches it for the secrets the dev servers issued.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/log_capture.hpp"
#include "log/logging.hpp"

namespace kronvik::testing {

class KeptLog {
 public:
  KeptLog() = default;
  KeptLog(const KeptLog&) = delete;
  KeptLog& operator=(const KeptLog&) = delete;

  ~KeptLog() {
    const char* folder = std::getenv("KRONVIK_LEAK_DIR");
    if (folder == nullptr || *folder == '\0') return;
    std::string name = "test";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name = std::string(info->test_suite_name()) + "." + info->name();
    }
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    }
    const std::filesystem::path dir = std::filesystem::path(folder) / "logs";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::ofstream out(dir / (name + "-" + std::to_string(::getpid()) + ".log"),
                      std::ios::binary | std::ios::app);
    for (const auto& record : capture_.records()) {
      out << log::level_text(record.level) << " [" << record.target << "] " << record.message
          << "\n";
    }
  }

 private:
  log::Capture capture_{log::Level::Trace};
};

}  // namespace kronvik::testing
