#pragma once
// Opening a URL in the user's default browser. Returns at once; it does not wait for the
// browser. The window shell implements it.
#include <expected>
#include <string>
#include <string_view>

namespace kronvik::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // The system's error text when no browser could be started.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

}  // namespace kronvik::platform
