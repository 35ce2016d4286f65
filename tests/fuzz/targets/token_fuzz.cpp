// The token endpoint's answer body, read as token_request reads it: the bytes as text, the
// description that is logged, the OAuth error object of a refusal and the TokenResponse record
// of a success.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "server/oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body = kronvik::body_text(fuzz::as_text(data, size));
  FUZZ_CHECK(fuzz::valid_utf8(body));
  FUZZ_CHECK(fuzz::valid_utf8(kronvik::describe_response("application/json", body)));

  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (auto code = kronvik::string_member(value, "error")) {
    (void)kronvik::oauth_error_message(*code);
    (void)kronvik::string_member(value, "error_description");
    (void)kronvik::string_member(value, "message");
  }

  const auto token = kronvik::deserialize_token_response(body);
  if (!token) FUZZ_CHECK(fuzz::valid_utf8(token.error().text()));
  return 0;
}
