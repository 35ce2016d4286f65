// Request ids, the run id, server addresses, and the form and URL helpers beneath them.
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "core/form.hpp"

namespace kronvik {
namespace {

TEST(RequestIds, FormatAndRandomness) {
  EXPECT_EQ(format_request_id({0x0a, 0x3f, 0x9c, 0x41}), "0a3f9c41");
  EXPECT_EQ(format_request_id({0x00, 0x01, 0xff, 0x10}), "0001ff10");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = request_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 15u);  // 32 random bits: repeats would mean a broken source
}

TEST(RequestIds, RunIdIsMadeOnceAcrossThreads) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &run_id(); });
  for (auto& t : threads) t.join();
  for (const auto* id : seen) EXPECT_EQ(id, seen[0]);
  EXPECT_EQ(*seen[0], run_id());
  EXPECT_EQ(run_id().size(), 8u);
}

TEST(ServerAddresses, JoinKeepsOneSlash) {
  for (const char* base : {"https://h.example", "https://h.example/", "https://h.example//"}) {
    for (const char* path :
         {"api/ext/clockin/status", "/api/ext/clockin/status", "//api/ext/clockin/status"}) {
      EXPECT_EQ(join_url(base, path), "https://h.example/api/ext/clockin/status")
          << base << " + " << path;
    }
  }
  EXPECT_EQ(join_url("https://h.example/portal/", "ext-oauth/authorize"),
            "https://h.example/portal/ext-oauth/authorize");
}

TEST(ServerAddresses, EndpointUrl) {
  struct Case {
    const char* base;
    const char* path;
    const char* tenant;
    const char* expected;
  } cases[] = {
      {"https://kronvik.example.com", "api/ext/clockin/status", "acme",
       "https://kronvik.example.com/api/ext/clockin/status?tenant_id=acme"},
      {"https://kronvik.example.com/", "/api/ext/clockin/start", "a b&c",
       "https://kronvik.example.com/api/ext/clockin/start?tenant_id=a+b%26c"},
      {"https://h.example/portal/", "api/x", "t", "https://h.example/portal/api/x?tenant_id=t"},
      // What the URL Standard does to an https address.
      {"HTTPS://Kronvik.Example.COM:443", "api/x", "t",
       "https://kronvik.example.com/api/x?tenant_id=t"},
      {"https://h.example:8443", "api/x", "t", "https://h.example:8443/api/x?tenant_id=t"},
      {"https://h.example/a b/ą", "x", "t", "https://h.example/a%20b/%C4%85/x?tenant_id=t"},
      {"https://h.example/a/../b/./c", "x", "t", "https://h.example/b/c/x?tenant_id=t"},
      {"  https://h.example\t/p", "x\n ", "t", "https://h.example/p/x?tenant_id=t"},
      {"https:h.example", "x", "t", "https://h.example/x?tenant_id=t"},
      {"https://h.example", "x", "zażółć/=?",
       "https://h.example/x?tenant_id=za%C5%BC%C3%B3%C5%82%C4%87%2F%3D%3F"},
      {"https://h.example", "x", "", "https://h.example/x?tenant_id="},
  };
  for (const auto& c : cases) {
    const auto url = try_endpoint_url(c.base, c.path, c.tenant);
    ASSERT_TRUE(url.has_value()) << c.base;
    EXPECT_EQ(url->str(), c.expected) << c.base;
  }
  for (const char* bad : {"", "/relative", "https://exa mple.com", "https://h:99999"}) {
    EXPECT_FALSE(try_endpoint_url(bad, "api/x", "t").has_value()) << bad;
  }
}

TEST(ServerAddressesDeathTest, UnparsableValidatedBaseIsFatal) {
  EXPECT_DEATH(endpoint_url("not a url", "api/x", "t"), "base_url zweryfikowany w validate\\(\\)");
}

TEST(FormEncoding, RoundTripAndDecodingRules) {
  EXPECT_EQ(form::encode_component("aZ09*-._ ~!'()&=+/%ą"),
            "aZ09*-._+%7E%21%27%28%29%26%3D%2B%2F%25%C4%85");
  EXPECT_EQ(form::encode({{"grant_type", "refresh_token"}, {"a b", "c&d"}}),
            "grant_type=refresh_token&a+b=c%26d");
  EXPECT_EQ(form::decode("code=x%2By+z&&state=%C4%85&flag&bad=%zz%4&e=a=b&bytes=%FF"),
            (std::vector<form::Pair>{{"code", "x+y z"},
                                     {"state", "ą"},
                                     {"flag", ""},
                                     {"bad", "%zz%4"},
                                     {"e", "a=b"},
                                     {"bytes", "\uFFFD"}}));
  const std::string awkward = "a b+c&d=e%f\u00e9\n";
  EXPECT_EQ(form::decode_component(form::encode_component(awkward)), awkward);
}

TEST(FormEncoding, UrlParts) {
  auto url = form::Url::parse("https://User@H.Example:8443/cb?code=a%2Bb&state=x+y#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "h.example");
  EXPECT_EQ(url->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->path(), "/cb");
  EXPECT_EQ(url->query(), "code=a%2Bb&state=x+y");
  EXPECT_EQ(url->query_pairs(), (std::vector<form::Pair>{{"code", "a+b"}, {"state", "x y"}}));
  url->append_query_pair("n", "1 2");
  EXPECT_EQ(url->str(), "https://User@h.example:8443/cb?code=a%2Bb&state=x+y&n=1+2#frag");

  const auto plain = form::Url::parse("http://127.0.0.1:80");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->port(), std::nullopt);
  EXPECT_EQ(plain->query(), std::nullopt);
  EXPECT_EQ(plain->str(), "http://127.0.0.1/");

  // curl serializes an empty query without its "?": the pair must not land in the path.
  auto empty_query = form::Url::parse("https://h.example/cb?#frag");
  ASSERT_TRUE(empty_query.has_value());
  empty_query->append_query_pair("n", "1");
  EXPECT_EQ(empty_query->str(), "https://h.example/cb?n=1#frag");
  EXPECT_EQ(empty_query->query_pairs(), (std::vector<form::Pair>{{"n", "1"}}));

  // A percent-encoded numeric host gets the normal form of a plain one, so a serialized URL
  // parses to itself.
  const auto encoded_host = form::Url::parse("https://%30.00/x");
  ASSERT_TRUE(encoded_host.has_value());
  EXPECT_EQ(encoded_host->str(), "https://0.0.0.0/x");
  EXPECT_EQ(form::Url::parse(encoded_host->str())->str(), "https://0.0.0.0/x");
}

TEST(FormEncoding, HostThatIsNotUtf8IsRefused) {
  // curl fails to convert such a host after making its text; the sanitizer builds catch the
  // text when it is not freed (found by fuzzing the loopback listener's request head).
  EXPECT_FALSE(form::Url::parse("http://127.0.0.1\xba\xba/favicon.ico").has_value());
  EXPECT_FALSE(form::Url::parse("https://h\xff.example/").has_value());
}

TEST(FormEncoding, HostWithForbiddenCodePointIsRefused) {
  // curl would percent-encode such a host once more on every round, so that a serialized
  // address no longer parsed to itself (found by fuzzing).
  for (const char* text : {"https:/%7F%3user\\\\", "https://a%2Fb/", "https://a%25b/",
                           "https://a%/", "http://a%3Cb:80/", "https://u@h^x/"}) {
    EXPECT_FALSE(form::Url::parse(text).has_value()) << text;
  }
  // curl reads the address as a C string: a NUL in the authority would end it early.
  using namespace std::string_view_literals;
  for (std::string_view text : {"https://evil.example\0.good.example/"sv,
                                "https://a%3\0@h.example/"sv, "x-app://h\0ost/"sv}) {
    EXPECT_FALSE(form::Url::parse(text).has_value()) << text;
  }
  EXPECT_EQ(form::Url::parse("https://u%40x@h%41.example:8443/")->str(),
            "https://u%40x@ha.example:8443/");
}

}  // namespace
}  // namespace kronvik
