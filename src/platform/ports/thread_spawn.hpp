#pragma once
// A thread with a stack size of our choosing (std::thread cannot set one).
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kronvik::platform {

// Runs `body` on a new thread named `name` with a stack of `stack_size` bytes and waits
// for it to end. The error is the system's text when the thread cannot be started (the
// body has not run then). `body` must not let an exception escape.
std::expected<void, std::string> run_on_thread(std::string_view name, std::size_t stack_size,
                                               std::function<void()> body);

}  // namespace kronvik::platform
