// The request head that reaches the sign-in's loopback listener (at most its buffer's size).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "server/loopback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kronvik::LOOPBACK_BUFFER_SIZE) return -1;
  const auto answer = kronvik::answer_request_head(fuzz::as_text(data, size), "/callback", "xyz");

  const bool ok = answer.status == "200 OK";
  FUZZ_CHECK(ok || answer.status == "400 Bad Request" || answer.status == "404 Not Found");
  FUZZ_CHECK(answer.redirect.has_value() == ok);
  FUZZ_CHECK(fuzz::valid_utf8(answer.page));  // served as charset=utf-8
  if (answer.redirect) {
    FUZZ_CHECK(answer.redirect->contains("state") && answer.redirect->at("state") == "xyz");
    for (const auto& [name, value] : *answer.redirect) {
      FUZZ_CHECK(fuzz::valid_utf8(name) && fuzz::valid_utf8(value));
    }
  }
  return 0;
}
