// Local Kronvik attendance server for tests and the demo: OAuth (authorize, token, revoke) and the
// attendance API over HTTPS on the loopback address, with scriptable faults and a request journal.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kronvik::dev {

using Clock = std::chrono::system_clock;

struct EmployeeKey {
  std::string tenant_id;
  std::int64_t employee_id = 0;
  auto operator<=>(const EmployeeKey&) const = default;
};

struct ClockInBlock {
  std::string code;
  std::string message;
  bool operator==(const ClockInBlock&) const = default;
};

struct EmployeeConfig {
  std::string tenant_id;
  std::int64_t id = 0;
  std::string firstname;
  std::string lastname;
  bool auto_clockin_enabled = true;
  // false: once the day's check-in has ended, clock-in is blocked until the next day.
  bool multiple_clock_in = true;
  // false: every attendance call is refused with ACCESS_DENIED.
  bool access = true;
  // A block set by the employer, shown while clocked out and refusing every clock-in.
  std::optional<ClockInBlock> blocked;
};

// A few employees in two tenants with different settings (see README).
std::vector<EmployeeConfig> seeded_employees();

enum class ClockStatus { clocked_out, clocked_in, on_break };
std::string_view to_string(ClockStatus status);

struct CheckInRecord {
  std::int64_t id = 0;
  Clock::time_point start;
  std::optional<Clock::time_point> end;
  std::int64_t pause_seconds = 0;  // finished breaks only
  std::optional<Clock::time_point> pause_started_at;
};

struct EmployeeSnapshot {
  EmployeeConfig config;
  ClockStatus status = ClockStatus::clocked_out;
  std::optional<CheckInRecord> checkin;
  std::string status_json;  // what GET api/ext/clockin/status would answer now
};

enum class Endpoint {
  authorize,
  token,                     // both grants
  token_authorization_code,  // takes precedence over `token` for the code exchange
  token_refresh,             // takes precedence over `token` for refreshes
  revoke,
  status,
  start,
  stop,
  break_start,
  break_stop,
};
std::string_view to_string(Endpoint endpoint);
std::optional<Endpoint> endpoint_from_string(std::string_view name);

// A scripted misbehaviour of one endpoint. With `body` set the fault is a canned answer that stands
// in for the server (nothing is processed, no state changes); otherwise the request is processed
// and its real answer altered.
struct Fault {
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<std::string> content_type;  // "" leaves it to the library (text/plain)
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the request is processed
  bool drop_mid_body = false;          // announce the whole length, send half, close
  // Process the request, then close the connection without a byte of the answer (a server or
  // proxy that fails after committing).
  bool close_without_answer = false;
  bool invalid_json = false;       // cut the body in half
  bool records_as_arrays = false;  // ClockInState / TokenResponse in their array form
  bool numeric_strings = false;    // check-in seconds and pause_seconds as JSON strings
  // Send the whole answer, then close the connection without announcing it.
  bool close_after_answer = false;
  // Pad the answer's body with blanks to this many bytes, sent piece by piece (never held whole).
  std::size_t padded_body_bytes = 0;
  // Wait before the request is processed until release_held() (or the server stops): an
  // answer that stays out for exactly as long as a test needs.
  bool hold = false;
  std::optional<int> times;  // none: until cleared

  Fault& once() {
    times = 1;
    return *this;
  }
  static Fault respond(int status, std::string body, std::string content_type = "application/json");
  // {"code","message"} as the attendance API writes refusals.
  static Fault api_error(int status, std::string code, std::string message);
  // {"error","error_description"} as the OAuth endpoints write refusals.
  static Fault oauth_error(int status, std::string error, std::string description);
  static Fault unauthorized();
  static Fault status_code(int status);  // processed, answered with another status
  static Fault delayed(std::chrono::milliseconds delay);
  static Fault dropped_mid_body();
  static Fault closed_without_answer();
  static Fault broken_json();
  static Fault as_arrays();
  static Fault with_numeric_strings();
  static Fault closed_after_answer();
  static Fault padded_to(std::size_t bytes);
  static Fault held();
};

struct JournalEntry {
  std::uint64_t seq = 0;
  Clock::time_point received;  // real time
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;    // secret values masked
  std::vector<std::pair<std::string, std::string>> headers;  // Authorization and cookies masked
  std::vector<std::pair<std::string, std::string>> form;     // secret values masked
  std::optional<std::size_t> content_length;                 // the header as sent; none when absent
  std::size_t body_size = 0;
  int status = 0;       // the answer's status (0 when the connection was dropped)
  int client_port = 0;  // the peer's port: requests on one kept-alive connection share it
  std::optional<Endpoint> endpoint;

  // First value of a header (case-insensitive) / query or form pair; none when absent.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<std::string> form_value(std::string_view name) const;
};

struct IssuedSecret {
  std::string kind;   // authorization_code, access_token, refresh_token
  std::string label;  // e.g. refresh_token#2: how the journal names it when masked
  std::string value;
};

// What the authorize endpoint does when it approves at once (--auto-approve, `authorize`).
struct AuthorizeOutcome {
  std::optional<EmployeeKey> employee;  // none: the first seeded employee
  std::optional<std::string> error;     // refuse with this OAuth error code
  std::optional<std::string> error_description;
  std::optional<std::string> tenant_override;  // sent as tenant_id instead ("" sends it empty)
  std::optional<std::string> state_override;   // sent as state instead
};

struct DevServerOptions {
  std::string host = "127.0.0.1";  // loopback addresses only
  std::uint16_t port = 0;          // 0: any free port
  std::filesystem::path ca_file;   // empty: a temporary file removed at stop
  bool auto_approve = false;
  std::vector<std::string> client_ids = {"windows-app"};
  std::vector<std::string> scopes = {"chrome-ext"};
  std::vector<std::string> redirect_paths = {"/callback"};  // empty: any path
  std::chrono::seconds access_token_lifetime{3600};
  std::chrono::seconds refresh_token_lifetime{30 * 24 * 3600};
  std::chrono::seconds code_lifetime{60};
  bool rotate_refresh_tokens = false;
  std::vector<EmployeeConfig> employees = seeded_employees();
  std::vector<std::string> tenants_without_attendance;  // MODULE_DISABLED for their employees
};

class DevServer {
 public:
  // Makes the certificates, writes the CA file, binds and serves on a background thread.
  static std::expected<std::unique_ptr<DevServer>, std::string> start(DevServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  void stop();  // idempotent; waits for requests in flight
  std::uint16_t port() const;
  std::string base_url() const;  // https://127.0.0.1:PORT
  const std::filesystem::path& ca_file() const;
  // Writes the server's certificate chain and its private key (0600), for a TLS front that a
  // test puts before the server and that answers with the same identity.
  std::expected<void, std::string> write_tls_identity(const std::filesystem::path& chain_file,
                                                      const std::filesystem::path& key_file) const;

  void set_fault(Endpoint endpoint, Fault fault);
  void clear_fault(Endpoint endpoint);
  void clear_faults();
  // Requests that a held fault keeps waiting: blocks until `count` of them wait or `timeout`
  // passes (true when they do); release_held() lets every waiting one go on.
  bool wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const;
  void release_held();

  std::vector<JournalEntry> journal() const;  // control requests are not journaled
  void clear_journal();
  std::vector<IssuedSecret> issued_secrets() const;

  std::optional<EmployeeSnapshot> employee(const EmployeeKey& key) const;
  std::vector<EmployeeSnapshot> employees() const;
  // Changes an employee's settings (the key fields are kept); false for an unknown employee.
  bool update_employee(const EmployeeKey& key, const std::function<void(EmployeeConfig&)>& change);
  void set_module_enabled(const std::string& tenant_id, bool enabled);

  void set_auto_approve(bool on);
  void set_authorize_outcome(AuthorizeOutcome outcome);
  // Runs the authorize request of `authorize_url` as an approval at once would, with the current
  // outcome, and gives the address the browser is sent to; an error text when the request is
  // refused without a redirect (unknown client, bad redirect URI).
  std::expected<std::string, std::string> authorize(std::string_view authorize_url);

  // The server's clock drives token expiry and check-in times. It follows real time (whole
  // seconds) plus what advance_time added, until freeze_time stops it at `at` (default: now);
  // then only advance_time moves it.
  Clock::time_point now() const;
  void advance_time(std::chrono::seconds by);
  void freeze_time(std::optional<Clock::time_point> at = std::nullopt);

  struct Impl;

 private:
  explicit DevServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kronvik::dev
