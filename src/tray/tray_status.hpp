#pragma once
// TrayStatus: the status word the page reports for the tray icon. It is only read, from
// the `status` argument of update_tray; the program never writes it.
#include <array>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kronvik {

// The order is fixed; the enumerators' values are the indices.
enum class TrayStatus {
  logged_out = 0,
  unknown,
  clocked_out,
  clock_in_blocked,
  clocked_in,
  on_break
};

inline constexpr std::array<TrayStatus, 6> ALL_TRAY_STATUSES = {
    TrayStatus::logged_out,       TrayStatus::unknown,    TrayStatus::clocked_out,
    TrayStatus::clock_in_blocked, TrayStatus::clocked_in, TrayStatus::on_break};

// The status's name, e.g. "clocked_in".
std::string_view tray_status_name(TrayStatus status);

// A JSON string naming the status (matched byte for byte), or an object whose only key is
// the name and whose value is null. Any other value gives the reader's failure text,
// without a position.
std::expected<TrayStatus, std::string> deserialize_tray_status(const nlohmann::json& value);

}  // namespace kronvik
