// Memory targets for tests.
#include "log/log_capture.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include "log/log_setup.hpp"
#include "log/redact.hpp"

namespace kronvik::log {
namespace {

// Per capture: the global level found at construction, put back on destruction, and a copy of each
// record delivered since.
struct CaptureState {
  Level previous_level;
  std::vector<CapturedRecord> records;
};

std::mutex g_mutex;
// Keyed by the capture's address, so every live capture gets its own copy of each record.
std::map<const Capture*, CaptureState> g_captures;  // guarded by g_mutex
// Number of live captures, readable by captures_active() without taking g_mutex.
std::atomic<int> g_active{0};

// Runs f on the capture's state under g_mutex; at() throws std::out_of_range for an unregistered
// capture.
template <class F>
auto with_state(const Capture* capture, F&& f) {
  std::lock_guard lock(g_mutex);
  return f(g_captures.at(capture));
}

}  // namespace

bool detail::captures_active() noexcept { return g_active.load(std::memory_order_relaxed) > 0; }

void detail::deliver_to_captures(Level level, std::string_view target, std::string_view message) {
  // Secrets are masked before the lock is taken, so captures hold only redacted messages.
  CapturedRecord captured{level, std::string(target), redact_secrets(message).str()};
  std::lock_guard lock(g_mutex);
  for (auto& [capture, state] : g_captures) state.records.push_back(captured);
}

Capture::Capture(Level level) {
  {
    std::lock_guard lock(g_mutex);
    g_captures.emplace(this, CaptureState{global_level(), {}});
    g_active.fetch_add(1, std::memory_order_relaxed);
  }
  set_global_level(level);
}

Capture::~Capture() {
  std::lock_guard lock(g_mutex);
  auto it = g_captures.find(this);
  // Nested captures destroyed in reverse order unwind the level back to the one before the first.
  set_global_level(it->second.previous_level);
  g_captures.erase(it);
  g_active.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<CapturedRecord> Capture::records() const {
  return with_state(this, [](CaptureState& s) { return s.records; });
}

std::vector<std::string> Capture::messages() const {
  return with_state(this, [](CaptureState& s) {
    std::vector<std::string> out;
    out.reserve(s.records.size());
    for (const auto& r : s.records) out.push_back(r.message);
    return out;
  });
}

// Substring match against the redacted messages.
bool Capture::contains(std::string_view text) const {
  return with_state(this, [text](CaptureState& s) {
    return std::any_of(s.records.begin(), s.records.end(), [text](const CapturedRecord& r) {
      return r.message.find(text) != std::string::npos;
    });
  });
}

void Capture::clear() {
  with_state(this, [](CaptureState& s) { s.records.clear(); });
}

}  // namespace kronvik::log
