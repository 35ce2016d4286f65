/*
 * Maps TrayStatus to and from its name through NAMES, whose order must match the enumerators'
 * values. deserialize_tray_status accepts a bare name string or a one-key object whose value is
 * null.
 */
#include "tray/tray_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace kronvik {
namespace {

constexpr std::array<std::string_view, 6> NAMES = {"logged_out",       "unknown",    "clocked_out",
                                                   "clock_in_blocked", "clocked_in", "on_break"};

std::expected<TrayStatus, std::string> status_named(std::string_view name) {
  auto it = std::find(NAMES.begin(), NAMES.end(), name);
  if (it == NAMES.end()) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `logged_out`, `unknown`, `clocked_out`, "
                    "`clock_in_blocked`, `clocked_in`, `on_break`",
                    name));
  }
  // The index is the enumerator value, e.g. "clocked_in" at index 4 gives TrayStatus::clocked_in.
  return static_cast<TrayStatus>(it - NAMES.begin());
}

}  // namespace

std::string_view tray_status_name(TrayStatus status) {
  // at throws std::out_of_range for a value outside 0..5 instead of reading past the array.
  return NAMES.at(static_cast<std::size_t>(status));
}

std::expected<TrayStatus, std::string> deserialize_tray_status(const nlohmann::json& value) {
  if (value.is_string()) return status_named(value.get_ref<const std::string&>());
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected string or map", shell::describe_json_kind(value)));
  }
  // The object form is an enumeration tagged by its one key; a unit value carries null.
  if (value.size() != 1)
    return std::unexpected("invalid value: map, expected map with a single key");
  auto entry = value.begin();
  const nlohmann::json& inner = entry.value();
  // The name is checked before the value, so {"x": 1} reports the unknown variant, while
  // {"on_break": 1} reports an integer where unit was expected.
  auto status = status_named(entry.key());
  if (!status) return status;
  if (!inner.is_null()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected unit", shell::describe_json_kind(inner)));
  }
  return status;
}

}  // namespace kronvik
