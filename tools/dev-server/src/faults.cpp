// Answers and the scripted faults that alter them.
#include <array>

#include "internal.hpp"

namespace kronvik::dev {
namespace {

// One row per Endpoint, scanned linearly in both directions.
constexpr std::array<std::pair<Endpoint, std::string_view>, 10> ENDPOINT_NAMES{{
    {Endpoint::authorize, "authorize"},
    {Endpoint::token, "token"},
    {Endpoint::token_authorization_code, "token:authorization_code"},
    {Endpoint::token_refresh, "token:refresh_token"},
    {Endpoint::revoke, "revoke"},
    {Endpoint::status, "status"},
    {Endpoint::start, "start"},
    {Endpoint::stop, "stop"},
    {Endpoint::break_start, "break-start"},
    {Endpoint::break_stop, "break-stop"},
}};

// Builds a positional array in the order of `fields`. A missing field becomes null, so positions
// stay fixed.
Json as_array(const Json& record, std::initializer_list<const char*> fields) {
  Json out = Json::array();
  for (const char* field : fields) out.push_back(record.contains(field) ? record[field] : Json());
  return out;
}

}  // namespace

std::string_view to_string(Endpoint endpoint) {
  for (const auto& [e, name] : ENDPOINT_NAMES) {
    if (e == endpoint) return name;
  }
  // Returned for an endpoint that has no row in the table.
  return "?";
}

std::optional<Endpoint> endpoint_from_string(std::string_view name) {
  for (const auto& [e, n] : ENDPOINT_NAMES) {
    if (n == name) return e;
  }
  return std::nullopt;
}

// ---- answers

Reply Reply::json(int status, Json value) {
  // The body is written at once and kind stays none, so finish_body leaves it alone.
  Reply reply;
  reply.status = status;
  reply.body = dump(value);
  reply.content_type = "application/json";
  return reply;
}

Reply Reply::record_of(RecordKind kind, Json value) {
  // Status stays 200 and the body stays empty until finish_body writes the record.
  Reply reply;
  reply.kind = kind;
  reply.record = std::move(value);
  reply.content_type = "application/json";
  return reply;
}

Reply Reply::html(int status, std::string page) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(page);
  reply.content_type = "text/html; charset=utf-8";
  // Forbids caching, framing and referrers, and lets forms post only to the same origin or to
  // loopback on any port.
  reply.headers = {{"Cache-Control", "no-store"},
                   {"X-Frame-Options", "DENY"},
                   {"Referrer-Policy", "no-referrer"},
                   {"Content-Security-Policy",
                    "default-src 'none'; style-src 'unsafe-inline'; "
                    "form-action 'self' http://127.0.0.1:*; frame-ancestors 'none'"}};
  return reply;
}

Reply Reply::redirect(std::string location) {
  // No body or content type is set; the Location header carries the answer.
  Reply reply;
  reply.status = 302;
  reply.headers = {{"Location", std::move(location)}, {"Cache-Control", "no-store"}};
  return reply;
}

Reply Reply::api_error(int status, std::string_view code, std::string_view message) {
  Json body;
  body["code"] = code;
  body["message"] = message;
  return json(status, std::move(body));
}

Reply Reply::oauth_error(int status, std::string_view error, std::string_view description) {
  Json body;
  body["error"] = error;
  body["error_description"] = description;
  Reply reply = json(status, std::move(body));
  reply.headers = {{"Cache-Control", "no-store"}};
  // Only a 401 adds the Basic challenge; other statuses carry just no-store.
  if (status == 401) reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"kronvik\"");
  return reply;
}

void finish_body(Reply& reply, bool arrays, bool numeric_strings) {
  // Replies without a record already have their final body.
  if (reply.kind == RecordKind::none) return;
  // Works on a copy, so reply.record keeps the unaltered state.
  Json record = reply.record;
  if (reply.kind == RecordKind::clock_state) {
    Json& checkin = record["checkin"];
    // Runs before the array step so the arrays carry the strings. Example: seconds 13800 becomes
    // "13800".
    if (numeric_strings && checkin.is_object()) {
      for (const char* field : {"seconds", "pause_seconds"}) {
        if (checkin[field].is_number())
          checkin[field] = std::to_string(checkin[field].get<long long>());
      }
    }
    if (arrays) {
      if (checkin.is_object()) {
        checkin = as_array(checkin, {"id", "start_date", "end_date", "seconds", "pause_seconds",
                                     "pause_started_at"});
      }
      Json& blocked = record["clock_in_blocked"];
      if (blocked.is_object()) blocked = as_array(blocked, {"code", "message"});
      record = as_array(record, {"status", "checkin", "auto_clockin_enabled", "clock_in_blocked"});
    }
  } else if (arrays) {
    record = as_array(record, {"access_token", "expires_in", "refresh_token", "employee_id",
                               "firstname", "lastname"});
  }
  reply.body = dump(record);
  // Clearing kind makes a second call a no-op.
  reply.kind = RecordKind::none;
}

// ---- faults

Fault Fault::respond(int status, std::string body, std::string content_type) {
  // Each factory sets one field; fault_from_json combines several.
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

Fault Fault::api_error(int status, std::string code, std::string message) {
  Json body;
  body["code"] = std::move(code);
  body["message"] = std::move(message);
  return respond(status, dump(body));
}

Fault Fault::oauth_error(int status, std::string error, std::string description) {
  Json body;
  body["error"] = std::move(error);
  body["error_description"] = std::move(description);
  return respond(status, dump(body));
}

Fault Fault::unauthorized() {
  Fault f = api_error(401, "UNAUTHORIZED", "Token dostępu jest nieważny.");
  // Keeps the default unlimited use, as times is left unset.
  f.headers = {{"WWW-Authenticate", "Bearer realm=\"kronvik\", error=\"invalid_token\""}};
  return f;
}

Fault Fault::status_code(int status) {
  Fault f;
  f.status = status;
  return f;
}

Fault Fault::delayed(std::chrono::milliseconds delay) {
  Fault f;
  f.delay = delay;
  return f;
}

Fault Fault::dropped_mid_body() {
  Fault f;
  f.drop_mid_body = true;
  return f;
}

Fault Fault::closed_without_answer() {
  Fault f;
  f.close_without_answer = true;
  return f;
}

Fault Fault::broken_json() {
  Fault f;
  f.invalid_json = true;
  return f;
}

Fault Fault::as_arrays() {
  Fault f;
  f.records_as_arrays = true;
  return f;
}

Fault Fault::with_numeric_strings() {
  Fault f;
  f.numeric_strings = true;
  return f;
}

Fault Fault::closed_after_answer() {
  Fault f;
  f.close_after_answer = true;
  return f;
}

Fault Fault::padded_to(std::size_t bytes) {
  Fault f;
  f.padded_body_bytes = bytes;
  return f;
}

Fault Fault::held() {
  Fault f;
  f.hold = true;
  return f;
}

void FaultTable::set(Endpoint endpoint, Fault fault) {
  std::lock_guard lock(mutex_);
  // Replaces any fault already set for the endpoint.
  faults_[endpoint] = std::move(fault);
}

void FaultTable::clear(Endpoint endpoint) {
  std::lock_guard lock(mutex_);
  faults_.erase(endpoint);
}

void FaultTable::clear_all() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// The first listed endpoint that has a fault wins. A fault without times stays until cleared.
std::optional<Fault> FaultTable::take(std::initializer_list<Endpoint> endpoints) {
  std::lock_guard lock(mutex_);
  for (const Endpoint endpoint : endpoints) {
    const auto it = faults_.find(endpoint);
    if (it == faults_.end()) continue;
    Fault fault = it->second;
    // The returned copy is made before the decrement. Example: times 2 is used once (down to 1)
    // and then erased on the second use. A times of 0 or below is erased on its first use.
    if (it->second.times && --*it->second.times <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

void apply_fault(const Fault& fault, Reply& reply) {
  // A canned body discards the whole reply, including its record and headers. The status defaults
  // to 200.
  if (fault.body) {
    reply = Reply{};
    reply.status = fault.status.value_or(200);
    reply.body = *fault.body;
    reply.content_type = "application/json";
  } else if (fault.status) {
    reply.status = *fault.status;
  }
  // A canned body has kind none, so only processed replies are reshaped here.
  finish_body(reply, fault.records_as_arrays, fault.numeric_strings);
  if (fault.content_type) reply.content_type = *fault.content_type;
  for (const auto& header : fault.headers) reply.headers.push_back(header);
  // Cut after the body is final. Example: a 41-byte body keeps its first 20 bytes.
  if (fault.invalid_json) reply.body.resize(reply.body.size() / 2);
  // Runs last so even a canned body is emptied for statuses that carry none.
  if (reply.status == 204 || reply.status == 304) reply.body.clear();
}

Fault fault_from_json(const Json& json) {
  Fault f;
  // Status, body, content type and headers are set only when present. Each flag defaults to off.
  if (json.contains("status")) f.status = json.at("status").get<int>();
  if (json.contains("body")) f.body = json.at("body").get<std::string>();
  if (json.contains("content_type")) f.content_type = json.at("content_type").get<std::string>();
  if (json.contains("headers")) {
    for (const auto& [name, value] : json.at("headers").items()) {
      f.headers.emplace_back(name, value.get<std::string>());
    }
  }
  f.delay = std::chrono::milliseconds(json.value("delay_ms", 0));
  f.drop_mid_body = json.value("drop_mid_body", false);
  f.close_without_answer = json.value("close_without_answer", false);
  f.invalid_json = json.value("invalid_json", false);
  f.records_as_arrays = json.value("records_as_arrays", false);
  f.numeric_strings = json.value("numeric_strings", false);
  f.close_after_answer = json.value("close_after_answer", false);
  f.padded_body_bytes = json.value("padded_body_bytes", std::size_t{0});
  if (json.contains("times")) f.times = json.at("times").get<int>();
  // Replaces everything else the JSON set, keeping only times.
  if (json.value("unauthorized", false)) {
    const auto times = f.times;
    f = Fault::unauthorized();
    f.times = times;
  }
  return f;
}

}  // namespace kronvik::dev
