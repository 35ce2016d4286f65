#pragma once
// The one HTTPS client of the process, on libcurl. A pool of easy handles, each with its own
// connections and TLS sessions and used by one thread at a time, sharing a DNS cache; a total
// time limit per request, our user agent, redirects only to https (or none, per request),
// HTTP/1.1 only, the system trust store (or SSL_CERT_FILE / CURL_CA_BUNDLE) and proxies from
// the usual environment variables.
// A request goes out at most once: when a reused connection dies before any byte of the
// answer, curl would send it again on another connection; the client refuses that and
// reports a request failure.
//
// perform() blocks; send() runs it on the runtime's blocking pool and is awaited.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kronvik::rt {
class Runtime;
}

namespace kronvik::http {

enum class Method { Get, Post };
std::string_view method_name(Method method);

// What failed, first match wins: the time limit, making the connection, sending the
// request, the request or answer body, decoding the answer, anything else.
enum class ErrorKind { Timeout, Connect, Request, Body, Decode, Other };
std::string_view error_kind_name(ErrorKind kind);

struct TransportError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;              // the client's own description
  std::vector<std::string> causes;  // outermost first
  bool is_timeout() const { return kind == ErrorKind::Timeout; }
};

// Which redirects a request follows.
enum class Redirects {
  Https,  // to any https address
  None,   // none: a 3xx is the answer (requests whose body must reach no other server)
};

struct Header {
  std::string name;
  std::string value;
  // Never shown by the client's own diagnostics (bearer tokens).
  bool sensitive = false;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  // sent in this order after the client's own
  // Present: a form body with Content-Type application/x-www-form-urlencoded.
  std::optional<std::string> form_body;
  // Replaces the client's total time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  Redirects redirects = Redirects::Https;

  Request& header(std::string name, std::string value, bool sensitive = false);
  Request& bearer(std::string_view token);
};

struct Response {
  int status = 0;
  // Headers of the final answer, in the order received, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, or the failure that broke it off after the head had arrived.
  std::expected<std::string, TransportError> body;

  // First header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

using Outcome = std::expected<Response, TransportError>;

struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string user_agent = "Kronvik-Windows/1.0.0";
  // Trust anchors; empty: CURL_CA_BUNDLE, then SSL_CERT_FILE, then the system store.
  std::optional<std::string> ca_file;
  long max_redirects = 10;
  // A longer answer body is broken off as a body failure: attendance and token answers are
  // small, and a broken server must not fill the memory.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // send() runs the requests on the blocking pool of `runtime`, which must outlive the client.
  static std::expected<std::shared_ptr<Client>, std::string> build(rt::Runtime& runtime,
                                                                    ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocking; runs on the calling thread.
  Outcome perform(const Request& request);
  // The same on the runtime's blocking pool. Pass a named request (std::move(request)), not a
  // braced temporary: g++ 12 destroys aggregate temporaries in a co_await expression twice.
  boost::asio::awaitable<Outcome> send(Request request);

  const ClientOptions& options() const { return options_; }

 private:
  struct Impl;
  Client(rt::Runtime& runtime, ClientOptions options);
  rt::Runtime& runtime_;
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Maps a curl result code to the kinds above (exposed for tests).
ErrorKind classify_curl_code(int code, bool head_received);

}  // namespace kronvik::http
