#pragma once
// In-memory target for tests: while a Capture lives, every record that passes the
// filter is also kept here (after masking), whatever the file target does.
#include <mutex>
#include <string>
#include <vector>

#include "log/logging.hpp"

namespace kronvik::log {

struct CapturedRecord {
  Level level;
  std::string target;   // as emitted, e.g. "kronvik_windows::api"
  std::string message;  // masked, before line-feed indentation
};

class Capture {
 public:
  // Sets the global level to `level` for the capture's lifetime (restored after).
  explicit Capture(Level level = Level::Trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Messages only, in order.
  std::vector<std::string> messages() const;
  // True when some message contains the text.
  bool contains(std::string_view text) const;
  void clear();
};

}  // namespace kronvik::log
