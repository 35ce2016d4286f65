// The form encoding and the URL wrapper: both meet text from outside (the redirect's query,
// the configured server address, values put into addresses).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "core/form.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"

namespace form = kronvik::form;

namespace {

bool is_form_safe(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
         c == '-' || c == '.' || c == '_' || c == '+' || c == '%';
}

void check_components(FuzzedDataProvider& in) {
  std::vector<form::Pair> pairs;
  std::vector<form::Pair> repaired;
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    std::string name = in.ConsumeRandomLengthString(40);
    std::string value = in.ConsumeRandomLengthString(40);
    const std::string encoded = form::encode_component(value);
    for (char c : encoded) FUZZ_CHECK(is_form_safe(c));
    FUZZ_CHECK(form::decode_component(encoded) == kronvik::utf8::repair(value));
    repaired.emplace_back(kronvik::utf8::repair(name), kronvik::utf8::repair(value));
    pairs.emplace_back(std::move(name), std::move(value));
  }
  FUZZ_CHECK(form::decode(form::encode(pairs)) == repaired);
}

void check_url(std::string_view text, std::string_view name, std::string_view value) {
  auto url = form::Url::parse(text);
  // Beyond parsing, only the schemes the program builds addresses with: for others curl's own
  // normalisation is not idempotent ("hu:/%7Fs/?..." becomes "hu://s/?...", which it may then
  // refuse, and so refuse the address with a pair appended).
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return;
  // A serialized address is already in normal form: parsing it again changes nothing.
  const std::string serialized = url->str();
  const auto again = form::Url::parse(serialized);
  FUZZ_CHECK(again && again->str() == serialized);

  url->append_query_pair(name, value);
  const auto pairs = url->query_pairs();
  FUZZ_CHECK(!pairs.empty());
  FUZZ_CHECK(pairs.back() == form::Pair(kronvik::utf8::repair(name), kronvik::utf8::repair(value)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& [name, value] : form::decode(fuzz::as_text(data, size))) {
    FUZZ_CHECK(fuzz::valid_utf8(name) && fuzz::valid_utf8(value));
  }
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(20);
  const std::string value = in.ConsumeRandomLengthString(20);
  const std::string url = in.ConsumeRandomLengthString(200);
  check_url(url, name, value);
  check_components(in);
  return 0;
}
