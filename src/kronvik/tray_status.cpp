#include "kronvik/tray_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kronvik {
namespace {

constexpr std::array<std::string_view, 6> NAMES = {"logged_out",       "unknown",    "clocked_out",
                                                   "clock_in_blocked", "clocked_in", "on_break"};

// A text as the reader quotes it in its descriptions: in double quotes, with the quote,
// the backslash and control characters escaped.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double, always with a decimal point or an
// exponent so that it cannot be mistaken for an integer.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// The short description of an unexpected value in "invalid type: {found}, ..." texts.
std::string describe_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Type::string:
      return "string " + quote_text(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    case Type::discarded:
      break;
  }
  return "unknown value";
}

std::expected<TrayStatus, std::string> status_named(std::string_view name) {
  auto it = std::find(NAMES.begin(), NAMES.end(), name);
  if (it == NAMES.end()) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `logged_out`, `unknown`, `clocked_out`, "
                    "`clock_in_blocked`, `clocked_in`, `on_break`",
                    name));
  }
  return static_cast<TrayStatus>(it - NAMES.begin());
}

}  // namespace

std::string_view tray_status_name(TrayStatus status) {
  return NAMES.at(static_cast<std::size_t>(status));
}

std::expected<TrayStatus, std::string> deserialize_tray_status(const nlohmann::json& value) {
  if (value.is_string()) return status_named(value.get_ref<const std::string&>());
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected string or map", describe_value(value)));
  }
  // The object form is an enumeration tagged by its one key; a unit value carries null.
  if (value.size() != 1)
    return std::unexpected("invalid value: map, expected map with a single key");
  auto entry = value.begin();
  const nlohmann::json& inner = entry.value();
  auto status = status_named(entry.key());
  if (!status) return status;
  if (!inner.is_null()) {
    return std::unexpected(fmt::format("invalid type: {}, expected unit", describe_value(inner)));
  }
  return status;
}

}  // namespace kronvik
