// A small libcurl client and fixture for the dev server's own tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kronvik/dev_server.hpp"

// g++ 12 warns on designated initializers that leave members at their defaults, which is what
// they are for here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kronvik::dev::test {

using Json = nlohmann::json;
using Headers = std::vector<std::string>;  // "Name: value"

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int curl_code = 0;  // CURLcode
  std::chrono::milliseconds elapsed{0};

  std::optional<std::string> header(std::string_view name) const;
  Json json() const { return Json::parse(body); }
};

struct RequestOptions {
  std::string method = "GET";
  Headers headers;
  std::optional<std::string> body;  // with POST: sent with its length
  long timeout_ms = 10000;
  bool follow = false;  // follow redirects, http included (the fake browser)
};

HttpResponse request(const std::filesystem::path& ca_file, const std::string& url,
                     const RequestOptions& options = {});

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs);
std::map<std::string, std::string> query_of(const std::string& url);

struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce make_pkce(std::string verifier = {});

struct Tokens {
  std::string access;
  std::string refresh;
  std::string tenant;
  Json answer;
};

constexpr const char* REDIRECT = "http://127.0.0.1:50123/callback";

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(DevServerOptions{}); }
  void start(DevServerOptions options);

  std::string url(const std::string& path) const { return server->base_url() + path; }
  HttpResponse send(const std::string& path, const RequestOptions& options = {}) const {
    return request(server->ca_file(), url(path), options);
  }
  std::string authorize_url(
      const Pkce& pkce, const std::string& state = "st-1",
      const std::vector<std::pair<std::string, std::string>>& change = {}) const;
  // The token endpoint with a form; tenant "" leaves the query out.
  HttpResponse token(const std::vector<std::pair<std::string, std::string>>& pairs,
                     const std::string& tenant = "firma-demo") const;
  HttpResponse refresh(const std::string& refresh_token,
                       const std::string& tenant = "firma-demo") const;
  HttpResponse revoke(const std::vector<std::pair<std::string, std::string>>& pairs,
                      const std::string& tenant = "firma-demo") const;
  // A whole sign-in as the client makes it: authorize (approved at once) and the code exchange.
  Tokens sign_in(const EmployeeKey& employee = {"firma-demo", 101});
  // An attendance call: "status" is a GET, the others POST with `form` (empty form by default).
  HttpResponse call(const std::string& what, const std::string& access,
                    const std::string& tenant = "firma-demo",
                    const std::string& form_body = "") const;

  std::unique_ptr<DevServer> server;
};

}  // namespace kronvik::dev::test
