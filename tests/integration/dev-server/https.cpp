/*
 * Wraps libcurl to make one-shot HTTPS requests to the dev server against a given CA file, and
 * collects the status, body, headers, curl result code and elapsed time into an HttpResponse.
 * Helpers encode forms, decode query strings and derive PKCE verifier and challenge pairs through
 * OpenSSL SHA-256 and base64url. DevServerTest builds OAuth traffic on top of these: authorize_url
 * composes the authorize query, token, refresh and revoke post forms with an optional tenant_id
 * query, and sign_in chains authorize with the code exchange. Every call goes through send, which
 * needs a server that start has already brought up.
 */
#include "https.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

namespace kronvik::dev::test {
namespace {

// Runs curl_global_init once, through the function-local static in request, before the first easy
// handle exists. No matching curl_global_cleanup is ever made.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// These deleters let unique_ptr free the easy handle and the header list on every way out of
// request.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Write callback whose user pointer is the std::string set as WRITEDATA. Returning the full byte
// count tells libcurl the chunk was consumed; any other count would abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per raw header line, including status lines and the blank line that ends
// each header block. The user pointer is the HttpResponse.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) response->headers.clear();  // a new answer after a redirect
  // Lines without a colon, such as the status line and the blank terminator, add nothing. The name
  // keeps its case, and the value loses leading spaces and trailing CR/LF, so "Location: /x\r\n"
  // becomes ("Location", "/x").
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    response->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

// Produces unpadded base64url. EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL,
// which sets the buffer size. For 32 bytes the buffer is 4*11+1 = 45, n = 44, and one trailing '='
// is stripped, leaving 43 characters.
std::string b64url(const unsigned char* data, int size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

// Matches names ASCII case-insensitively and returns the first hit. After redirects only the final
// response's headers are present, because on_header clears the list at each status line.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// Makes a new easy handle for each call, so no cookies or connections carry over between requests.
HttpResponse request(const std::filesystem::path& ca_file, const std::string& url,
                     const RequestOptions& options) {
  static CurlGlobal global;
  HttpResponse response;
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl_slist_append returns the new list head. release/reset passes ownership through it so the
  // list is freed exactly once. With no headers the list stays null and CURLOPT_HTTPHEADER
  // receives null.
  for (const auto& header : options.headers)
    list.reset(curl_slist_append(list.release(), header.c_str()));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca_file.c_str());
  // The method string is sent as the request verb as given. When a body is set below, it is sent
  // with that verb.
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (options.body) {
    // Setting the size first makes curl send exactly that many bytes instead of using strlen. The
    // body pointer is read during perform, and options stays referenced for the whole call.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body->size()));
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, options.body->c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, options.timeout_ms);
  // Keeps libcurl's timeout handling from using signals, which matters when other threads are
  // running, such as the loopback listener.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response);
  // Allowing http redirects lets the fake browser follow the server's redirect to the plain-http
  // loopback redirect URI.
  if (options.follow) {
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  const auto begin = std::chrono::steady_clock::now();
  response.curl_code = curl_easy_perform(curl.get());
  response.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  // This is the code of the last response after any redirects. When perform fails before any
  // response arrives, status stays at its default of 0.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Percent-encodes every key and value with curl_easy_escape and joins the pairs with '&', keeping
// order and duplicates. {{"a","x y"},{"b","1"}} gives "a=x%20y&b=1", and no pairs give "".
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    char* key = curl_easy_escape(nullptr, k.c_str(), static_cast<int>(k.size()));
    char* value = curl_easy_escape(nullptr, v.c_str(), static_cast<int>(v.size()));
    if (!out.empty()) out += '&';
    out += std::string(key) + "=" + value;
    curl_free(key);
    curl_free(value);
  }
  return out;
}

// Splits everything after the first '?' on '&' and decodes each key and value. A later duplicate
// overwrites an earlier one, a key without '=' maps to "", and a URL without '?' gives an empty
// map.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto question = url.find('?');
  if (question == std::string::npos) return out;
  std::string rest = url.substr(question + 1);
  std::size_t pos = 0;
  // The loop condition uses <= so the last segment is read. When no '&' remains, min clamps to
  // size and pos then becomes size+1, ending the loop. "a=1&b" yields the parts "a=1" and "b".
  while (pos <= rest.size()) {
    const auto amp = std::min(rest.find('&', pos), rest.size());
    const std::string part = rest.substr(pos, amp - pos);
    const auto eq = part.find('=');
    auto decode = [](const std::string& s) {
      int n = 0;
      char* d = curl_easy_unescape(nullptr, s.c_str(), static_cast<int>(s.size()), &n);
      std::string r(d, static_cast<std::size_t>(n));
      curl_free(d);
      return r;
    };
    // Empty parts, such as those between "&&" or after a trailing '&', are skipped. When eq is
    // npos, substr(0, npos) takes the whole part as the key.
    if (!part.empty()) {
      out[decode(part.substr(0, eq))] = eq == std::string::npos ? "" : decode(part.substr(eq + 1));
    }
    pos = amp + 1;
  }
  return out;
}

// An empty verifier is replaced by 32 std::rand bytes in base64url, 43 characters long. The
// challenge is base64url(SHA-256(verifier)), the S256 form, also 43 characters. Passing a verifier
// gives a reproducible pair.
Pkce make_pkce(std::string verifier) {
  if (verifier.empty()) {
    unsigned char random[32];
    for (unsigned char& b : random) b = static_cast<unsigned char>(std::rand());
    verifier = b64url(random, sizeof random);
  }
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return {verifier, b64url(digest, static_cast<int>(size))};
}

// Destroys any running server before starting a new one. On failure, ASSERT_TRUE returns only from
// this helper, leaving server null while the fatal failure is recorded for the test.
void DevServerTest::start(DevServerOptions options) {
  server.reset();
  auto started = DevServer::start(std::move(options));
  ASSERT_TRUE(started.has_value()) << started.error();
  server = std::move(*started);
}

// Each change entry drops every pair with that key and re-adds it at the end unless the value is
// "<absent>". So {{"state","<absent>"}} removes state, and {{"scope","admin"}} replaces scope.
std::string DevServerTest::authorize_url(
    const Pkce& pkce, const std::string& state,
    const std::vector<std::pair<std::string, std::string>>& change) const {
  std::vector<std::pair<std::string, std::string>> pairs = {{"response_type", "code"},
                                                            {"client_id", "windows-app"},
                                                            {"redirect_uri", REDIRECT},
                                                            {"scope", "chrome-ext"},
                                                            {"state", state},
                                                            {"code_challenge", pkce.challenge},
                                                            {"code_challenge_method", "S256"}};
  for (const auto& [key, value] : change) {
    std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
    if (value != "<absent>") pairs.emplace_back(key, value);
  }
  return url("/ext-oauth/authorize?" + form(pairs));
}

// The tenant is appended to the query unescaped. An empty tenant omits the query entirely, which
// is how the missing-tenant cases are produced.
HttpResponse DevServerTest::token(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  const std::string& tenant) const {
  RequestOptions o;
  o.method = "POST";
  o.headers = {"Content-Type: application/x-www-form-urlencoded"};
  o.body = form(pairs);
  return send("/ext-oauth/token" + (tenant.empty() ? "" : "?tenant_id=" + tenant), o);
}

HttpResponse DevServerTest::refresh(const std::string& refresh_token,
                                    const std::string& tenant) const {
  return token({{"grant_type", "refresh_token"},
                {"refresh_token", refresh_token},
                {"client_id", "windows-app"}},
               tenant);
}

HttpResponse DevServerTest::revoke(const std::vector<std::pair<std::string, std::string>>& pairs,
                                   const std::string& tenant) const {
  RequestOptions o;
  o.method = "POST";
  o.headers = {"Content-Type: application/x-www-form-urlencoded"};
  o.body = form(pairs);
  return send("/ext-oauth/revoke" + (tenant.empty() ? "" : "?tenant_id=" + tenant), o);
}

// Goes through server->authorize directly rather than over HTTP, after scripting the outcome to
// this employee. If no code comes back, an empty code is sent and the 200 expectation reports it;
// the token fields stay empty unless the status is 200.
Tokens DevServerTest::sign_in(const EmployeeKey& employee) {
  const Pkce pkce = make_pkce();
  server->set_authorize_outcome(AuthorizeOutcome{.employee = employee});
  const auto location = server->authorize(authorize_url(pkce));
  EXPECT_TRUE(location.has_value());
  const auto params = query_of(location.value_or(""));
  const HttpResponse answer = token({{"grant_type", "authorization_code"},
                                     {"code", params.count("code") ? params.at("code") : ""},
                                     {"redirect_uri", REDIRECT},
                                     {"code_verifier", pkce.verifier},
                                     {"client_id", "windows-app"}},
                                    employee.tenant_id);
  EXPECT_EQ(answer.status, 200) << answer.body;
  Tokens tokens;
  tokens.tenant = employee.tenant_id;
  if (answer.status == 200) {
    tokens.answer = answer.json();
    tokens.access = tokens.answer.value("access_token", "");
    tokens.refresh = tokens.answer.value("refresh_token", "");
  }
  return tokens;
}

// The "what" argument becomes the last path segment. "status" is a GET with no body; every other
// call is a form POST, and "start" with an empty form sends "trigger=manual".
HttpResponse DevServerTest::call(const std::string& what, const std::string& access,
                                 const std::string& tenant, const std::string& form_body) const {
  RequestOptions o;
  o.headers = {"Accept: application/json"};
  if (!access.empty()) o.headers.push_back("Authorization: Bearer " + access);
  if (what != "status") {
    o.method = "POST";
    o.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    o.body = what == "start" && form_body.empty() ? "trigger=manual" : form_body;
  }
  return send("/api/ext/clockin/" + what + "?tenant_id=" + tenant, o);
}

}  // namespace kronvik::dev::test
