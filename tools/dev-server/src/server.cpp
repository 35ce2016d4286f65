// The HTTPS server: routing, bearer and tenant checks, faults, the journal and the control
// endpoint under /_dev/.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <tuple>

#include "internal.hpp"

namespace kronvik::dev {
namespace {

// Only requests whose path starts with this prefix reach control(), and only from a loopback peer;
// they are never journaled and no fault applies to them.
constexpr std::string_view CONTROL_PREFIX = "/_dev/";

// One row of the routing table: serve() treats a path as known when any row has it, and picks the
// row whose method also matches.
struct Route {
  std::string_view path;
  std::string_view method;
  Endpoint endpoint;
};
// Every public endpoint the server answers. A listed path with another method gets 405, and any
// path not listed gets 404; the authorize path appears twice because GET and POST lead to
// different OAuth calls in process().
constexpr Route ROUTES[] = {
    {"/ext-oauth/authorize", "GET", Endpoint::authorize},
    {"/ext-oauth/authorize", "POST", Endpoint::authorize},  // the approval page's form
    {"/ext-oauth/token", "POST", Endpoint::token},
    {"/ext-oauth/revoke", "POST", Endpoint::revoke},
    {"/api/ext/clockin/status", "GET", Endpoint::status},
    {"/api/ext/clockin/start", "POST", Endpoint::start},
    {"/api/ext/clockin/stop", "POST", Endpoint::stop},
    {"/api/ext/clockin/break-start", "POST", Endpoint::break_start},
    {"/api/ext/clockin/break-stop", "POST", Endpoint::break_stop},
};

bool loopback_address(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address == "::ffff:127.0.0.1";
}

// True for a body-carrying method that names neither a length nor chunked transfer. The
// pre-routing handler tests it so that such a request is answered instead of waiting on a body
// read, and answer() turns it into 411.
bool lacks_length(const httplib::Request& req) {
  return (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
         !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

// Returns the port in host byte order for IPv4 or IPv6, and -1 for any other family, so such
// sockets never match a request's ports.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Closes the connection that `req` came on without a word: the library hands a handler no
// socket, so it is found by its pair of ports among the process's descriptors.
void close_connection(const httplib::Request& req) {
  // An unreadable descriptor directory leaves the loop empty, and nothing is closed.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    // Entry names in /proc/self/fd are the descriptor numbers.
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    // Descriptors that are not connected sockets, such as files, pipes or the listening socket,
    // fail one of these calls and are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    // The first socket whose local and peer ports both equal the request's is shut down in both
    // directions; shutdown rather than close leaves the descriptor itself to the library, which
    // still owns it.
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// Copies the library's request into the server's own HttpRequest, splitting the target at the
// first '?': "/api/ext/clockin/status?tenant_id=t1" gives that path and the query tenant_id=t1.
HttpRequest convert(const httplib::Request& req) {
  HttpRequest request;
  request.method = req.method;
  const std::string_view target = req.target;
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    // A query that parse_form rejects becomes an empty list, so the handlers then see its
    // parameters as absent.
    request.query = parse_form(target.substr(question + 1)).value_or(Pairs{});
  }
  for (const auto& [name, value] : req.headers) {
    // The library files the peer's and its own address among the headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    request.headers.emplace_back(name, value);
  }
  // A Content-Length that stoull cannot read is ignored, leaving content_length at its default
  // instead of failing the request.
  if (const auto length = request.header("Content-Length")) {
    try {
      request.content_length = std::stoull(*length);
    } catch (const std::exception&) {
    }
  }
  request.body = req.body;
  // Only a urlencoded body is parsed into form pairs; any other type leaves form empty and
  // form_malformed false, which attendance_call() turns into 415 for a non-empty POST body.
  if (request.header("Content-Type")
          .value_or("")
          .starts_with("application/x-www-form-urlencoded")) {
    auto form = parse_form(req.body);
    request.form_malformed = !form;
    request.form = form.value_or(Pairs{});
  }
  request.remote_addr = req.remote_addr;
  request.remote_port = req.remote_port;
  return request;
}

}  // namespace

// Holds all state of one running server: the options, the clock shared by attendance and OAuth,
// the issued secrets the journal also takes, the fault table, and the TLS server with its
// listening thread. Members are built in declaration order, so clock and secrets exist before
// attendance and oauth receive them.
struct DevServer::Impl {
  explicit Impl(DevServerOptions opts)
      : options(std::move(opts)),
        attendance(clock, options.employees, options.tenants_without_attendance),
        oauth(OAuthSettings{options.client_ids, options.scopes, options.redirect_paths,
                            options.access_token_lifetime, options.refresh_token_lifetime,
                            options.code_lifetime, options.rotate_refresh_tokens},
              clock, secrets, attendance),
        auto_approve(options.auto_approve) {}

  DevServerOptions options;
  ServerClock clock;
  Secrets secrets;
  Journal journal{secrets};
  FaultTable faults;
  Attendance attendance;
  OAuth oauth;
  // Atomic because control requests on worker threads and set_auto_approve() on the owner's thread
  // change it while GET authorize reads it.
  std::atomic<bool> auto_approve;

  std::unique_ptr<httplib::SSLServer> http;
  std::thread thread;
  std::uint16_t port = 0;
  std::filesystem::path ca_file;
  bool owns_ca_file = false;
  TlsMaterial tls;

  // stop_mutex guards stopping, stopped, held and releases; stop_cv wakes delayed and held
  // requests on stop or release, and wakes wait_for_held() when a request starts holding.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  bool stopped = false;
  std::size_t held = 0;        // requests waiting on a held fault
  std::uint64_t releases = 0;  // release_held() calls so far

  // Waits out a fault's delay; false when the server stops meanwhile.
  bool wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(stop_mutex);
    // wait_for returns the predicate's value, so it is true only when stopping was set before the
    // delay ran out; negated, a delay that runs its full length gives true.
    return !stop_cv.wait_for(lock, delay, [&] { return stopping; });
  }

  // Waits for the next release_held(); false when the server stops meanwhile.
  bool hold() {
    std::unique_lock lock(stop_mutex);
    // Each holder remembers the release count on entry and waits for it to change, so one
    // release_held() wakes every request held at that moment while a later arrival waits for the
    // next. Example: two requests hold at releases 3; one release makes it 4 and both go on.
    const std::uint64_t release = releases;
    ++held;
    // Lets wait_for_held() see the raised count.
    stop_cv.notify_all();
    stop_cv.wait(lock, [&] { return stopping || releases != release; });
    --held;
    return !stopping;
  }

  void serve(const httplib::Request& req, httplib::Response& res);
  Reply answer(const httplib::Request& req, const HttpRequest& request, Endpoint endpoint,
               std::optional<Fault>& fault);
  Reply process(Endpoint endpoint, const HttpRequest& request);
  Reply attendance_call(Endpoint endpoint, const HttpRequest& request);
  Reply control(const HttpRequest& request);
};

// Checks run in a fixed order and return at the first failure: bearer token (401), tenant_id
// present and non-empty (400), given once (400), equal to the token's tenant (403), form well
// formed (400), then a POST body that yielded no form pairs (415). Only a request passing all of
// them reaches attendance.handle().
Reply DevServer::Impl::attendance_call(Endpoint endpoint, const HttpRequest& request) {
  const auto employee = oauth.check_bearer(request);
  if (!employee) {
    Reply reply = Reply::api_error(401, "UNAUTHORIZED", "Brak ważnego tokenu dostępu.");
    // A request without a token gets only the realm; any other refusal adds error="invalid_token".
    reply.headers = {
        {"WWW-Authenticate", employee.error() == BearerRefusal::missing
                                 ? "Bearer realm=\"kronvik\""
                                 : "Bearer realm=\"kronvik\", error=\"invalid_token\""}};
    return reply;
  }
  const auto tenant = find_pair(request.query, "tenant_id");
  if (!tenant || tenant->empty()) {
    return Reply::api_error(400, "missing_tenant", "Brak parametru tenant_id.");
  }
  if (count_pair(request.query, "tenant_id") != 1) {
    return Reply::api_error(400, "INVALID_REQUEST", "Powtórzony parametr tenant_id.");
  }
  if (*tenant != employee->tenant_id) {
    return Reply::api_error(403, "invalid_tenant", "Token nie należy do tej firmy.");
  }
  if (request.form_malformed) {
    return Reply::api_error(400, "INVALID_REQUEST", "Nieprawidłowe dane formularza.");
  }
  // A JSON body sent as application/json has a non-empty body but no form pairs, so it is refused
  // here.
  if (request.method == "POST" && !request.body.empty() && request.form.empty()) {
    return Reply::api_error(415, "UNSUPPORTED_MEDIA_TYPE",
                            "Oczekiwano application/x-www-form-urlencoded.");
  }
  return attendance.handle(endpoint, *employee, request);
}

// Sends OAuth endpoints to the OAuth object and every clock-in endpoint through attendance_call();
// GET authorize receives the current auto_approve value, and the approval form's POST goes to
// decide().
Reply DevServer::Impl::process(Endpoint endpoint, const HttpRequest& request) {
  switch (endpoint) {
    case Endpoint::authorize:
      return request.method == "GET" ? oauth.authorize(request, auto_approve.load())
                                     : oauth.decide(request);
    case Endpoint::token:
      return oauth.token(request);
    case Endpoint::revoke:
      return oauth.revoke(request);
    default:
      return attendance_call(endpoint, request);
  }
}

// Produces the reply for a routed request: the length check, then taking any fault for the
// endpoint, waiting out its delay or hold, and either returning the fault's canned body or
// processing normally and letting the fault reshape the result. The taken fault is handed back
// through `fault` so serve() can apply its transport effects.
Reply DevServer::Impl::answer(const httplib::Request& req, const HttpRequest& request,
                              Endpoint endpoint, std::optional<Fault>& fault) {
  if (lacks_length(req)) {
    // Like the production front end: a POST must say how long its body is, even when empty.
    return Reply::api_error(411, "LENGTH_REQUIRED", "Brak nagłówka Content-Length.");
  }
  // Token requests look up faults by grant kind: grant_type=refresh_token gives the list
  // {token_refresh, token}, authorization_code gives {token_authorization_code, token}, and a
  // missing or other grant gives {token, token}.
  if (endpoint == Endpoint::token) {
    const auto grant = find_pair(request.form, "grant_type");
    fault = faults.take({grant == "authorization_code" ? Endpoint::token_authorization_code
                         : grant == "refresh_token"    ? Endpoint::token_refresh
                                                       : Endpoint::token,
                         Endpoint::token});
  } else {
    fault = faults.take({endpoint});
  }
  Reply reply;
  // The delay is waited first and the hold after it; if the server starts stopping during either,
  // the request is answered 503 without being processed, and a delay cut short skips the hold.
  if (fault && ((fault->delay.count() > 0 && !wait(fault->delay)) || (fault->hold && !hold()))) {
    return Reply::api_error(503, "SHUTTING_DOWN", "Serwer kończy pracę.");
  }
  // With a canned body the real handler never runs, so no code, token or attendance state changes.
  if (fault && fault->body) {
    apply_fault(*fault, reply);  // canned: stands in for the server
    return reply;
  }
  reply = process(endpoint, request);
  // When a fault was taken, apply_fault shapes the processed reply; without one the body goes
  // through finish_body instead.
  if (fault) {
    apply_fault(*fault, reply);
  } else {
    finish_body(reply, false, false);
  }
  return reply;
}

// Entry point for every request, from both the pre-routing handler and the method handlers.
// Control paths go to control(), or get 403 from a non-loopback peer; other paths are routed,
// answered, journaled and written out, with the fault deciding whether the body is sent whole,
// cut, padded, followed by a close, or not sent at all.
void DevServer::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  HttpRequest request = convert(req);
  Reply reply;
  std::optional<Endpoint> endpoint;
  std::optional<Fault> fault;

  if (request.path.starts_with(CONTROL_PREFIX)) {
    reply = loopback_address(request.remote_addr)
                ? control(request)
                : Reply::json(403, Json{{"error", "control endpoint is loopback only"}});
  } else {
    const Route* route = nullptr;
    bool path_known = false;
    // Scans every row instead of stopping at the first path match, because the authorize path has
    // two rows and only the method picks between them.
    for (const Route& r : ROUTES) {
      if (r.path != request.path) continue;
      path_known = true;
      if (r.method == request.method) route = &r;
    }
    if (!route) {
      reply = path_known ? Reply::api_error(405, "METHOD_NOT_ALLOWED", "Niedozwolona metoda.")
                         : Reply::api_error(404, "NOT_FOUND", "Nie znaleziono.");
    } else {
      endpoint = route->endpoint;
      reply = answer(req, request, *endpoint, fault);
    }
    const bool close = fault && fault->close_without_answer;
    // A connection closed without an answer is journaled with status 0; unknown paths and wrong
    // methods are journaled with no endpoint.
    journal.record(request, endpoint, close ? 0 : reply.status);
    if (close) {
      close_connection(req);
      return;  // what the library then writes goes nowhere
    }
  }

  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // Announces the whole length, at least 2, but writes only the first half and then fails, so the
  // client sees a body cut short. Example: a 10-byte body announces 10 and sends 5; an empty body
  // announces 2 and sends none.
  if (fault && fault->drop_mid_body) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t size = std::max<std::size_t>(body->size(), 2);
    res.set_content_provider(size, reply.content_type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;  // ends the connection short of the announced length
                             });
  } else if (fault && fault->padded_body_bytes > reply.body.size()) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_content_provider(
        fault->padded_body_bytes, reply.content_type,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          static const std::string blanks(64 * 1024, ' ');
          if (offset < body->size())
            return sink.write(body->data() + offset, body->size() - offset);
          return sink.write(blanks.data(), std::min(length, blanks.size()));
        });
  } else if (fault && fault->close_after_answer) {
    auto body = std::make_shared<std::string>(std::move(reply.body));
    res.set_content_provider(body->size(), reply.content_type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, body->size() - offset);
                               return false;  // all of it is out: the library closes the connection
                             });
  } else if (!reply.content_type.empty()) {
    res.set_content(reply.body, reply.content_type);
  } else {
    res.body = std::move(reply.body);
  }
}

// Handles the loopback-only test API; `path` is what follows "/_dev/", e.g. "faults/token" or
// "time/advance". Any exception from JSON parsing, a missing key, a wrong type or an unreadable
// number becomes 400 with its message, and an unmatched path or method falls through to 404.
Reply DevServer::Impl::control(const HttpRequest& request) {
  const std::string_view path = std::string_view(request.path).substr(CONTROL_PREFIX.size());
  const std::string& method = request.method;
  auto ok = [] { return Reply::json(200, Json{{"ok", true}}); };
  // An empty body reads as {}, so requests whose fields are all optional may send nothing; a key
  // that .at() requires then throws and gives 400.
  auto body_json = [&] {
    return request.body.empty() ? Json::object() : Json::parse(request.body);
  };
  try {
    if (path == "journal" && method == "GET") {
      Json list = Json::array();
      for (const auto& entry : journal.entries()) list.push_back(journal_to_json(entry));
      return Reply::json(200, list);
    }
    if (path == "journal" && method == "DELETE") {
      journal.clear();
      return ok();
    }
    // Lists every issued secret together with its value.
    if (path == "secrets" && method == "GET") {
      Json list = Json::array();
      for (const auto& s : secrets.all()) {
        list.push_back(Json{{"kind", s.kind}, {"label", s.label}, {"value", s.value}});
      }
      return Reply::json(200, list);
    }
    if (path == "faults" && method == "DELETE") {
      faults.clear_all();
      return ok();
    }
    // "faults/" is 7 characters, so "faults/token" names Endpoint::token; a known endpoint with a
    // method other than DELETE, PUT or POST falls through to 404.
    if (path.starts_with("faults/")) {
      const auto endpoint = endpoint_from_string(path.substr(7));
      if (!endpoint) return Reply::json(404, Json{{"error", "unknown endpoint"}});
      if (method == "DELETE") {
        faults.clear(*endpoint);
        return ok();
      }
      if (method == "PUT" || method == "POST") {
        faults.set(*endpoint, fault_from_json(body_json()));
        return ok();
      }
    }
    if (path == "employees" && method == "GET") {
      Json list = Json::array();
      for (const auto& s : attendance.snapshots()) {
        // Each snapshot carries its status as JSON text, parsed here so it nests as an object
        // rather than a string.
        Json item = Json::parse(s.status_json);
        list.push_back(Json{{"tenant_id", s.config.tenant_id},
                            {"employee_id", s.config.id},
                            {"firstname", s.config.firstname},
                            {"lastname", s.config.lastname},
                            {"multiple_clock_in", s.config.multiple_clock_in},
                            {"access", s.config.access},
                            {"state", item}});
      }
      return Reply::json(200, list);
    }
    if (path.starts_with("employees/") && method == "POST") {
      // The text after "employees/" is split at its last slash: "t1/42" gives tenant "t1" and
      // employee 42, and "a/b/42" gives tenant "a/b". A non-numeric id makes stoll throw, which
      // returns 400.
      const std::string_view rest = path.substr(10);
      const auto slash = rest.rfind('/');
      if (slash == std::string_view::npos) return Reply::json(404, Json{{"error", "no employee"}});
      const EmployeeKey key{std::string(rest.substr(0, slash)),
                            std::stoll(std::string(rest.substr(slash + 1)))};
      const Json change = body_json();
      // Each field keeps its current value unless the body names it; "blocked": null clears a
      // block, and an object must carry both code and message strings.
      const bool found = attendance.update(key, [&](EmployeeConfig& c) {
        c.auto_clockin_enabled = change.value("auto_clockin_enabled", c.auto_clockin_enabled);
        c.multiple_clock_in = change.value("multiple_clock_in", c.multiple_clock_in);
        c.access = change.value("access", c.access);
        if (change.contains("blocked")) {
          const Json& b = change["blocked"];
          c.blocked = b.is_null() ? std::nullopt
                                  : std::optional(ClockInBlock{b.at("code").get<std::string>(),
                                                               b.at("message").get<std::string>()});
        }
      });
      return found ? ok() : Reply::json(404, Json{{"error", "no employee"}});
    }
    if (path.starts_with("tenants/") && method == "POST") {
      // The tenant id is everything after "tenants/", slashes included.
      attendance.set_module_enabled(std::string(path.substr(8)),
                                    body_json().at("module_enabled").get<bool>());
      return ok();
    }
    if (path == "time/advance" && method == "POST") {
      // Returns the clock's time after the change, e.g. {"seconds": 3600} moves it an hour ahead.
      clock.advance(std::chrono::seconds(body_json().at("seconds").get<std::int64_t>()));
      return Reply::json(200, Json{{"now", iso8601(clock.now())}});
    }
    if (path == "time/freeze" && method == "POST") {
      const Json j = body_json();
      // "at" is seconds since the clock's epoch; without it freeze() gets no time point.
      std::optional<Clock::time_point> at;
      if (j.contains("at"))
        at = Clock::time_point(std::chrono::seconds(j["at"].get<std::int64_t>()));
      clock.freeze(at);
      return Reply::json(200, Json{{"now", iso8601(clock.now())}});
    }
    if (path == "authorize" && (method == "PUT" || method == "POST")) {
      // auto_approve changes only when given; the outcome is built fresh on every call, so fields
      // left out are at their defaults rather than kept from an earlier call.
      const Json j = body_json();
      if (j.contains("auto_approve")) auto_approve = j["auto_approve"].get<bool>();
      AuthorizeOutcome outcome;
      if (j.contains("employee")) {
        outcome.employee = EmployeeKey{j["employee"].at("tenant_id").get<std::string>(),
                                       j["employee"].at("employee_id").get<std::int64_t>()};
      }
      for (auto [name, field] : {std::pair{"error", &outcome.error},
                                 {"error_description", &outcome.error_description},
                                 {"tenant_override", &outcome.tenant_override},
                                 {"state_override", &outcome.state_override}}) {
        if (j.contains(name)) *field = j[name].get<std::string>();
      }
      oauth.set_outcome(std::move(outcome));
      return ok();
    }
  } catch (const std::exception& e) {
    return Reply::json(400, Json{{"error", e.what()}});
  }
  return Reply::json(404, Json{{"error", "unknown control request"}});
}

// ---- DevServer

DevServer::DevServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops and joins the server first so no handler runs against the Impl, then deletes the CA file
// only when start() created it in the temp directory.
DevServer::~DevServer() {
  stop();
  if (impl_->owns_ca_file) {
    std::error_code ignored;
    std::filesystem::remove(impl_->ca_file, ignored);
  }
}

// Refuses a non-loopback host, makes fresh TLS material, writes the CA certificate, sets up the
// TLS server and its handlers, binds, and returns once the accept loop on its own thread runs. Any
// failure returns a message and no server.
std::expected<std::unique_ptr<DevServer>, std::string> DevServer::start(DevServerOptions options) {
  const std::string host = options.host;
  // Accepts any text starting "127." or exactly "::1"; a name such as "localhost" is refused.
  if (!host.starts_with("127.") && host != "::1") {
    return std::unexpected("the server binds a loopback address only, not " + host);
  }
  auto tls = make_tls_material();
  if (!tls) return std::unexpected("certificates: " + tls.error());

  auto impl = std::make_unique<Impl>(std::move(options));
  impl->tls = *tls;
  impl->ca_file = impl->options.ca_file;
  if (impl->ca_file.empty()) {
    impl->ca_file =
        std::filesystem::temp_directory_path() / ("kronvik-dev-ca-" + random_token(6) + ".pem");
    impl->owns_ca_file = true;
  }
  // Written beside its place and renamed, so that a reader never sees half a file.
  const auto temporary = impl->ca_file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << tls->ca_pem;
    if (!out.flush()) return std::unexpected("cannot write " + temporary);
  }
  std::error_code error;
  std::filesystem::rename(temporary, impl->ca_file, error);
  if (error)
    return std::unexpected("cannot write " + impl->ca_file.string() + ": " + error.message());
  ::chmod(impl->ca_file.c_str(), 0644);

  impl->http = std::make_unique<httplib::SSLServer>(
      [&](SSL_CTX& context) { return configure_tls_context(context, *tls); });
  if (!impl->http->is_valid()) return std::unexpected("TLS context could not be set up");
  auto& http = *impl->http;
  // At most 32 requests run at once, and each request parked by a fault's delay or hold keeps one
  // of these threads busy.
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Bodies are limited to 1 MiB (1 << 20 = 1048576 bytes).
  http.set_payload_max_length(1 << 20);
  // Without it Nagle and delayed acknowledgements stall every small answer by ~40 ms.
  http.set_tcp_nodelay(true);
  // Short, so that stop() is not held up long by idle keep-alive connections.
  http.set_keep_alive_timeout(2);
  http.set_keep_alive_max_count(100);
  // Handlers keep a raw pointer; the Impl outlives them because stop(), run from the destructor,
  // joins the server thread first.
  Impl* raw = impl.get();
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->serve(req, res);
  };
  // The library would wait for a body that a POST without a length never sends; answer it first.
  http.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    if (!lacks_length(req)) return httplib::Server::HandlerResponse::Unhandled;
    raw->serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every method on every path reaches serve(), which does its own routing so that 404, 405 and
  // faults come out alike.
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  http.Options(".*", handler);

  // Port 0 lets the system pick a free port, which bind_to_any_port returns; a given port maps to
  // itself on success and to -1 on failure.
  const int port = impl->options.port == 0                       ? http.bind_to_any_port(host)
                   : http.bind_to_port(host, impl->options.port) ? impl->options.port
                                                                 : -1;
  if (port <= 0)
    return std::unexpected("cannot bind " + host + ":" + std::to_string(impl->options.port));
  impl->port = static_cast<std::uint16_t>(port);
  impl->thread = std::thread([raw] { raw->http->listen_after_bind(); });
  // stop() is only heard once the accept loop runs.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<DevServer>(new DevServer(std::move(impl)));
}

// Does its work once; later calls, including the destructor's, return at once. Setting stopping
// under the lock and notifying after it wakes every delayed or held request, which then answers
// 503, before the library stops and the thread is joined; write_leak_record then gets the secrets
// and port.
void DevServer::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    if (impl_->stopped) return;
    impl_->stopping = true;
    impl_->stopped = true;
  }
  impl_->stop_cv.notify_all();
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  write_leak_record(impl_->secrets, impl_->port);
}

std::uint16_t DevServer::port() const { return impl_->port; }

std::string DevServer::base_url() const {
  const std::string& host = impl_->options.host;
  return "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(impl_->port);
}

const std::filesystem::path& DevServer::ca_file() const { return impl_->ca_file; }

// Writes the chain, leaf then CA, with mode 0644 and the private key with 0600; the mode only
// applies to a file open() creates, so an existing file keeps its own. An open failure or short
// write returns an error naming that file, and the key is not written when the chain fails.
std::expected<void, std::string> DevServer::write_tls_identity(
    const std::filesystem::path& chain_file, const std::filesystem::path& key_file) const {
  for (const auto& [path, text, mode] : {std::tuple{chain_file, &impl_->tls.cert_pem, 0644},
                                         {key_file, &impl_->tls.key_pem, 0600}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected("cannot write " + path.string());
    const bool written =
        ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
    ::close(fd);
    if (!written) return std::unexpected("cannot write " + path.string());
  }
  return {};
}

void DevServer::set_fault(Endpoint endpoint, Fault fault) {
  impl_->faults.set(endpoint, std::move(fault));
}
void DevServer::clear_fault(Endpoint endpoint) { impl_->faults.clear(endpoint); }
void DevServer::clear_faults() { impl_->faults.clear_all(); }

// Waits until at least `count` requests sit in hold(): true once reached, false on timeout. It
// counts requests holding now, not ones already released.
bool DevServer::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->stop_mutex);
  return impl_->stop_cv.wait_for(lock, timeout, [&] { return impl_->held >= count; });
}

// Increments the release count under the lock and notifies after, so every request holding at that
// moment goes on, while one arriving later waits for the next release.
void DevServer::release_held() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    ++impl_->releases;
  }
  impl_->stop_cv.notify_all();
}

std::vector<JournalEntry> DevServer::journal() const { return impl_->journal.entries(); }
void DevServer::clear_journal() { impl_->journal.clear(); }
std::vector<IssuedSecret> DevServer::issued_secrets() const { return impl_->secrets.all(); }

std::optional<EmployeeSnapshot> DevServer::employee(const EmployeeKey& key) const {
  return impl_->attendance.snapshot(key);
}
std::vector<EmployeeSnapshot> DevServer::employees() const { return impl_->attendance.snapshots(); }
bool DevServer::update_employee(const EmployeeKey& key,
                                const std::function<void(EmployeeConfig&)>& change) {
  return impl_->attendance.update(key, change);
}
void DevServer::set_module_enabled(const std::string& tenant_id, bool enabled) {
  impl_->attendance.set_module_enabled(tenant_id, enabled);
}

void DevServer::set_auto_approve(bool on) { impl_->auto_approve = on; }
void DevServer::set_authorize_outcome(AuthorizeOutcome outcome) {
  impl_->oauth.set_outcome(std::move(outcome));
}

// Runs the authorize step without HTTP and with auto_approve forced on: the URL's query is parsed,
// the call is journaled like a real one, and a 302 yields its Location (empty if it has none)
// while any other status yields the reply body as the error.
std::expected<std::string, std::string> DevServer::authorize(std::string_view authorize_url) {
  const auto question = authorize_url.find('?');
  HttpRequest request;
  request.method = "GET";
  request.path = "/ext-oauth/authorize";
  if (question != std::string_view::npos) {
    request.query = parse_form(authorize_url.substr(question + 1)).value_or(Pairs{});
  }
  const Reply reply = impl_->oauth.authorize(request, true);
  impl_->journal.record(request, Endpoint::authorize, reply.status);
  if (reply.status != 302) return std::unexpected(reply.body);
  return find_pair(reply.headers, "Location").value_or("");
}

Clock::time_point DevServer::now() const { return impl_->clock.now(); }
void DevServer::advance_time(std::chrono::seconds by) { impl_->clock.advance(by); }
void DevServer::freeze_time(std::optional<Clock::time_point> at) { impl_->clock.freeze(at); }

}  // namespace kronvik::dev
