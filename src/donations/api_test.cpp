/*
 * Tests retryAfter against a table of header values, and doJSON against a local Node peer started
 * from donation_api.js. Each test asks the peer for statuses, bodies, sizes and Retry-After values
 * through the query. Each DoJSON test starts its own peer on the port SetUp gets back. The checks
 * cover how statuses map to error kinds and texts, the label prefix, removal of the client's
 * address wrapper, the time-out kind and the answer cap.
 */
#include "donations/api.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace qelm::donations {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, Table) {
  struct Case {
    const char* in;
    std::chrono::seconds want;
  } cases[] = {{"30", 30s}, {" 5 ", 5s}, {"1", 1s}, {"0", 60s}, {"-3", 60s}, {"", 60s}, {"soon", 60s},
               {"Wed, 21 Oct 2015 07:28:00 GMT", 60s}, {"1.5", 60s}};
  // The input is streamed into the failure message, so a failing row names its own case.
  for (const Case& c : cases) EXPECT_EQ(retryAfter(c.in), c.want) << c.in;
}

class DoJSON : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::StartNodePeer(peer_, "donation_api.js", {}, port_)); }
  // Every call goes to the peer with the label "DonatePay", an empty Context and the request's
  // default time-out.
  Status call(const std::string& pathAndQuery, json* dest = nullptr) {
    net::HTTPRequest req{.url = "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery};
    return doJSON(Context{}, client_, req, "DonatePay", dest);
  }
  testing::Process peer_;
  int port_ = 0;
  net::HTTPClient client_;
};

TEST_F(DoJSON, StatusesBecomeTheirErrors) {
  json dest;
  // The percent-encoded body parameter must come back parsed into dest, as the next check
  // compares.
  ASSERT_TRUE(call("/ok?body=%7B%22a%22%3A1%7D", &dest));
  EXPECT_EQ(dest, json({{"a", 1}}));
  EXPECT_TRUE(call("/ok?status=204"));  // no destination: the body is not read as JSON

  // 401 and 403 give the same auth kind and text, differing only in the code they name.
  for (int code : {401, 403}) {
    auto err = call("/x?status=" + std::to_string(code));
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Is(kAuthError));
    EXPECT_EQ(err.error().Message(), "DonatePay: доступ запрещён (HTTP " + std::to_string(code) + ")");
  }

  auto limited = call("/x?status=429&retryAfter=30");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(kRateLimitError));
  EXPECT_EQ(limited.error().Message(), "слишком частые запросы к сервису донатов");
  EXPECT_EQ(rateLimitWait(limited.error()), 30s);
  // Without a Retry-After header the attached wait is the 60 s default.
  EXPECT_EQ(rateLimitWait(call("/x?status=429").error()), 60s);

  // Any other non-2xx status is a plain labelled error of neither special kind.
  auto server = call("/x?status=500");
  EXPECT_EQ(server.error().Message(), "DonatePay: HTTP 500");
  EXPECT_FALSE(server.error().Is(kAuthError));

  auto garbled = call("/x?body=%3Chtml%3E", &dest);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().Message().starts_with("DonatePay: неожиданный ответ: ")) << garbled.error().Message();
}

TEST_F(DoJSON, TransportFailuresNameTheService) {
  // The test expects a request to a free port to fail in transport, before any HTTP status.
  net::HTTPRequest req{.url = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/x"};
  auto err = doJSON(Context{}, client_, req, "DonateX", nullptr);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("DonateX: ")) << err.error().Message();
  // The client's own "request <host:port>: " wrapper is gone.
  EXPECT_FALSE(err.error().Message().starts_with("DonateX: request ")) << err.error().Message();

  // The 200 ms time-out is below kRequestTimeout, so doJSON keeps it and the hanging path fails as
  // a timeout well before the 20 s cap.
  net::HTTPRequest hang{.url = "http://127.0.0.1:" + std::to_string(port_) + "/hang", .timeout = 200ms};
  auto slow = doJSON(Context{}, client_, hang, "DonateX", nullptr);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(net::kind::kTimeout));
}

TEST_F(DoJSON, AnswersAreCappedAt4MiB) {
  json dest;
  // A body 100 bytes under kMaxAnswer still parses, while one 10 bytes over fails; the failure
  // still carries the label.
  EXPECT_TRUE(call("/x?size=" + std::to_string(kMaxAnswer - 100), &dest));
  auto big = call("/x?size=" + std::to_string(kMaxAnswer + 10), &dest);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with("DonatePay: ")) << big.error().Message();
}

}  // namespace
}  // namespace qelm::donations
