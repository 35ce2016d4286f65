/*
 * Checks build_tray_menu for each TrayStatus: which entries appear, in what order, and with which
 * labels. ids_of flattens a menu into ids joined by spaces, with "-" for each separator, so a
 * whole menu compares as one string. For example, clocked_in gives "open - break_start clock_out -
 * quit".
 */
#include <gtest/gtest.h>

#include <map>

#include "tray/tray.hpp"

namespace kronvik {
namespace {

// "-" stands for a separator.
std::string ids_of(const shell::Menu& menu) {
  std::string out;
  for (const auto& item : menu.items) {
    // The blank goes before every item except the first, so the string has no leading or trailing
    // blank.
    if (!out.empty()) out += ' ';
    out += item.kind == shell::MenuItem::Kind::Separator ? "-" : item.id;
  }
  return out;
}

TEST(TrayMenu, EntriesPerStatus) {
  // Only clocked_out, clocked_in and on_break add attendance entries; the other three statuses get
  // just open and quit.
  const std::pair<TrayStatus, const char*> cases[] = {
      {TrayStatus::logged_out, "open - quit"},
      {TrayStatus::unknown, "open - quit"},
      {TrayStatus::clocked_out, "open - clock_in - quit"},
      {TrayStatus::clock_in_blocked, "open - quit"},
      {TrayStatus::clocked_in, "open - break_start clock_out - quit"},
      {TrayStatus::on_break, "open - break_stop clock_out - quit"},
  };
  for (const auto& [status, ids] : cases) {
    SCOPED_TRACE(tray_status_name(status));
    EXPECT_EQ(ids_of(build_tray_menu(status)), ids);
  }
}

TEST(TrayMenu, TextsAreThePolishLabels) {
  const std::map<std::string, std::string> texts = {
      {"open", "Otwórz Kronvik"},    {"clock_in", "Clock-in"},   {"break_start", "Przerwa"},
      {"break_stop", "Wznów pracę"}, {"clock_out", "Clock-out"}, {"quit", "Zakończ"},
  };
  // texts.at throws for an id missing from the map, so an unexpected menu entry fails the test
  // instead of passing unchecked.
  for (TrayStatus status : ALL_TRAY_STATUSES) {
    for (const auto& item : build_tray_menu(status).items) {
      if (item.kind == shell::MenuItem::Kind::Separator) {
        // Separators must carry neither id nor text, since ids_of and the label check both skip
        // them.
        EXPECT_TRUE(item.id.empty() && item.text.empty());
      } else {
        EXPECT_EQ(item.text, texts.at(item.id));
      }
    }
  }
}

}  // namespace
}  // namespace kronvik
