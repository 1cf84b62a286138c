// The bus's transport against a real IRC server: TLS with a certificate the
// test made, login, JOIN, keep-alive pings, and a server that dies mid-stream.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/chat/bus.h"
#include "core/chat/bus_test_support.h"
#include "storage/chat_store.h"
#include "storage/db.h"

namespace qelm::chat {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Each test gets a fresh server in its own temporary directory on a free port, so tests never
// share a server or its files.
class BusInspircd : public test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    port_ = qelm::testing::FreePort();
    StartServer();
  }
  // The kill-and-restart test calls this a second time to bring the server back on the same port_,
  // so the bus and the writer redial an unchanged endpoint. Output() is printed if the port does
  // not open within 15 s.
  void StartServer() {
    ASSERT_TRUE(server_.Start({"bash", qelm::testing::SourceDir() + "/testing/peers/inspircd-peer.sh",
                               serverDir_.Path(), std::to_string(port_)}));
    ASSERT_TRUE(qelm::testing::WaitForPort(port_, 15s)) << server_.Output();
  }
  // TLS is on and only serverDir_/cert.pem is trusted. The short ping timings make the 1200 ms
  // quiet spell in the restart test cover about twelve ping intervals.
  IrcOptions Irc() {
    IrcOptions o;
    o.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(port_), true};
    o.CAFile = serverDir_ / "cert.pem";
    o.PingAfter = 100ms;
    o.PongWait = 400ms;
    return o;
  }

  qelm::testing::TempDir serverDir_;
  qelm::testing::Process server_;
  int port_ = 0;
};

TEST_F(BusInspircd, ReadsOverTLSAndSurvivesAServerRestart) {
  std::mutex mu;
  std::multiset<std::string> texts;
  BusOptions opts;
  opts.Irc = Irc();
  opts.BackoffStart = 50ms;
  opts.BackoffMax = 1500ms;
  auto bus = MakeBus(opts);
  auto sub1 = bus->OnMessage([&](Incoming m) {
    std::lock_guard l(mu);
    texts.insert(m.Text);
  });
  // The handler runs off the test thread, so the count is read under the same mutex the handler
  // writes under.
  auto handled = [&] {
    std::lock_guard l(mu);
    return texts.size();
  };
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(Eventually([&] { return bus->ReaderUp(); }, 10s)) << bus->LastError();

  // A second client of the same server writes into the channel.
  IrcClient writer("writer1", "", Irc());
  writer.Join("chan");
  std::atomic<bool> writerUp{false};
  writer.OnConnect([&] { writerUp = true; });
  // The writer is redialled whenever Connect returns, every 50 ms, until Disconnect makes it
  // return kDisconnectRequested. writerUp is cleared on each return, so the wait after the restart
  // sees only a new connection.
  std::jthread writerLoop([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto r = writer.Connect();
      writerUp = false;
      if (!r && r.error().Is(irc::kDisconnectRequested)) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  ASSERT_TRUE(Eventually([&] { return writerUp.load(); }, 10s));
  std::this_thread::sleep_for(100ms);  // its JOIN is in
  EXPECT_TRUE(writer.Say(Context::Background(), "#chan", "one"));
  // Both "#chan" and "chan" must reach the reader, so the test requires two messages.
  EXPECT_TRUE(writer.Say(Context::Background(), "chan", "two"));
  ASSERT_TRUE(Eventually([&] { return handled() == 2; }));

  // Several ping intervals pass without chat: the pongs keep it up.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(bus->ReaderUp());
  EXPECT_EQ(bus->LastError(), "");

  // The history is written in batches, so the buffered rows are flushed before the database is
  // read.
  bus->FlushStore();
  auto rows = db_->ListChatMessages(10).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].User, "writer1");

  // Kill the server mid-stream and bring it back on the same port.
  server_.Kill();
  server_.Wait(5s);
  ASSERT_TRUE(Eventually([&] { return !bus->ReaderUp(); }));
  // After the kill the reader must go down and report a reconnecting error. The later sleep lets a
  // few dials fail before the server returns.
  ASSERT_TRUE(Eventually([&] { return bus->LastError().starts_with("chat reconnecting: "); }));
  std::this_thread::sleep_for(300ms);  // a few failed dials
  StartServer();
  ASSERT_TRUE(Eventually([&] { return bus->ReaderUp(); }, 10s)) << bus->LastError();
  EXPECT_EQ(bus->LastError(), "");
  ASSERT_TRUE(Eventually([&] { return writerUp.load(); }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(writer.Say(Context::Background(), "chan", "three"));
  ASSERT_TRUE(Eventually([&] { return handled() == 3; }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(texts, (std::multiset<std::string>{"one", "two", "three"}));
  }
  // Three messages across a restart shows nothing was counted twice.
  EXPECT_EQ(Messages(*bus), 3);
  ASSERT_TRUE(bus->Stop());
  (void)writer.Disconnect();
}

// With no CA file the test's own certificate is not trusted, so Connect must fail during the TLS
// step.
TEST_F(BusInspircd, RefusesAServerItDoesNotTrust) {
  IrcOptions o = Irc();
  o.CAFile.clear();
  IrcClient c(AnonymousLogin(), "oauth:1", o);
  auto r = c.Connect();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("irc tls"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace qelm::chat
