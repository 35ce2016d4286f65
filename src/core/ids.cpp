/*
 * Makes short hex identifiers from random bytes, with one of them fixed for the whole process in
 * run_id. It also builds endpoint addresses by joining a base and a path, then appending a
 * tenant_id query pair.
 */
#include "core/ids.hpp"

#include <cstddef>
#include <mutex>
#include <span>

#include "platform/ports/panic.hpp"
#include "platform/ports/random.hpp"

namespace kronvik {

std::string format_request_id(const std::array<std::uint8_t, 4>& bytes) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string id;
  id.reserve(8);
  // Two lower-case hex digits per byte, high nibble first: {10, 255, 0, 1} gives "0aff0001".
  for (std::uint8_t b : bytes) {
    id.push_back(DIGITS[b >> 4]);
    id.push_back(DIGITS[b & 0x0F]);
  }
  return id;
}

std::string request_id() {
  std::array<std::byte, 4> raw{};
  platform::random_bytes(raw);  // panics when the system source fails
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < raw.size(); ++i) bytes[i] = std::to_integer<std::uint8_t>(raw[i]);
  return format_request_id(bytes);
}

const std::string& run_id() {
  static std::once_flag once;
  static std::string id;
  // call_once lets only the first caller generate the id. Every later or concurrent caller gets
  // that same string.
  std::call_once(once, [] { id = request_id(); });
  return id;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out += base;
  out.push_back('/');
  out += path;
  return out;
}

std::optional<form::Url> try_endpoint_url(std::string_view base_url, std::string_view path,
                                          std::string_view tenant_id) {
  auto url = form::Url::parse(join_url(base_url, path));
  if (!url) return std::nullopt;
  url->append_query_pair("tenant_id", tenant_id);
  return url;
}

form::Url endpoint_url(std::string_view base_url, std::string_view path,
                       std::string_view tenant_id) {
  // Meant for a base that validate already accepted through this same probe. A failure here panics
  // rather than returning.
  auto url = try_endpoint_url(base_url, path, tenant_id);
  if (!url) platform::panic("base_url zweryfikowany w validate()");
  return std::move(*url);
}

}  // namespace kronvik
