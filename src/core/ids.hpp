#pragma once
// Request ids (X-Request-ID, log lines), the run id, and server addresses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/form.hpp"

namespace kronvik {

// 8 lower-case hex digits from 4 bytes of the secure random source; fatal when it fails.
std::string request_id();
// The formatting alone: each byte, in order, as two lower-case hex digits.
std::string format_request_id(const std::array<std::uint8_t, 4>& bytes);
// One request id for the whole process, made on the first call (thread-safe).
const std::string& run_id();

// The base with every trailing "/" removed, one "/", the path with every leading "/"
// removed. Nothing else is changed or checked.
std::string join_url(std::string_view base, std::string_view path);

// {base}/{path}?tenant_id={tenant} parsed as an absolute URL, the tenant form-encoded.
// None when the joined text does not parse (configuration validation uses this).
std::optional<form::Url> try_endpoint_url(std::string_view base_url, std::string_view path,
                                          std::string_view tenant_id);
// Same for a validated base URL: a failure is a broken invariant and panics.
form::Url endpoint_url(std::string_view base_url, std::string_view path,
                       std::string_view tenant_id);

}  // namespace kronvik
