#include "platform/ports/clock.hpp"

#include <time.h>

#include <cmath>

#include "platform/ports/fake_clock.hpp"

namespace kronvik::platform {

namespace {
class SystemClock final : public Clock {
 public:
  MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
  LocalDateTime local_now() const override { return to_local(wall_now()); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

LocalDateTime to_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(t);
  const time_t whole = static_cast<time_t>(seconds.time_since_epoch().count());
  struct tm local {};
  if (localtime_r(&whole, &local) == nullptr) return to_local_at_offset(t, minutes(0));
  // tm_gmtoff is the offset of this very instant, so a local reading of a DST change is exact.
  return to_local_at_offset(t, duration_cast<minutes>(std::chrono::seconds(local.tm_gmtoff)));
}

}  // namespace kronvik::platform
