// Portable half of the command bridge: the call object, argument reading, and the
// shell's own page facilities.
#include <algorithm>
#include <cctype>

#include "log/logging.hpp"
#include "shell/shell.hpp"

namespace kronvik::shell {

// Arguments that are not a JSON object, such as null or an array, become an empty object, so the
// argument readers can always look up keys and simply find them missing.
CommandCall::CommandCall(std::string name, Json args, Responder responder)
    : name_(std::move(name)),
      args_(args.is_object() ? std::move(args) : Json::object()),
      responder_(std::move(responder)) {}

// The exchange leaves the moved-from call with a null responder, so its destructor rejects nothing
// and the page gets exactly one answer.
CommandCall::CommandCall(CommandCall&& other) noexcept
    : name_(std::move(other.name_)),
      args_(std::move(other.args_)),
      responder_(std::exchange(other.responder_, nullptr)) {}

CommandCall& CommandCall::operator=(CommandCall&& other) noexcept {
  if (this != &other) {
    // A call still pending here would lose its responder when it is overwritten, so the page is
    // answered with a rejection first instead of waiting forever.
    if (responder_) answer(std::unexpected(Rejection::text("command " + name_ + " was dropped")));
    name_ = std::move(other.name_);
    args_ = std::move(other.args_);
    responder_ = std::exchange(other.responder_, nullptr);
  }
  return *this;
}

CommandCall::~CommandCall() {
  // Never leave the page waiting: a call that nobody answered is rejected.
  if (responder_) answer(std::unexpected(Rejection::text("command " + name_ + " was dropped")));
}

// The responder is taken out before it runs, so an answer is delivered at most once; a second
// answer, or the destructor afterwards, finds it null and does nothing.
void CommandCall::answer(Answer answer) {
  auto responder = std::exchange(responder_, nullptr);
  if (responder) responder(std::move(answer));
}

// Builds the wording of type errors: scalars carry their JSON text, so 5 gives integer `5` and "x"
// gives string "x", while arrays and objects are only named.
std::string describe_json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::expected<std::string, Rejection> read_string_arg(const CommandCall& call,
                                                      std::string_view key) {
  return read_command_arg<std::string>(
      call, key, [](const Json& v) -> std::expected<std::string, std::string> {
        if (v.is_string()) return v.get<std::string>();
        return std::unexpected("invalid type: " + describe_json_kind(v) + ", expected a string");
      });
}

std::expected<bool, Rejection> read_bool_arg(const CommandCall& call, std::string_view key) {
  return read_command_arg<bool>(call, key, [](const Json& v) -> std::expected<bool, std::string> {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected("invalid type: " + describe_json_kind(v) + ", expected a boolean");
  });
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string command_not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by the page's permissions";
}

namespace {

constexpr std::string_view FACILITY_PREFIX = "plugin:";

// Integers 1 to 5 are cast straight to log::Level and any other integer is refused. Names are
// compared in lower case, so "WARN" and "Warning" both give Warn, while 0, "fatal" or a boolean
// give nullopt.
std::optional<log::Level> page_log_level(const Json& level) {
  if (level.is_number_integer()) {
    auto n = level.get<std::int64_t>();
    if (n >= 1 && n <= 5) return static_cast<log::Level>(n);
    return std::nullopt;
  }
  if (!level.is_string()) return std::nullopt;
  std::string name = level.get<std::string>();
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "error") return log::Level::Error;
  if (name == "warn" || name == "warning") return log::Level::Warn;
  if (name == "info") return log::Level::Info;
  if (name == "debug") return log::Level::Debug;
  if (name == "trace") return log::Level::Trace;
  return std::nullopt;
}

// The level is read before the message, and the first argument that fails rejects the call with
// that argument's text. A logged line resolves with null.
void answer_page_log(CommandCall& call) {
  auto level_arg = read_command_arg<log::Level>(
      call, "level", [](const Json& v) -> std::expected<log::Level, std::string> {
        if (auto level = page_log_level(v)) return *level;
        return std::unexpected("unknown log level " + v.dump());
      });
  if (!level_arg) return call.reject(level_arg.error());
  auto message = read_string_arg(call, "message");
  if (!message) return call.reject(message.error());
  log::record(*level_arg, PAGE_LOG_TARGET, *message);
  call.resolve(nullptr);
}

}  // namespace

// Names starting with "plugin:" are the shell's own facilities and must be listed in
// page_permissions even though the shell answers them itself; a listed name it does not know is
// answered as not found. Every other name goes to invoke_handler, which returns true when it took
// the call.
void dispatch_page_call(Shell& shell, const Hooks& hooks, CommandCall call) {
  if (call.name().starts_with(FACILITY_PREFIX)) {
    const auto& granted = shell.config().page_permissions;
    if (std::ranges::find(granted, call.name()) == granted.end()) {
      return call.reject(Rejection::text(command_not_allowed_text(call.name())));
    }
    if (call.name() == PAGE_LOG_COMMAND) return answer_page_log(call);
    if (call.name() == PAGE_VERSION_COMMAND) return call.resolve(shell.config().version);
    return call.reject(Rejection::text(command_not_found_text(call.name())));
  }
  if (hooks.invoke_handler && hooks.invoke_handler(shell, call)) return;
  // Not handled: the handler left the call untouched.
  call.reject(Rejection::text(command_not_found_text(call.name())));
}

}  // namespace kronvik::shell
