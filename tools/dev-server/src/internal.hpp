// Pieces of the dev server shared between its source files; not part of the public header.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kronvik/dev_server.hpp"

namespace kronvik::dev {

using Json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- small helpers (util.cpp)
std::string random_token(std::size_t bytes);  // base64url without padding
std::string base64url(std::string_view bytes);
std::string sha256_base64url(std::string_view text);
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
// application/x-www-form-urlencoded pairs in order; none when an escape is malformed.
std::optional<Pairs> parse_form(std::string_view text);
std::string form_encode(const Pairs& pairs);
std::string html_escape(std::string_view text);
std::optional<std::string> find_pair(const Pairs& pairs, std::string_view key);
std::size_t count_pair(const Pairs& pairs, std::string_view key);
bool iequals(std::string_view a, std::string_view b);
// Local time with its UTC offset, whole seconds: 2024-05-06T08:00:00+02:00.
std::string iso8601(Clock::time_point at);
std::string dump(const Json& json);  // compact UTF-8

// ---- the server's clock: real time plus an offset that tests move forward, or a frozen instant
class ServerClock {
 public:
  Clock::time_point now() const {
    const auto base =
        frozen_.load()
            ? std::chrono::seconds(frozen_at_.load())
            : std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch());
    return Clock::time_point(base + std::chrono::seconds(offset_.load()));
  }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }
  void freeze(std::optional<Clock::time_point> at) {
    const auto instant = at.value_or(now());
    offset_ = 0;
    frozen_at_ =
        std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
    frozen_ = true;
  }

 private:
  std::atomic<bool> frozen_{false};
  std::atomic<std::int64_t> frozen_at_{0};
  std::atomic<std::int64_t> offset_{0};
};

// ---- one request as the handlers see it
struct HttpRequest {
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;
  Pairs form;  // parsed from a form body
  bool form_malformed = false;
  std::string body;
  std::optional<std::size_t> content_length;
  std::string remote_addr;
  int remote_port = 0;

  std::optional<std::string> header(std::string_view name) const;
};

enum class RecordKind { none, clock_state, token };

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type;
  Pairs headers;
  RecordKind kind = RecordKind::none;
  Json record;  // with `kind`: the body before it is written

  static Reply json(int status, Json value);
  static Reply record_of(RecordKind kind, Json value);
  static Reply html(int status, std::string page);
  static Reply redirect(std::string location);
  static Reply api_error(int status, std::string_view code, std::string_view message);
  static Reply oauth_error(int status, std::string_view error, std::string_view description);
};

// ---- issued secrets and the journal (journal.cpp)
class Secrets {
 public:
  // Registers a secret and gives its label (kind#n).
  std::string issue(std::string kind, std::string value);
  std::optional<std::string> label_of(std::string_view value) const;
  std::vector<IssuedSecret> all() const;
  // Secrets the client made and sent (state, code_verifier): not issued, but as secret.
  void receive(std::string kind, std::string value);
  std::vector<IssuedSecret> received() const;

 private:
  mutable std::mutex mutex_;
  std::vector<IssuedSecret> list_;
  std::vector<IssuedSecret> received_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::map<std::string, int, std::less<>> counters_;
};

class Journal {
 public:
  explicit Journal(const Secrets& secrets) : secrets_(secrets) {}
  void record(const HttpRequest& request, std::optional<Endpoint> endpoint, int status);
  std::vector<JournalEntry> entries() const;
  void clear();

 private:
  std::string mask(std::string_view value) const;
  const Secrets& secrets_;
  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;
  std::uint64_t next_seq_ = 1;
};
Json journal_to_json(const JournalEntry& entry);
// With KRONVIK_LEAK_DIR set: fingerprints of every secret issued or received, for the test
// suites' leak scan (the values themselves are never written).
void write_leak_record(const Secrets& secrets, std::uint16_t port);

// ---- faults (faults.cpp)
class FaultTable {
 public:
  void set(Endpoint endpoint, Fault fault);
  void clear(Endpoint endpoint);
  void clear_all();
  // The fault that applies to a request of `endpoint` (more specific first), used up by one.
  std::optional<Fault> take(std::initializer_list<Endpoint> endpoints);

 private:
  std::mutex mutex_;
  std::map<Endpoint, Fault> faults_;
};
// Alters a processed answer by the fault (not the canned form, not the delay, not the drop).
void apply_fault(const Fault& fault, Reply& reply);
Fault fault_from_json(const Json& json);  // throws nlohmann::json::exception on bad input
// Writes a record-carrying reply's body.
void finish_body(Reply& reply, bool arrays, bool numeric_strings);

// ---- attendance (attendance.cpp)
class Attendance {
 public:
  Attendance(const ServerClock& clock, std::vector<EmployeeConfig> employees,
             std::vector<std::string> tenants_without_attendance);

  bool tenant_exists(std::string_view tenant) const;
  std::optional<EmployeeConfig> config(const EmployeeKey& key) const;
  std::vector<EmployeeConfig> configs() const;
  // The call of `endpoint` for the employee of `key` whose token was accepted.
  Reply handle(Endpoint endpoint, const EmployeeKey& key, const HttpRequest& request);

  std::optional<EmployeeSnapshot> snapshot(const EmployeeKey& key) const;
  std::vector<EmployeeSnapshot> snapshots() const;
  bool update(const EmployeeKey& key, const std::function<void(EmployeeConfig&)>& change);
  void set_module_enabled(const std::string& tenant, bool enabled);

 private:
  struct Employee {
    EmployeeConfig config;
    ClockStatus status = ClockStatus::clocked_out;
    std::optional<CheckInRecord> checkin;
  };
  Json state_json(const Employee& employee) const;
  std::optional<ClockInBlock> block_of(const Employee& employee) const;
  EmployeeSnapshot snapshot_of(const Employee& employee) const;

  const ServerClock& clock_;
  mutable std::mutex mutex_;
  std::map<EmployeeKey, Employee> employees_;
  std::map<std::string, bool, std::less<>> module_enabled_;
  std::int64_t next_checkin_id_ = 5001;
};

// ---- OAuth (oauth.cpp)
struct OAuthSettings {
  std::vector<std::string> client_ids;
  std::vector<std::string> scopes;
  std::vector<std::string> redirect_paths;
  std::chrono::seconds access_token_lifetime;
  std::chrono::seconds refresh_token_lifetime;
  std::chrono::seconds code_lifetime;
  bool rotate_refresh_tokens = false;
};

// Why a bearer token was not accepted.
enum class BearerRefusal { missing, invalid };

class OAuth {
 public:
  OAuth(OAuthSettings settings, const ServerClock& clock, Secrets& secrets,
        const Attendance& directory);

  // GET: the approval page, or a redirect when approving at once.
  Reply authorize(const HttpRequest& request, bool approve_at_once);
  // POST of the approval page's form.
  Reply decide(const HttpRequest& request);
  Reply token(const HttpRequest& request);
  Reply revoke(const HttpRequest& request);
  std::expected<EmployeeKey, BearerRefusal> check_bearer(const HttpRequest& request);

  void set_outcome(AuthorizeOutcome outcome);

 private:
  struct Code {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    EmployeeKey employee;
    Clock::time_point expires;
    bool used = false;
    std::optional<std::size_t> grant;  // issued from it
  };
  struct Grant {
    EmployeeKey employee;
    std::string client_id;
    bool revoked = false;
  };
  struct Token {
    std::size_t grant = 0;
    Clock::time_point expires;
    bool revoked = false;
    bool rotated = false;  // refresh tokens replaced by rotation
  };
  struct Pending {
    std::string client_id;
    std::string redirect_uri;
    std::string state;
    std::string challenge;
    Clock::time_point expires;
  };
  // The checked authorize parameters, or the refusal: a page (no redirect) or a redirect.
  std::expected<Pending, Reply> check_authorize(const HttpRequest& request) const;
  Reply approve(const Pending& pending, const EmployeeKey& employee,
                const AuthorizeOutcome& outcome);
  Reply token_answer(std::size_t grant, bool with_refresh);
  Reply code_grant(const HttpRequest& request, const std::string& client_id,
                   const std::string& tenant);
  Reply refresh_grant(const HttpRequest& request, const std::string& client_id,
                      const std::string& tenant);
  void revoke_grant(std::size_t grant);
  bool known_client(std::string_view client_id) const;

  OAuthSettings settings_;
  const ServerClock& clock_;
  Secrets& secrets_;
  const Attendance& directory_;
  std::mutex mutex_;
  AuthorizeOutcome outcome_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::map<std::string, Code, std::less<>> codes_;
  std::vector<Grant> grants_;
  std::map<std::string, Token, std::less<>> access_;
  std::map<std::string, Token, std::less<>> refresh_;
};

// ---- TLS material (tls.cpp)
struct TlsMaterial {
  std::string ca_pem;
  std::string cert_pem;  // server certificate followed by the CA
  std::string key_pem;
};
std::expected<TlsMaterial, std::string> make_tls_material();
// Puts the certificate chain and key into the server's context and sets the protocol floor.
bool configure_tls_context(SSL_CTX& context, const TlsMaterial& material);

}  // namespace kronvik::dev
