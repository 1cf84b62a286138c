/*
 * Tests the network layer end to end. Proxy choice and URL splitting are checked on plain values.
 * The HTTP and WebSocket tests start a scripted JavaScript peer, and for the proxy cases a CONNECT
 * proxy, on a port it reports back; they then check both the client's result and what the peer
 * printed about the request it got. Several tests change process environment variables
 * (SSL_CERT_FILE, the proxy variables, an endpoint override), so some checks depend on when those
 * values are read.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "net/endpoints.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/websocket.h"
#include "testing/support.h"

namespace qelm::net {
namespace {

using namespace std::chrono_literals;
using qelm::testing::Process;
using qelm::testing::StartNodePeer;
using qelm::testing::TempDir;
using qelm::testing::TestPKI;

TEST(ProxyConfig, ChoosesProxyPerSchemeAndHonoursNoProxy) {
  auto c = ProxyConfig::FromValues({{"http_proxy", "proxy:3128"},
                                    {"HTTP_PROXY", "http://ignored:1"},
                                    {"HTTPS_PROXY", "http://secure:3129"},
                                    {"NO_PROXY", " .corp.example, exact.example:8443 ,[fd00::1], 10.1.2.3"}});
  // A want of nullopt means the URL must go direct.
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://api.example/x", "http://proxy:3128"},
      {"ws://api.example/x", "http://proxy:3128"},
      {"https://api.example/x", "http://secure:3129"},
      {"wss://api.example/x", "http://secure:3129"},
      {"https://a.corp.example/", std::nullopt},
      {"https://corp.example/", std::nullopt},
      {"https://notcorp.example/", "http://secure:3129"},
      {"https://exact.example:8443/", std::nullopt},
      {"https://exact.example/", "http://secure:3129"},
      {"https://[fd00::1]:9/", std::nullopt},
      {"http://10.1.2.3/", std::nullopt},
      {"http://localhost:8080/", std::nullopt},
      {"http://127.0.0.1:8080/", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"ftp://api.example/", std::nullopt},
  };
  // Case by case: corp.example matches because the leading dot of .corp.example is dropped.
  // notcorp.example does not match, since a suffix match needs a dot before it. exact.example on
  // the default port 443 misses the :8443 entry. Loopback hosts go direct with no entry for them.
  // ftp has no proxy variable at all.
  for (const Case& tc : cases) EXPECT_EQ(c.ProxyFor(tc.url), tc.want) << tc.url;

  // A no_proxy of * turns proxying off even though a proxy is set, and a default ProxyConfig has
  // no proxy to give.
  auto all = ProxyConfig::FromValues({{"https_proxy", "http://p:1"}, {"no_proxy", "*"}});
  EXPECT_EQ(all.ProxyFor("https://api.example/"), std::nullopt);
  EXPECT_EQ(ProxyConfig().ProxyFor("https://api.example/"), std::nullopt);
}

TEST(URL, SplitsAndRejects) {
  // The user info is dropped, the host keeps its case, the port is parsed, and a target that
  // starts with ? gains a leading /.
  auto p = SplitURL("wss://user@Host.example:8443?x=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "wss");
  EXPECT_EQ(p->host, "Host.example");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->target, "/?x=1");
  // The brackets come off an IPv6 host, and https defaults to port 443.
  EXPECT_EQ(SplitURL("https://[::1]/a")->port, 443);
  EXPECT_FALSE(SplitURL("no-scheme"));
  // 99999 fails because the port parse stops once the value passes 65535.
  EXPECT_FALSE(SplitURL("http://host:99999/"));
  // A space becomes +, & is escaped, and ü is escaped as its two UTF-8 bytes.
  EXPECT_EQ(EncodeQuery({{"a b", "c&d"}, {"e", "ü"}}), "a+b=c%26d&e=%C3%BC");
}

TEST(Endpoints, OverrideFromEnvironment) {
  // Read once: the variable must be there before the first look-up.
  setenv("QELM_ENDPOINT_HELIX", "http://127.0.0.1:9/helix-peer", 1);
  EXPECT_EQ(Endpoint("HELIX"), "http://127.0.0.1:9/helix-peer");
  EXPECT_EQ(Endpoint("TWITCH_OAUTH"), "https://id.twitch.tv");
  setenv("QELM_ENDPOINT_HELIX", "http://changed", 1);
  // The second setenv must not change the answer, since the value was taken at the first look-up.
  EXPECT_EQ(Endpoint("HELIX"), "http://127.0.0.1:9/helix-peer");
}

// A Helix peer with canned answers, reached over plain HTTP.
class HTTPPeer : public ::testing::Test {
 protected:
  void Start(const json& responses) {
    // The canned answers go to the peer as one JSON argument. The peer's output is attached to a
    // failure so a start-up problem shows.
    ASSERT_TRUE(StartNodePeer(peer_, "twitch_helix.js", {"--responses", responses.dump()}, port_)) << peer_.Output();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Process peer_;
  int port_ = 0;
  // An explicit default ProxyConfig keeps these requests direct, whatever proxy variables the
  // environment holds.
  HTTPClient client_{HTTPClientOptions{.proxy = ProxyConfig()}};
};

TEST_F(HTTPPeer, SendsRequestAndReadsAnswer) {
  // A 404 with a body must come back as a response, not an error.
  Start(json::array({{{"method", "PATCH"}, {"path", "/thing"}, {"status", 404}, {"headers", {{"X-Info", "yes"}}}, {"body", "gone"}}}));
  HTTPRequest req{.method = "PATCH", .url = URL("/thing?a=1"), .body = R"({"k":1})"};
  req.SetHeader("Content-Type", "application/json");
  auto resp = client_.Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->statusCode, 404);
  EXPECT_EQ(resp->status, "404 Not Found");
  // Header look-up ignores case: X-Info is found as x-info.
  EXPECT_EQ(resp->Header("x-info"), "yes");
  EXPECT_EQ(resp->body, "gone");
  // The peer logs each request it got as JSON, so the method, path, query and body that were sent
  // are checked from its output.
  ASSERT_TRUE(peer_.WaitForOutput(R"("method":"PATCH","path":"/thing","query":"a=1")", 2s)) << peer_.Output();
  EXPECT_NE(peer_.Output().find(R"("body":"{\"k\":1}")"), std::string::npos);
}

TEST_F(HTTPPeer, AnswerFailures) {
  // /big answers with 2000 bytes (2000 repeats of x) and is requested three times below. /slow
  // waits 3000 ms before it answers.
  Start(json::array({
      {{"method", "GET"}, {"path", "/big"}, {"body", "x"}, {"repeat", 2000}, {"times", 3}},
      {{"method", "GET"}, {"path", "/cut"}, {"body", "partial"}, {"cutShort", true}},
      {{"method", "GET"}, {"path", "/slow"}, {"body", "late"}, {"delay", 3000}, {"times", 0}},
  }));
  // 2000 bytes against a 1000-byte cap fail with kTooLarge, and the message names the cap.
  HTTPRequest big{.url = URL("/big"), .maxBody = 1000};
  auto r = client_.Do(Context(), big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kind::kTooLarge)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("exceeds 1000 bytes"), std::string::npos);

  // A download into a sink counts against the same cap.
  std::string sunk;
  // With a sink and a 5000-byte cap, the same 2000 bytes pass. They arrive whole in the sink and
  // leave the response body empty.
  HTTPRequest download{.url = URL("/big"), .maxBody = 5000};
  download.bodySink = [&](std::string_view chunk) -> Status {
    sunk += chunk;
    return {};
  };
  r = client_.Do(Context(), download);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sunk.size(), 2000u);
  EXPECT_TRUE(r->body.empty());
  // A failure from the sink ends the request and comes back unchanged as its error.
  download.bodySink = [](std::string_view) -> Status { return Fail("disk full"); };
  r = client_.Do(Context(), download);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");

  r = client_.Do(Context(), HTTPRequest{.url = URL("/cut")});
  ASSERT_FALSE(r) << "a body cut short must not count as an answer";

  // start is taken before the time-out case, so the last check bounds both slow requests together:
  // about 300 ms plus 200 ms must stay well below the peer's 3000 ms delay.
  auto start = std::chrono::steady_clock::now();
  r = client_.Do(Context(), HTTPRequest{.url = URL("/slow"), .timeout = 300ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kind::kTimeout)) << r.error().Message();

  // The canceler fires after 200 ms, while the peer is still holding /slow back. The jthread joins
  // it when the scope ends.
  Context ctx = Context().WithCancel();
  std::jthread canceler([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  r = client_.Do(ctx, HTTPRequest{.url = URL("/slow")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(qelm::kind::kCanceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// With an error cap, an error page is read only to that cap and still
// comes back as an answer; a good answer of the same size is whole.
TEST_F(HTTPPeer, ErrorAnswersAreReadOnlyToTheirCap) {
  // Both answers are 5000 bytes long; /err carries status 500.
  Start(json::array({
      {{"method", "GET"}, {"path", "/err"}, {"status", 500}, {"body", "e"}, {"repeat", 5000}, {"times", 0}},
      {{"method", "GET"}, {"path", "/ok"}, {"body", "k"}, {"repeat", 5000}, {"times", 0}},
  }));
  // The 1000-byte error cap cuts the 500 answer to its first 1000 bytes, and it still comes back
  // as a response.
  auto r = client_.Do(Context(), HTTPRequest{.url = URL("/err"), .maxBody = 1 << 20, .maxErrorBody = 1000});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->statusCode, 500);
  EXPECT_EQ(r->body, std::string(1000, 'e'));
  // The same error cap leaves a 200 answer alone, so all 5000 bytes arrive.
  r = client_.Do(Context(), HTTPRequest{.url = URL("/ok"), .maxBody = 1 << 20, .maxErrorBody = 1000});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.size(), 5000u);
  // The answer cap still holds for a good answer.
  r = client_.Do(Context(), HTTPRequest{.url = URL("/ok"), .maxBody = 4000, .maxErrorBody = 1000});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kind::kTooLarge)) << r.error().Message();
}

TEST_F(HTTPPeer, RedirectsOnlyWhenAsked) {
  // The peer answers /old with a 302 and a relative Location.
  Start(json::array({{{"method", "GET"}, {"path", "/old"}, {"status", 302}, {"headers", {{"Location", "/new"}}}, {"times", 0}},
                     {{"method", "GET"}, {"path", "/new"}, {"body", "here"}}}));
  // Without followRedirects, the 302 itself is the response.
  auto r = client_.Do(Context(), HTTPRequest{.url = URL("/old")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 302);
  // With followRedirects, the client goes on to /new and returns that 200.
  r = client_.Do(Context(), HTTPRequest{.url = URL("/old"), .followRedirects = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->body, "here");
}

TEST(HTTPProxy, HTTPSGoesThroughProxyUnlessNoProxy) {
  TestPKI pki;
  ASSERT_TRUE(pki.Make());
  Process peer, proxy;
  int peerPort = 0, proxyPort = 0;
  ASSERT_TRUE(StartNodePeer(peer, "twitch_helix.js",
                            {"--host", "127.0.0.2", "--tls", pki.cert, pki.key, "--responses",
                             R"([{"method":"GET","path":"/hello","body":"hi","times":0}])"},
                            peerPort))
      << peer.Output();
  ASSERT_TRUE(StartNodePeer(proxy, "connect_proxy.js", {}, proxyPort)) << proxy.Output();
  std::string url = "https://127.0.0.2:" + std::to_string(peerPort) + "/hello";

  // SSL_CERT_FILE makes the client trust the test CA. Both no_proxy spellings are cleared so that
  // nothing in the environment sends the peer direct.
  setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxyPort)).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // The proxy settings are read here, after the variables are set, rather than through the
  // once-cached ProxyConfig::Process().
  HTTPClient viaProxy(HTTPClientOptions{.proxy = ProxyConfig::FromEnvironment()});
  auto r = viaProxy.Do(Context(), HTTPRequest{.url = url});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "hi");
  // The proxy logs each tunnel it opens, which shows that the HTTPS request went through it.
  std::string tunnel = "proxy CONNECT 127.0.0.2:" + std::to_string(peerPort);
  EXPECT_TRUE(proxy.WaitForOutput(tunnel, 2s)) << proxy.Output();

  // With NO_PROXY naming the peer's address, a newly built client goes direct.
  setenv("NO_PROXY", "127.0.0.2", 1);
  HTTPClient direct(HTTPClientOptions{.proxy = ProxyConfig::FromEnvironment()});
  r = direct.Do(Context(), HTTPRequest{.url = url});
  ASSERT_TRUE(r) << r.error().Message();
  std::string log = proxy.Output();
  // find and rfind agree only when the tunnel line appears once, meaning only the first request
  // used the proxy.
  EXPECT_EQ(log.find(tunnel), log.rfind(tunnel)) << "second request went through the proxy:\n" << log;

  // Without the test CA the peer is not trusted.
  unsetenv("SSL_CERT_FILE");
  r = direct.Do(Context(), HTTPRequest{.url = url});
  EXPECT_FALSE(r);
}

class WSPeer : public ::testing::Test {
 protected:
  // The extra arguments follow the script, so a test can add --host and --tls.
  void Start(const json& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--script", script.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(StartNodePeer(peer_, "twitch_eventsub.js", args, port_)) << peer_.Output();
  }
  // host and scheme are parameters so the TLS tests can dial wss on 127.0.0.2.
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1", const std::string& scheme = "ws") {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  Process peer_;
  int port_ = 0;
};

TEST_F(WSPeer, ReadsMessagesAndPeerCloseCode) {
  // The script sends hello, waits 300 ms, and then closes with code 4000 and a reason. The pause
  // lets the client's ping and text write reach the peer before the close.
  Start({{"/ws", json::array({{{"raw", "hello"}}, {{"sleep", 300}}, {{"close", {{"code", 4000}, {"reason", "bye now"}}}}})}});
  auto ws = WebSocket::Dial(Context(), URL("/ws"));
  ASSERT_TRUE(ws) << ws.error().Message();
  std::atomic<int> pongs = 0;
  (*ws)->SetPongHandler([&](std::string_view p) {
    if (p == "p1") ++pongs;
  });
  // The pong for p1 comes in through the control callback while a Read is waiting, so the handler
  // counts it during the reads below.
  ASSERT_TRUE((*ws)->Ping("p1"));
  ASSERT_TRUE((*ws)->WriteText(R"({"hi":1})"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "hello");
  EXPECT_FALSE(m->binary);
  // The second read meets the peer's close frame and reports it as kClosed, with the code and the
  // reason.
  m = (*ws)->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kind::kClosed)) << m.error().Message();
  EXPECT_EQ(m.error().Message(), "websocket closed by peer: 4000 bye now");
  EXPECT_EQ((*ws)->CloseCode(), 4000);
  EXPECT_EQ(pongs.load(), 1);
  EXPECT_TRUE(peer_.WaitForOutput(R"(path=/ws received {"hi":1})", 2s)) << peer_.Output();
  // Close still succeeds after the peer has closed: the failed read marked the connection broken,
  // so Close sends no close frame and only closes the socket.
  EXPECT_TRUE((*ws)->Close());
}

TEST_F(WSPeer, ReadLimits) {
  // /big sends one 3000-byte message; /quiet sends nothing.
  Start({{"/big", json::array({{{"big", 3000}}, {{"silent", true}}})}, {"/quiet", json::array({{{"silent", true}}})}});
  WebSocketOptions opt;
  // A 2000-byte limit below the 3000-byte message makes the first read fail as too large. The peer
  // then sees close code 1009.
  opt.maxMessage = 2000;
  auto ws = WebSocket::Dial(Context(), URL("/big"), opt);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto m = (*ws)->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kind::kTooLarge)) << m.error().Message();
  EXPECT_EQ(m.error().Message(), "websocket read: message exceeds 2000 bytes");
  EXPECT_TRUE(peer_.WaitForOutput("path=/big closed code=1009", 2s)) << peer_.Output();

  auto quiet = WebSocket::Dial(Context(), URL("/quiet"));
  ASSERT_TRUE(quiet);
  auto start = std::chrono::steady_clock::now();
  (*quiet)->SetReadDeadline(start + 300ms);
  m = (*quiet)->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kind::kTimeout)) << m.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A fresh connection is needed because the timed-out read marked the previous one broken.
  auto again = WebSocket::Dial(Context(), URL("/quiet"));
  ASSERT_TRUE(again);
  Context ctx = Context().WithCancel();
  std::jthread canceler([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  m = (*again)->Read(ctx);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(qelm::kind::kCanceled)) << m.error().Message();
}

TEST_F(WSPeer, SecureThroughTunnelVerifiesHostName) {
  TestPKI pki;
  ASSERT_TRUE(pki.Make("IP:127.0.0.2"));
  Start({{"/ws", json::array({{{"raw", "secure hello"}}, {{"silent", true}}})}},
        {"--host", "127.0.0.2", "--tls", pki.cert, pki.key});
  Process proxy;
  int proxyPort = 0;
  ASSERT_TRUE(StartNodePeer(proxy, "connect_proxy.js", {}, proxyPort));

  WebSocketOptions opt;
  opt.caFile = pki.ca;
  // The proxy comes from an explicit ProxyConfig, so the environment is not consulted for it.
  opt.useProxy = true;
  opt.proxy = ProxyConfig::FromValues({{"https_proxy", "http://127.0.0.1:" + std::to_string(proxyPort)}});
  auto ws = WebSocket::Dial(Context(), URL("/ws", "127.0.0.2", "wss"), opt);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto m = (*ws)->Read();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data, "secure hello");
  EXPECT_TRUE(proxy.WaitForOutput("proxy CONNECT 127.0.0.2:" + std::to_string(port_), 2s)) << proxy.Output();

  // Not trusted without the CA.
  opt.caFile.clear();
  // SSL_CERT_FILE is cleared too, because the default verify paths would still pick it up.
  unsetenv("SSL_CERT_FILE");
  auto untrusted = WebSocket::Dial(Context(), URL("/ws", "127.0.0.2", "wss"), opt);
  EXPECT_FALSE(untrusted);

  // Trusted CA but a name the certificate does not carry.
  TestPKI other;
  ASSERT_TRUE(other.Make("IP:127.0.0.9"));
  Process peer2;
  int port2 = 0;
  ASSERT_TRUE(StartNodePeer(peer2, "twitch_eventsub.js",
                            {"--script", json{{"/ws", json::array({{{"silent", true}}})}}.dump(), "--host", "127.0.0.2",
                             "--tls", other.cert, other.key},
                            port2));
  WebSocketOptions direct;
  direct.caFile = other.ca;
  auto wrongName = WebSocket::Dial(Context(), "wss://127.0.0.2:" + std::to_string(port2) + "/ws", direct);
  ASSERT_FALSE(wrongName);
  // The failure is reported at the tls step of the dial.
  EXPECT_NE(wrongName.error().Message().find("tls"), std::string::npos) << wrongName.error().Message();
}

// Without TCP_NODELAY a small write behind one not yet acknowledged waits
// for the peer's delayed acknowledgement (up to 40 ms on Linux): the OBS
// link's exchanges ran about ten times slower.
TEST_F(WSPeer, SocketSendsSmallWritesAtOnce) {
  Start({{"/quiet", json::array({{{"silent", true}}})}});
  auto ws = WebSocket::Dial(Context(), URL("/quiet"));
  ASSERT_TRUE(ws) << ws.error().Message();
  int found = 0;
  // Every open descriptor of this process is checked. Only a socket connected to the peer's port
  // counts, exactly one such socket must exist, and it must have TCP_NODELAY set.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails on descriptors that are not connected sockets, which skips them.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port_)
      continue;
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_NE(on, 0);
    ++found;
  }
  EXPECT_EQ(found, 1);
  EXPECT_TRUE((*ws)->Close());
}

TEST(WebSocketDial, FailsFastOnRefusedAndBadAddress) {
  // Nothing listens on the port from FreePort, so the connect is refused and the error names the
  // connect step.
  auto ws = WebSocket::Dial(Context(), "ws://127.0.0.1:" + std::to_string(qelm::testing::FreePort()) + "/");
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Message().find("connect"), std::string::npos) << ws.error().Message();
  // An http URL is rejected before any connection is made, since Dial takes only ws and wss.
  EXPECT_FALSE(WebSocket::Dial(Context(), "http://127.0.0.1/"));
}

}  // namespace
}  // namespace qelm::net
