// A connection that the server closes after reading a request, without a byte of the answer:
// libcurl on its own sends the request again on another connection; the client must not.
#include <curl/curl.h>

#include <chrono>
#include <thread>

#include "harness.hpp"

namespace kronvik::testing {
namespace {

using dev::Endpoint;
using NoResend = ServerClientTest;

TEST_F(NoResend, LibcurlAloneSendsTheRequestTwiceTheClientOnce) {
  const std::string url = server->base_url() + "/api/ext/clockin/status?tenant_id=firma-demo";

  // The fault and libcurl's own behaviour, on one kept-alive handle.
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "X-Request-ID: 0a3f9c41");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, server->ca_file().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);  // warms the connection
  server->set_fault(Endpoint::status, dev::Fault::closed_without_answer().once());
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);  // the second copy was answered
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  auto bare = journal(Endpoint::status);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[1].status, 0);
  EXPECT_EQ(bare[1].client_port, bare[0].client_port);
  EXPECT_EQ(bare[2].header("X-Request-ID"), "0a3f9c41");
  EXPECT_NE(bare[2].client_port, bare[1].client_port);

  // The client: one request, a failure in sending it, and the next request goes through.
  server->clear_journal();
  ASSERT_TRUE(client->perform(get(url)));
  server->set_fault(Endpoint::status, dev::Fault::closed_without_answer().once());
  auto closed = client->perform(get(url));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, http::ErrorKind::Request);
  EXPECT_EQ(describe_request_error(closed.error()),
            "kind=request Server returned nothing (no headers, no data) <- connection closed "
            "after the request was sent; not sent again");
  auto sent = journal(Endpoint::status);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].status, 0);
  EXPECT_EQ(sent[1].client_port, sent[0].client_port);  // it went out on the kept-alive one
  auto next = client->perform(get(url));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 401);
  EXPECT_EQ(journal(Endpoint::status).size(), 3u);
}

// The dev server, like many servers, ends an idle kept-alive connection after 2 s with a TLS
// close alert; a request after that pause must not go out on the dead connection and fail.
TEST_F(NoResend, ARequestAfterTheServersKeepAliveTimeGoesThrough) {
  const std::string url = server->base_url() + "/api/ext/clockin/status?tenant_id=firma-demo";
  ASSERT_TRUE(client->perform(get(url)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto later = client->perform(get(url));
  ASSERT_TRUE(later) << describe_request_error(later.error());
  auto sent = journal(Endpoint::status);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].client_port, sent[0].client_port);
}

}  // namespace
}  // namespace kronvik::testing
