#include "http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace kronvik::http {
namespace {

std::once_flag g_curl_init;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool valid_header_value(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return true;
}

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// State that one transfer's callbacks fill in.
struct Transfer {
  CURL* handle = nullptr;
  // A request went out on a connection and no byte of an answer has come back yet.
  bool awaiting_answer = false;
  long request_bytes_before = 0;  // CURLINFO_REQUEST_SIZE when that request was handed over
  bool resend_refused = false;
  bool follows_redirects = true;
  int current_status = 0;
  bool current_has_location = false;
  bool head_done = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> current_headers;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->awaiting_answer = false;
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx or a followed redirect).
    t->current_headers.clear();
    t->current_has_location = false;
    t->current_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->current_status = code;
    }
    return n;
  }
  if (trim(line).empty()) {
    const int s = t->current_status;
    const bool followed = t->follows_redirects && s >= 300 && s < 400 && t->current_has_location;
    if (s >= 200 && !followed) {
      t->head_done = true;
      t->status = s;
      t->headers = std::move(t->current_headers);
      t->current_headers.clear();
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (iequals(name, "location")) t->current_has_location = true;
  t->current_headers.emplace_back(std::move(name), std::move(value));
  return n;
}

// Called before every request curl puts on a connection: the first, each redirect's, and the
// one curl makes on its own when a reused connection dies before any byte of the answer. That
// last one would run the request twice on a server that had already acted on it (a clock-in
// committed, a refresh token used up), so it is refused; it is let through only when no byte
// of the earlier request was written, as when a stale connection fails at the first send.
// curl compares whole seconds: a connection idle for less than 2 s is reused.
constexpr long IDLE_REUSE_SECONDS = 1;

int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  long request_bytes = 0;
  curl_easy_getinfo(t->handle, CURLINFO_REQUEST_SIZE, &request_bytes);
  if (t->awaiting_answer && request_bytes != t->request_bytes_before) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->awaiting_answer = true;
  t->request_bytes_before = request_bytes;
  return CURL_PREREQFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

std::string_view method_name(Method method) { return method == Method::Get ? "GET" : "POST"; }

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Request: return "request";
    case ErrorKind::Body: return "body";
    case ErrorKind::Decode: return "decode";
    case ErrorKind::Other: return "other";
  }
  return "other";
}

Request& Request::header(std::string name, std::string value, bool sensitive) {
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return header("Authorization", "Bearer " + std::string(token), true);
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

ErrorKind classify_curl_code(int code, bool head_received) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::Decode;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
      return head_received ? ErrorKind::Body : ErrorKind::Request;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
      return ErrorKind::Body;
    default:
      return head_received ? ErrorKind::Body : ErrorKind::Other;
  }
}

// Nothing of a connection is shared between handles. libcurl does not support a connection
// cache shared by transfers on several threads at once, and this libcurl hands one TLS session
// object to connections on several threads, which OpenSSL changes while a connection uses it.
// Each easy handle keeps its own connections and TLS sessions, and a handle is used by one
// thread at a time, taken from and given back to `idle`; the share holds only the DNS cache.
// `idle` is a stack, so the handle used last, with the freshest connection and session, is the
// one used next: a refresh and the call that follows it still go out on one connection.
struct Client::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;  // easy handles kept for reuse
  std::optional<std::string> ca_file;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < 16) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }
};

Client::Client(rt::Runtime& runtime, ClientOptions options)
    : runtime_(runtime), options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

std::expected<std::shared_ptr<Client>, std::string> Client::build(rt::Runtime& runtime,
                                                                    ClientOptions options) {
  CURLcode init = CURLE_OK;
  std::call_once(g_curl_init, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));

  std::shared_ptr<Client> client(new Client(runtime, std::move(options)));
  Impl& impl = *client->impl_;
  impl.share = curl_share_init();
  if (impl.share == nullptr) return std::unexpected(std::string("curl_share_init failed"));
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl);
  if (CURLSHcode rc = curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      rc != CURLSHE_OK) {
    return std::unexpected(std::string(curl_share_strerror(rc)));
  }

  if (client->options_.ca_file && !client->options_.ca_file->empty()) {
    impl.ca_file = client->options_.ca_file;
  } else if (auto bundle = env_path("CURL_CA_BUNDLE")) {
    impl.ca_file = bundle;
  } else if (auto file = env_path("SSL_CERT_FILE")) {
    impl.ca_file = file;
  }
  return client;
}

Outcome Client::perform(const Request& request) {
  for (const Header& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      // Never echo the value: it may be a token.
      return std::unexpected(TransportError{
          ErrorKind::Other, "builder error", {"invalid header `" + h.name + "`"}});
    }
  }

  CURL* h = impl_->take();
  if (h == nullptr) return std::unexpected(TransportError{ErrorKind::Other, "curl_easy_init failed", {}});
  struct Return {
    Impl& impl;
    CURL* h;
    ~Return() { impl.give_back(h); }
  } give_back{*impl_, h};

  Transfer t;
  t.handle = h;
  t.max_body = options_.max_body_bytes;
  t.follows_redirects = request.redirects == Redirects::Https;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  Slist list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool has_accept = false;
  for (const Header& hd : request.headers)
    if (iequals(hd.name, "accept")) has_accept = true;
  // curl would add its own Accept: */* and Expect: 100-continue otherwise.
  if (!has_accept) append("Accept:");
  append("Expect:");
  if (request.form_body) append("Content-Type: application/x-www-form-urlencoded");
  for (const Header& hd : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }

  const auto timeout = request.timeout.value_or(options_.timeout);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.follows_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (impl_->ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  // HTTP/1.1 only, also where the server offers HTTP/2: the no-resend guard below knows
  // HTTP/1.1's one request per connection at a time, and curl's HTTP/2 retries (a refused
  // stream, a stream past a GOAWAY, a server asking for HTTP/1.1) look to it like the re-send
  // it refuses. One request at a time gains nothing from multiplexing.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The answer of an HTTP proxy to CONNECT ("200 Connection established") is no answer of the
  // server: it must neither end the wait that the guard watches nor give the status.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // A server ends an idle kept-alive connection after its keep-alive time (often 2 to 5 s)
  // with a TLS close alert, which curl takes for a live connection: the request would go out on
  // a dead connection and, as it cannot be sent again (on_prereq), fail. Only a connection used
  // within the last second or so is reused, which keeps reuse for a refresh and the call that
  // follows it.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, IDLE_REUSE_SECONDS);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (request.method == Method::Post) {
    const std::string& body = request.form_body ? *request.form_body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  // The handle goes back to the pool; it must not point at this frame any more.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  auto make_error = [&](ErrorKind kind) {
    TransportError e{kind, curl_easy_strerror(rc), {}};
    std::string detail(errbuf.data());
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != e.message) e.causes.push_back(std::move(detail));
    if (t.too_large) {
      e.causes.push_back("answer body longer than " + std::to_string(t.max_body) + " bytes");
    }
    return e;
  };

  if (rc == CURLE_OK) {
    if (!t.head_done) {
      // A transfer without a final head: a redirect that could not be followed.
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      t.status = static_cast<int>(code);
      t.headers = std::move(t.current_headers);
    }
    return Response{t.status, std::move(t.headers), std::move(t.body)};
  }
  if (t.resend_refused) {
    // The connection the request went out on closed without a byte of an answer.
    TransportError e{ErrorKind::Request, curl_easy_strerror(CURLE_GOT_NOTHING), {}};
    e.causes.push_back("connection closed after the request was sent; not sent again");
    return std::unexpected(std::move(e));
  }
  const ErrorKind kind = classify_curl_code(rc, t.head_done);
  if (t.head_done) {
    return Response{t.status, std::move(t.headers), std::unexpected(make_error(kind))};
  }
  return std::unexpected(make_error(kind));
}

}  // namespace kronvik::http
