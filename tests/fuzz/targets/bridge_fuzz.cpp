// A page call as the window shell receives it ({cmd, args} as JSON text), dispatched through
// the shell's facilities and the argument readers the commands use.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/shell.hpp"
#include "tray/tray_status.hpp"

namespace shell = kronvik::shell;
using shell::Json;

namespace {

template <class T>
void check_read(const shell::CommandCall& call, std::string_view key,
                const std::expected<T, shell::Rejection>& read) {
  if (read) return;
  // A refusal is a shell text naming the argument.
  FUZZ_CHECK(read.error().is_text());
  FUZZ_CHECK(read.error().value.template get<std::string>().starts_with(
      "invalid args `" + std::string(key) + "` for command `" + call.name() + "`: "));
}

// Every argument reader of the commands on every call.
bool read_all_arguments(shell::Shell&, shell::CommandCall& call) {
  for (const char* key : {"enabled", "clockIn"})
    check_read(call, key, shell::read_bool_arg(call, key));
  for (const char* key : {"tooltip", "title", "body", "reason"}) {
    check_read(call, key, shell::read_string_arg(call, key));
  }
  const auto status = shell::read_command_arg<kronvik::TrayStatus>(
      call, "status", [](const Json& value) { return kronvik::deserialize_tray_status(value); });
  check_read(call, "status", status);
  if (status) FUZZ_CHECK(!kronvik::tray_status_name(*status).empty());
  call.resolve(nullptr);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static shell::headless::HeadlessShell host;
  static const shell::Hooks hooks{.invoke_handler = read_all_arguments};

  Json message = Json::parse(fuzz::as_text(data, size), nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) return 0;
  Json args = message.contains("args") ? message["args"] : Json::object();

  int answers = 0;
  shell::CommandCall call(message["cmd"].get<std::string>(), std::move(args),
                          [&answers](shell::Answer answer) {
                            ++answers;
                            const Json& value = answer ? *answer : answer.error().value;
                            (void)value.dump(-1, ' ', false, Json::error_handler_t::replace);
                          });
  shell::dispatch_page_call(host, hooks, std::move(call));
  FUZZ_CHECK(answers == 1);  // every call is answered exactly once
  return 0;
}
