// The masking of secrets in log messages: any bytes may reach it (answer bodies, addresses,
// system texts).
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "log/logging.hpp"
#include "log/redact.hpp"

namespace {

constexpr std::string_view TOKEN_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-./=_";
// Characters that end any value and end no key separator or bearer prefix: a secret planted
// right after one starts a word and sits inside no other secret's value.
constexpr std::string_view BEFORE = "\t\n\r&),;\\]}";
// Characters that end a value.
constexpr std::string_view AFTER = " \t\n\r\"&),;\\]}";

template <std::size_t N>
std::string_view pick(FuzzedDataProvider& in, const std::array<std::string_view, N>& options) {
  return options[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}
char pick(FuzzedDataProvider& in, std::string_view options) {
  return options[in.ConsumeIntegralInRange<std::size_t>(0, options.size() - 1)];
}

// The walk's properties on any text.
void check_any(std::string_view text) {
  const kronvik::Redacted once = kronvik::redact_secrets(text);
  if (!once.changed()) {
    FUZZ_CHECK(once.view().data() == text.data() && once.view().size() == text.size());
  }
  const std::string masked = once.str();
  FUZZ_CHECK(kronvik::redact_secrets(masked).view() == masked);
  if (fuzz::valid_utf8(text)) FUZZ_CHECK(fuzz::valid_utf8(masked));
}

// A secret planted in fuzzed surroundings never reaches the masked text or the log line.
void check_planted(FuzzedDataProvider& in) {
  const std::string before = in.ConsumeRandomLengthString(80);
  const std::string after = in.ConsumeRandomLengthString(80);
  const int form = in.ConsumeIntegralInRange(0, 2);

  // The value: token characters with at least one digit, which no key, separator or bearer
  // prefix holds, so finding it in the output means it was not masked.
  std::string secret;
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(form == 2 ? 17 : 1, 48);
  while (secret.size() < length) secret.push_back(pick(in, TOKEN_CHARS));
  secret.push_back(static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9)));

  std::string planted;
  if (form == 0) {
    for (char c : kronvik::BEARER_PREFIX) {
      planted.push_back(in.ConsumeBool() ? static_cast<char>(std::toupper(c)) : c);
    }
    planted += secret;
  } else if (form == 1) {
    const std::string_view key = pick(in, kronvik::SECRET_KEYS);
    planted = key;
    planted += key == "code" ? "=" : pick(in, kronvik::SECRET_SEPARATORS);
    planted += secret;
  } else {
    secret.insert(0, pick(in, kronvik::TOKEN_PREFIXES));
    planted = secret;
  }
  std::string text = before;
  text.push_back(pick(in, BEFORE));
  text += planted;
  if (in.ConsumeBool()) {
    text.push_back(pick(in, AFTER));
    text += after;
  }
  if (before.find(secret) != std::string::npos || after.find(secret) != std::string::npos) return;

  const kronvik::Redacted masked = kronvik::redact_secrets(text);
  FUZZ_CHECK(masked.view().find(secret) == std::string_view::npos);
  const std::string line = kronvik::log::format_log_line(
      kronvik::platform::LocalDateTime{}, kronvik::log::Level::Info, "kronvik_windows::api", text);
  FUZZ_CHECK(line.find(secret, line.find("] ")) == std::string::npos);
  check_any(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_any(fuzz::as_text(data, size));
  FuzzedDataProvider in(data, size);
  check_planted(in);
  return 0;
}
