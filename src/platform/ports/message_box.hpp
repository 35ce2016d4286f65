#pragma once
// A blocking error message for the one start-up failure that the employee is shown
// before any window exists.
#include <string_view>

namespace kronvik::platform {

// Shows `text` with the error icon and a single OK button, without an owner window, and
// returns once it is closed. Without a display the caption and text go to standard error
// instead. Both are plain text: never a format string, never markup.
void show_error_message(std::string_view caption, std::string_view text);

}  // namespace kronvik::platform
