// OAuth 2 for native apps: authorization code with PKCE (S256) and a loopback redirect, refresh
// tokens with optional rotation and reuse detection, and token revocation.
#include <algorithm>
#include <charconv>

#include "internal.hpp"

namespace kronvik::dev {
namespace {

// Implements an OAuth authorization server over in-memory maps guarded by one mutex. pending_
// holds logins awaiting consent, codes_ holds authorization codes, access_ and refresh_ hold
// tokens, and grants_ holds one entry per code exchange, which tokens reference by index.
// authorize either approves at once with the outcome from set_outcome or shows a consent form
// handled by decide; both paths end in approve, which issues a code. token exchanges codes or
// refresh tokens through token_answer, revoke withdraws tokens, and check_bearer maps an
// Authorization header to its employee.
constexpr auto PENDING_LIFETIME = std::chrono::minutes(10);

// Accepts ASCII letters and digits plus the extra characters. Empty text passes, so callers check
// the length first.
bool all_of_chars(std::string_view text, std::string_view extra) {
  return std::ranges::all_of(text, [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// RFC 7636: 43 to 128 unreserved characters.
bool valid_verifier(std::string_view verifier) {
  return verifier.size() >= 43 && verifier.size() <= 128 && all_of_chars(verifier, "-._~");
}

std::string with_query(const std::string& uri, const Pairs& pairs) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + form_encode(pairs);
}

// http://127.0.0.1:{port}{path}: the loopback IP literal with an explicit port (any port, RFC
// 8252), a path, and no fragment.
std::optional<std::string> redirect_path_of(std::string_view uri) {
  constexpr std::string_view PREFIX = "http://127.0.0.1:";
  if (!uri.starts_with(PREFIX)) return std::nullopt;
  uri.remove_prefix(PREFIX.size());
  const auto slash = uri.find('/');
  // A slash at index 0 means no port, and one past index 5 means more than five digits; for
  // "8080/cb?x=1" the slash is at 4.
  if (slash == std::string_view::npos || slash == 0 || slash > 5) return std::nullopt;
  unsigned port = 0;
  const auto digits = uri.substr(0, slash);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  const auto rest = uri.substr(slash);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, rest.find('?')));
}

std::string page(std::string_view title, std::string_view content) {
  std::string html =
      "<!doctype html><html lang=\"pl\"><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>";
  html += html_escape(title);
  html +=
      " – Kronvik</title><style>"
      "body{margin:0;min-height:100vh;display:grid;place-items:center;"
      "font-family:system-ui,sans-serif;background:#f1f5f9;color:#1e293b}"
      "main{max-width:460px;margin:16px;padding:28px;border-radius:12px;background:#fff;"
      "box-shadow:0 1px 3px rgba(0,0,0,.08)}h1{font-size:20px;margin:0 0 12px}"
      "p{color:#475569;line-height:1.5}label{display:block;padding:6px 0}"
      "small{color:#64748b}.actions{display:flex;gap:12px;margin-top:16px}"
      "button{flex:1;padding:10px;border-radius:8px;border:1px solid #cbd5e1;font-size:15px}"
      "button.primary{background:#2a3b8b;color:#fff;border-color:#2a3b8b}"
      "</style><main><h1>";
  html += html_escape(title);
  html += "</h1>";
  // content is inserted unescaped, so callers build it from escaped pieces, as error_page and
  // authorize do.
  html += content;
  html += "</main>";
  return html;
}

Reply error_page(int status, std::string_view title, std::string_view message) {
  return Reply::html(status, page(title, "<p>" + html_escape(message) + "</p>"));
}

}  // namespace

OAuth::OAuth(OAuthSettings settings, const ServerClock& clock, Secrets& secrets,
             const Attendance& directory)
    : settings_(std::move(settings)), clock_(clock), secrets_(secrets), directory_(directory) {}

bool OAuth::known_client(std::string_view client_id) const {
  return std::ranges::find(settings_.client_ids, client_id) != settings_.client_ids.end();
}

void OAuth::set_outcome(AuthorizeOutcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
}

std::expected<OAuth::Pending, Reply> OAuth::check_authorize(const HttpRequest& request) const {
  const Pairs& q = request.query;
  // Without a trusted client and redirect URI there is nowhere safe to send an error to.
  const auto client_id = find_pair(q, "client_id");
  // Demanding exactly one client_id rejects both absent and repeated values, and short-circuiting
  // means client_id is dereferenced only once it exists.
  if (count_pair(q, "client_id") != 1 || !known_client(*client_id)) {
    return std::unexpected(
        error_page(400, "Nieznana aplikacja", "Ta aplikacja nie jest zarejestrowana w Kronvik."));
  }
  const auto redirect_uri = find_pair(q, "redirect_uri");
  const auto path = redirect_uri ? redirect_path_of(*redirect_uri) : std::nullopt;
  const auto& paths = settings_.redirect_paths;
  // An empty redirect_paths list accepts any loopback path.
  if (count_pair(q, "redirect_uri") != 1 || !path ||
      (!paths.empty() && std::ranges::find(paths, *path) == paths.end())) {
    return std::unexpected(error_page(400, "Nieprawidłowy adres powrotu",
                                      "Adres powrotu aplikacji jest nieprawidłowy."));
  }
  const auto state = find_pair(q, "state");
  // From here the redirect URI has passed its checks, so errors go back to the client as a
  // redirect carrying error and, when present, state.
  auto refuse = [&](std::string_view error, std::string_view description) {
    Pairs pairs{{"error", std::string(error)}, {"error_description", std::string(description)}};
    if (state) pairs.emplace_back("state", *state);
    return std::unexpected(Reply::redirect(with_query(*redirect_uri, pairs)));
  };
  for (const char* name :
       {"response_type", "scope", "state", "code_challenge", "code_challenge_method"}) {
    if (count_pair(q, name) > 1) return refuse("invalid_request", "Powtórzony parametr.");
  }
  if (find_pair(q, "response_type") != "code") {
    return refuse("unsupported_response_type", "Obsługiwany jest tylko response_type=code.");
  }
  if (!state || state->empty()) return refuse("invalid_request", "Brak parametru state.");
  if (find_pair(q, "code_challenge_method") != "S256") {
    return refuse("invalid_request", "Wymagane jest PKCE z metodą S256.");
  }
  const auto challenge = find_pair(q, "code_challenge");
  if (!challenge || challenge->size() != 43 || !all_of_chars(*challenge, "-_")) {
    return refuse("invalid_request", "Nieprawidłowy code_challenge.");
  }
  const auto scope = find_pair(q, "scope");
  bool scope_ok = scope && !scope->empty();
  // For "a b", the first pass takes "a" and sets pos to 2; the second takes "b" and sets pos to 4,
  // which ends the loop. A trailing space, as in "a ", yields an empty item that must itself be in
  // scopes.
  for (std::size_t pos = 0; scope_ok && pos <= scope->size();) {
    const auto next = std::min(scope->find(' ', pos), scope->size());
    const auto item = scope->substr(pos, next - pos);
    scope_ok = std::ranges::find(settings_.scopes, item) != settings_.scopes.end();
    pos = next + 1;
  }
  if (!scope_ok) return refuse("invalid_scope", "Nieznany zakres dostępu.");
  return Pending{*client_id, *redirect_uri, *state, *challenge, clock_.now() + PENDING_LIFETIME};
}

Reply OAuth::approve(const Pending& pending, const EmployeeKey& employee,
                     const AuthorizeOutcome& outcome) {
  // The outcome may replace the state and, below, the tenant_id sent back with the code.
  const std::string state = outcome.state_override.value_or(pending.state);
  if (outcome.error) {
    Pairs pairs{{"error", *outcome.error}};
    if (outcome.error_description)
      pairs.emplace_back("error_description", *outcome.error_description);
    pairs.emplace_back("state", state);
    return Reply::redirect(with_query(pending.redirect_uri, pairs));
  }
  std::string code = random_token(32);
  // Registering the code with Secrets lets the journal show it as "***:authorization_code#n".
  secrets_.issue("authorization_code", code);
  // The code starts unused and with no grant; code_grant fills in the grant on a successful
  // exchange.
  codes_.emplace(code, Code{pending.client_id, pending.redirect_uri, pending.challenge, employee,
                            clock_.now() + settings_.code_lifetime, false, std::nullopt});
  return Reply::redirect(with_query(
      pending.redirect_uri, {{"code", code},
                             {"state", state},
                             {"tenant_id", outcome.tenant_override.value_or(employee.tenant_id)}}));
}

Reply OAuth::authorize(const HttpRequest& request, bool approve_at_once) {
  auto pending = check_authorize(request);
  if (!pending) return pending.error();
  // The state joins the received list, which write_leak_record hashes alongside issued secrets.
  secrets_.receive("state", pending->state);
  // The lock is held through approve, which writes codes_.
  std::lock_guard lock(mutex_);
  if (approve_at_once) {
    EmployeeKey employee;
    if (outcome_.employee) {
      employee = *outcome_.employee;
    } else if (const auto all = directory_.configs(); !all.empty()) {
      employee = {all.front().tenant_id, all.front().id};
    }
    return approve(*pending, employee, outcome_);
  }
  // Expired logins are pruned each time a new one is stored.
  std::erase_if(pending_, [&](const auto& item) { return item.second.expires < clock_.now(); });
  const std::string id = random_token(16);
  pending_.emplace(id, *pending);

  std::string form =
      "<p>Aplikacja <b>Kronvik dla Windows</b> prosi o dostęp do rejestracji Twojego czasu "
      "pracy.</p><form method=\"post\" action=\"/ext-oauth/authorize\">"
      "<input type=\"hidden\" name=\"request\" value=\"" +
      html_escape(id) + "\"><fieldset><legend>Zaloguj jako</legend>";
  // The first radio button is pre-checked, so the form submits an employee whenever the directory
  // has entries.
  bool first = true;
  for (const auto& e : directory_.configs()) {
    const std::string value = e.tenant_id + "/" + std::to_string(e.id);
    form += "<label><input type=\"radio\" name=\"employee\" value=\"" + html_escape(value) + "\"" +
            (first ? " checked" : "") + "> " + html_escape(e.firstname) + " " +
            html_escape(e.lastname) + " <small>(" + html_escape(e.tenant_id) + ")</small></label>";
    first = false;
  }
  form +=
      "</fieldset><div class=\"actions\">"
      "<button class=\"primary\" name=\"decision\" value=\"approve\">Zezwól</button>"
      "<button name=\"decision\" value=\"deny\">Odmów</button></div></form>";
  return Reply::html(200, page("Logowanie do Kronvik", form));
}

Reply OAuth::decide(const HttpRequest& request) {
  const auto id = find_pair(request.form, "request");
  std::lock_guard lock(mutex_);
  const auto it = id ? pending_.find(*id) : pending_.end();
  if (it == pending_.end() || it->second.expires < clock_.now()) {
    return error_page(400, "Logowanie wygasło",
                      "Wróć do aplikacji Kronvik i rozpocznij logowanie ponownie.");
  }
  const Pending pending = it->second;
  // The entry is erased before the decision is read, so each pending login can be decided once,
  // whether approved or denied.
  pending_.erase(it);
  if (find_pair(request.form, "decision") != "approve") {
    return Reply::redirect(
        with_query(pending.redirect_uri, {{"error", "access_denied"},
                                          {"error_description", "Odmówiono dostępu."},
                                          {"state", pending.state}}));
  }
  const std::string chosen = find_pair(request.form, "employee").value_or("");
  // The value has the form "tenant/id". rfind splits at the last slash, so a tenant id may itself
  // contain slashes.
  const auto slash = chosen.rfind('/');
  EmployeeKey key;
  if (slash != std::string::npos) {
    key.tenant_id = chosen.substr(0, slash);
    const std::string_view digits = std::string_view(chosen).substr(slash + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), key.employee_id);
  }
  if (!directory_.config(key)) {
    return error_page(400, "Nieznany pracownik", "Wybierz pracownika z listy.");
  }
  return approve(pending, key, AuthorizeOutcome{});
}

// Called with mutex_ already held, from code_grant and refresh_grant; grant must be a valid index
// into grants_.
Reply OAuth::token_answer(std::size_t grant, bool with_refresh) {
  const Grant& g = grants_[grant];
  const auto now = clock_.now();
  const auto expires = now + settings_.access_token_lifetime;
  // Shaped like a JSON Web Token, as real servers hand out, so that the client's log masking
  // meets what it will meet in the field; the signature is random.
  Json claims;
  claims["sub"] = std::to_string(g.employee.employee_id);
  claims["tid"] = g.employee.tenant_id;
  claims["exp"] =
      std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  claims["jti"] = random_token(9);
  // The token has the form header.payload.signature, each part base64url-encoded, with exp in
  // seconds since the epoch.
  const std::string access = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                             base64url(dump(claims)) + "." + random_token(32);
  secrets_.issue("access_token", access);
  access_.emplace(access, Token{grant, expires, false, false});

  const auto config = directory_.config(g.employee);
  Json record;
  record["access_token"] = access;
  record["token_type"] = "Bearer";
  record["expires_in"] = settings_.access_token_lifetime.count();
  // Without rotation, refresh_grant passes false here, so no new refresh token is sent and the
  // client keeps using its current one.
  if (with_refresh) {
    std::string refresh = random_token(32);
    secrets_.issue("refresh_token", refresh);
    refresh_.emplace(refresh, Token{grant, now + settings_.refresh_token_lifetime, false, false});
    record["refresh_token"] = refresh;
  }
  record["employee_id"] = g.employee.employee_id;
  record["firstname"] = config ? Json(config->firstname) : Json();
  record["lastname"] = config ? Json(config->lastname) : Json();
  Reply reply = Reply::record_of(RecordKind::token, std::move(record));
  reply.headers = {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}};
  return reply;
}

// Only the grant is marked. Its tokens are then refused because refresh_grant and check_bearer
// both check the grant's revoked flag.
void OAuth::revoke_grant(std::size_t grant) { grants_[grant].revoked = true; }

Reply OAuth::code_grant(const HttpRequest& request, const std::string& client_id,
                        const std::string& tenant) {
  const auto code = find_pair(request.form, "code");
  const auto redirect_uri = find_pair(request.form, "redirect_uri");
  const auto verifier = find_pair(request.form, "code_verifier");
  // The verifier is recorded before any check, so even a rejected one ends up in the leak record.
  if (verifier) secrets_.receive("code_verifier", *verifier);
  if (!code || !redirect_uri || !verifier) {
    return Reply::oauth_error(400, "invalid_request",
                              "Wymagane są code, redirect_uri i code_verifier.");
  }
  std::lock_guard lock(mutex_);
  const auto it = codes_.find(*code);
  if (it == codes_.end()) return Reply::oauth_error(400, "invalid_grant", "Nieznany kod.");
  Code& c = it->second;
  if (c.used) {
    // A code presented twice may have been stolen: what it bought is withdrawn (RFC 6749 4.1.2).
    if (c.grant) revoke_grant(*c.grant);
    return Reply::oauth_error(400, "invalid_grant", "Kod został już użyty.");
  }
  // Because used is set before the remaining checks, a failed exchange also spends the code, and
  // presenting it again revokes nothing because no grant was made.
  c.used = true;  // single use, whether this exchange succeeds or not
  if (c.expires <= clock_.now()) return Reply::oauth_error(400, "invalid_grant", "Kod wygasł.");
  if (c.client_id != client_id) {
    return Reply::oauth_error(400, "invalid_grant", "Kod wydano innej aplikacji.");
  }
  if (c.redirect_uri != *redirect_uri) {
    return Reply::oauth_error(400, "invalid_grant", "redirect_uri nie zgadza się z logowaniem.");
  }
  if (!valid_verifier(*verifier) || sha256_base64url(*verifier) != c.challenge) {
    return Reply::oauth_error(400, "invalid_grant", "Nieprawidłowy code_verifier.");
  }
  if (c.employee.tenant_id != tenant) {
    return Reply::oauth_error(400, "invalid_grant", "Kod nie należy do tej firmy.");
  }
  // grants_ is only appended to, so the index stored in the code and in every token stays valid.
  grants_.push_back(Grant{c.employee, client_id, false});
  c.grant = grants_.size() - 1;
  return token_answer(*c.grant, true);
}

Reply OAuth::refresh_grant(const HttpRequest& request, const std::string& client_id,
                           const std::string& tenant) {
  const auto refresh = find_pair(request.form, "refresh_token");
  if (!refresh || refresh->empty()) {
    return Reply::oauth_error(400, "invalid_request", "Brak refresh_token.");
  }
  std::lock_guard lock(mutex_);
  const auto it = refresh_.find(*refresh);
  if (it == refresh_.end()) {
    return Reply::oauth_error(400, "invalid_grant", "Nieznany token odświeżania.");
  }
  Token& t = it->second;
  Grant& g = grants_[t.grant];
  // rotated is checked before revoked and expired, so a replaced token presented again revokes the
  // grant even if the token has since expired.
  if (t.rotated) {
    // A replaced refresh token came back: one of the two holders is not the client (RFC 9700).
    revoke_grant(t.grant);
    return Reply::oauth_error(400, "invalid_grant", "Token odświeżania został już wymieniony.");
  }
  if (t.revoked || g.revoked) {
    return Reply::oauth_error(400, "invalid_grant", "Token odświeżania został unieważniony.");
  }
  if (t.expires <= clock_.now()) {
    return Reply::oauth_error(400, "invalid_grant", "Token odświeżania wygasł.");
  }
  if (g.client_id != client_id || g.employee.tenant_id != tenant) {
    return Reply::oauth_error(400, "invalid_grant", "Token wydano innej aplikacji lub firmie.");
  }
  // With rotation on, the presented token is marked as replaced before its successor is issued.
  if (settings_.rotate_refresh_tokens) t.rotated = true;
  return token_answer(t.grant, settings_.rotate_refresh_tokens);
}

Reply OAuth::token(const HttpRequest& request) {
  // A prefix match accepts parameters such as "; charset=utf-8".
  if (!request.header("Content-Type")
           .value_or("")
           .starts_with("application/x-www-form-urlencoded") ||
      request.form_malformed) {
    return Reply::oauth_error(400, "invalid_request",
                              "Oczekiwano application/x-www-form-urlencoded.");
  }
  // Any repeated form key rejects the whole request, not only the keys used below.
  for (const auto& [key, value] : request.form) {
    if (count_pair(request.form, key) > 1) {
      return Reply::oauth_error(400, "invalid_request", "Powtórzony parametr " + key + ".");
    }
  }
  const auto client_id = find_pair(request.form, "client_id");
  if (!client_id || !known_client(*client_id)) {
    return Reply::oauth_error(401, "invalid_client", "Nieznana aplikacja.");
  }
  // tenant_id is read from the query string, not from the form.
  const auto tenant = find_pair(request.query, "tenant_id");
  if (!tenant || tenant->empty()) {
    return Reply::oauth_error(400, "missing_tenant", "Brak parametru tenant_id.");
  }
  if (!directory_.tenant_exists(*tenant)) {
    return Reply::oauth_error(400, "invalid_tenant", "Nieznana firma.");
  }
  const auto grant_type = find_pair(request.form, "grant_type");
  if (grant_type == "authorization_code") return code_grant(request, *client_id, *tenant);
  if (grant_type == "refresh_token") return refresh_grant(request, *client_id, *tenant);
  // Comparing an empty optional with a string yields false, so a missing grant_type passes both
  // checks above and lands here.
  if (!grant_type) return Reply::oauth_error(400, "invalid_request", "Brak grant_type.");
  return Reply::oauth_error(400, "unsupported_grant_type", "Nieobsługiwany grant_type.");
}

Reply OAuth::revoke(const HttpRequest& request) {
  if (!request.header("Content-Type")
           .value_or("")
           .starts_with("application/x-www-form-urlencoded") ||
      request.form_malformed) {
    return Reply::oauth_error(400, "invalid_request",
                              "Oczekiwano application/x-www-form-urlencoded.");
  }
  const auto client_id = find_pair(request.form, "client_id");
  if (!client_id || !known_client(*client_id)) {
    return Reply::oauth_error(401, "invalid_client", "Nieznana aplikacja.");
  }
  const auto token = find_pair(request.form, "token");
  if (!token || token->empty() || count_pair(request.form, "token") != 1) {
    return Reply::oauth_error(400, "invalid_request", "Brak parametru token.");
  }
  const auto tenant = find_pair(request.query, "tenant_id");
  if (!tenant || tenant->empty()) {
    return Reply::oauth_error(400, "missing_tenant", "Brak parametru tenant_id.");
  }
  // Unknown and foreign tokens are answered 200 alike (RFC 7009 2.2): the answer tells nothing.
  std::lock_guard lock(mutex_);
  auto owned = [&](const Token& t) {
    const Grant& g = grants_[t.grant];
    return g.client_id == *client_id && g.employee.tenant_id == *tenant;
  };
  // Refresh tokens are looked up first. A token that exists but fails owned gets no change and
  // still receives the 200 below.
  if (const auto it = refresh_.find(*token); it != refresh_.end() && owned(it->second)) {
    it->second.revoked = true;
    // Revoking the grant also refuses every access token issued under it.
    revoke_grant(it->second.grant);  // and every access token it bought
  } else if (const auto at = access_.find(*token); at != access_.end() && owned(at->second)) {
    at->second.revoked = true;
  }
  Reply reply;
  reply.status = 200;
  reply.headers = {{"Cache-Control", "no-store"}};
  return reply;
}

std::expected<EmployeeKey, BearerRefusal> OAuth::check_bearer(const HttpRequest& request) {
  const auto header = request.header("Authorization");
  if (!header) return std::unexpected(BearerRefusal::missing);
  const auto blank = header->find(' ');
  if (blank == std::string::npos || !iequals(header->substr(0, blank), "Bearer")) {
    return std::unexpected(BearerRefusal::invalid);
  }
  // Searching from the blank skips extra spaces: "Bearer  abc" yields "abc", while "Bearer "
  // followed by nothing is invalid.
  const auto begin = header->find_first_not_of(' ', blank);
  if (begin == std::string::npos) return std::unexpected(BearerRefusal::invalid);
  const std::string token = header->substr(begin);
  std::lock_guard lock(mutex_);
  const auto it = access_.find(token);
  // A token is refused when it is unknown, revoked itself, under a revoked grant, or expired at
  // the current server time.
  if (it == access_.end() || it->second.revoked || grants_[it->second.grant].revoked ||
      it->second.expires <= clock_.now()) {
    return std::unexpected(BearerRefusal::invalid);
  }
  return grants_[it->second.grant].employee;
}

}  // namespace kronvik::dev
