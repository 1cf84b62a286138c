// The bus against the local Twitch peers: redemptions over EventSub, the
// stream poll with token refresh, moderation and rewards (the Helix peer
// also stands in for the gateway's REST routes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/chat/bus.h"
#include "core/chat/bus_test_support.h"
#include "core/timefmt.h"
#include "storage/chat_store.h"
#include "storage/db.h"

namespace qelm::chat {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::Eventually;

// One call of the token store, kept in call order so a test can check which account the bus wrote
// back and with which values; a field holds "" when the bus passed nothing for it.
struct Persisted {
  std::string kind, access, refresh, login, userID, expiresAt;
};

// Runs the bus against the twitch_eventsub.js node peer. StartPeer must come first, because
// PeerBus and Gateway read base_ and port_, which only StartPeer sets.
class TwitchBus : public test::BusFixture {
 protected:
  // responses are canned HTTP answers matched by method and path; script lists, per WebSocket
  // path, the steps the peer plays. If the peer fails to start, the test stops and shows what it
  // printed.
  void StartPeer(const json& responses = json::array(), const json& script = json::object()) {
    ASSERT_TRUE(qelm::testing::StartNodePeer(peer_, "twitch_eventsub.js",
                                             {"--responses", responses.dump(), "--script", script.dump()}, port_))
        << peer_.Output();
    // The Helix and OAuth endpoints and the gateway all share this one base, so a single peer
    // answers and logs every HTTP request.
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    SetSettings([&](config::AppConfig& s) {
      s.TwitchChannel = "#Chan";
      s.TwitchClientID = "client-1";
    });
  }
  // Runs after each test's own checks and fails the test if the peer printed "violation "
  // anywhere.
  void TearDown() override { EXPECT_THAT(peer_.Output(), ::testing::Not(HasSubstr("violation "))) << peer_.Output(); }

  // A bus at the peer's addresses whose token store writes back into the settings.
  std::unique_ptr<Bus> PeerBus(const std::function<void(BusOptions&)>& tweak = {}) {
    // The short EventSub back-off and 150 ms poll keep the tests fast, and the 5 s poll timeout
    // leaves room for slow answers.
    BusOptions o;
    o.Twitch = twitch::ClientEndpoints{base_, base_};
    o.EventSubURL = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
    o.EventSubBackoffStart = 20ms;
    o.PollInterval = 150ms;
    o.PollTimeout = 5s;
    // Nothing listens there: the IRC side only retries.
    o.Irc.Endpoint = IrcEndpoint{"127.0.0.1", std::to_string(qelm::testing::FreePort()), false};
    // A 5 s first back-off keeps the failing IRC loop from retrying often during a test.
    o.BackoffStart = 5s;
    // The tweak runs last, so it can override any of the values set above.
    if (tweak) tweak(o);
    return std::make_unique<Bus>(
        hub_, db_,
        [this] {
          std::lock_guard lock(settingsMu_);
          return settings_;
        },
        [this](const std::string& kind, const std::string& access, const std::string& refresh,
               const std::string& login, const std::string& userID, const std::string& expiresAt) -> Status {
          // The same mutex as the settings getter, so a poll never sees a half-written account.
          std::lock_guard lock(settingsMu_);
          persisted_.push_back({kind, access, refresh, login, userID, expiresAt});
          // Only non-empty values overwrite: a refresh that returns no refresh_token leaves the
          // stored one in place.
          auto keep = [](std::string& field, const std::string& v) {
            if (!v.empty()) field = v;
          };
          // Any kind other than "user" is written to the bot's fields.
          bool user = kind == "user";
          keep(user ? settings_.TwitchOAuth : settings_.TwitchBotOAuth, access);
          keep(user ? settings_.TwitchUserRefresh : settings_.TwitchBotRefresh, refresh);
          keep(user ? settings_.TwitchUser : settings_.TwitchBotUser, login);
          keep(user ? settings_.TwitchUserID : settings_.TwitchBotUserID, userID);
          keep(user ? settings_.TwitchUserExpiresAt : settings_.TwitchBotExpiresAt, expiresAt);
          // An empty Status counts as success, so the bus goes on with the new tokens.
          return {};
        },
        std::move(o));
  }
  // Makes the configured user the channel owner: the login "Chan" matches the fixture's "#Chan",
  // and its id is "1000". Passing "" leaves no token, which EventSub rejects.
  void Streamer(std::string token = "oauth:user-token") {
    SetSettings([&](config::AppConfig& s) {
      s.TwitchUser = "Chan";
      s.TwitchUserID = "1000";
      s.TwitchOAuth = token;
    });
  }
  // Re-reads the peer's whole output on each call, so the result grows as the bus makes more
  // requests. An empty method or path matches any.
  std::vector<json> Requests(const std::string& method = "", const std::string& path = "") {
    std::vector<json> out;
    std::istringstream lines(peer_.Output());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("request ")) continue;
      // substr(8) skips the "request " prefix; the rest of the line is one JSON object per
      // request.
      json r = json::parse(line.substr(8));
      if ((method.empty() || r["method"] == method) && (path.empty() || r["path"] == path)) out.push_back(r);
    }
    return out;
  }
  std::vector<Persisted> PersistedCalls() {
    std::lock_guard lock(settingsMu_);
    return persisted_;
  }

  qelm::testing::Process peer_;
  int port_ = 0;
  std::string base_;
  std::vector<Persisted> persisted_;
};

// Builds the event part of a redemption notification. Only the id and display name vary; each
// event carries user login "viewer", input "hello", reward title "Pull" and cost 100.
json RedemptionEvent(const std::string& id, const std::string& userName) {
  return {{"id", id},
          {"user_id", "42"},
          {"user_login", "viewer"},
          {"user_name", userName},
          {"user_input", "hello"},
          {"status", "unfulfilled"},
          {"redeemed_at", "2025-03-01T18:00:00.5Z"},
          {"reward", {{"id", "rw1"}, {"title", "Pull"}, {"cost", 100}}}};
}

// On /ws the peer greets session s1, waits up to 8000 ms for the subscription, sends r1, then
// moves the client to /ws2. There it sends r1 again and then r2. Each of the two handlers must see
// each id exactly once.
TEST_F(TwitchBus, RedemptionsReachEveryHandlerOnceAcrossReconnects) {
  const std::string type = "channel.channel_points_custom_reward_redemption.add";
  json script = {
      {"/ws",
       {{{"welcome", {{"id", "s1"}, {"keepalive", 10}}}},
        {{"await_subscription", {{"session", "s1"}, {"within", 8000}}}},
        {{"notification", {{"type", type}, {"event", RedemptionEvent("r1", "  ")}}}},
        {{"reconnect", {{"id", "s1"}, {"url", "/ws2"}}}},
        {{"silent", true}}}},
      // EventSub may deliver again what it sent before the move.
      {"/ws2",
       {{{"welcome", {{"id", "s2"}, {"keepalive", 10}}}},
        {{"notification", {{"type", type}, {"event", RedemptionEvent("r1", "  ")}}}},
        {{"notification", {{"type", type}, {"event", RedemptionEvent("r2", "Viewer")}}}},
        {{"silent", true}}}},
  };
  StartPeer(json::array(), script);
  // An empty token: the first attempts must fail with the owner-authorization error.
  Streamer("");
  auto bus = PeerBus();

  std::mutex mu;
  std::multiset<std::string> first, second;
  auto sub1 = bus->OnRedemption([&](twitch::Redemption r) {
    std::lock_guard lock(mu);
    first.insert(r.ID);
  });
  auto sub2 = bus->OnRedemption([&](twitch::Redemption r) {
    std::lock_guard lock(mu);
    second.insert(r.ID + "/" + r.UserInput);
  });

  // Without the streamer's token the loop shows why and keeps retrying,
  // reading the settings anew each time.
  ASSERT_TRUE(bus->StartEventSub());
  // The second start takes another reference rather than a second loop, so the first StopEventSub
  // below leaves the loop running.
  ASSERT_TRUE(bus->StartEventSub());
  ASSERT_TRUE(Eventually([&] { return bus->EventSubError() == "authorize as the channel owner for EventSub rewards"; }));
  bus->StopEventSub();  // one reference is left: the loop keeps going
  // The loop reads the settings on each retry, so this token is picked up without a restart.
  Streamer();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return first.contains("r2") && second.contains("r2/hello");
  }, 15s)) << peer_.Output();
  ASSERT_TRUE(peer_.WaitForOutput("path=/ws2 send notification", 5s));
  // Success clears the error the failed attempts left.
  EXPECT_EQ(bus->EventSubError(), "");
  bus->StopEventSub();
  bus.reset();  // waits for the redemption tasks

  // Multisets, so a second delivery of r1 through /ws2 would show up as a duplicate.
  EXPECT_EQ(first, (std::multiset<std::string>{"r1", "r2"}));
  EXPECT_EQ(second, (std::multiset<std::string>{"r1/hello", "r2/hello"}));
  // The broadcasts follow the de-duplicated redemptions: two, not the three notifications.
  auto rewards = recorder_->Of("chat:reward");
  ASSERT_EQ(rewards.size(), 2u);
  std::map<std::string, json> byID;
  // Keyed by id so the checks do not depend on the order of the broadcasts.
  for (const auto& r : rewards) byID[r.payload["id"]] = r.payload;
  EXPECT_EQ(byID["r1"]["user"], "viewer");  // a blank display name shows the login
  EXPECT_EQ(byID["r2"]["user"], "Viewer");
  EXPECT_EQ(byID["r1"]["cost"], 100);
  EXPECT_EQ(byID["r1"]["redeemedAt"], "2025-03-01T18:00:00.5Z");
  EXPECT_EQ(byID["r1"]["input"], "hello");
  auto events = recorder_->Of("chat:event");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.payload["kind"], "redemption");
    EXPECT_EQ(e.payload["message"], "Pull");
  }

  // The streamer's own login is the channel: no lookup for the broadcaster.
  EXPECT_TRUE(Requests("GET", "/helix/users").empty());
  // Only one subscription: the session moved to by the reconnect is not subscribed again, and the
  // request carries the first session's id s1.
  auto subs = Requests("POST", "/helix/eventsub/subscriptions");
  ASSERT_EQ(subs.size(), 1u);
  json body = json::parse(subs[0]["body"].get<std::string>());
  EXPECT_EQ(body["type"], type);
  EXPECT_EQ(body["version"], "1");
  EXPECT_EQ(body["condition"]["broadcaster_user_id"], "1000");
  EXPECT_EQ(body["transport"]["session_id"], "s1");
}

// The peer repeats r1 after a 1500 ms pause, then sends r2. In that pause the test pushes 300 chat
// messages through the bus, so a repeated redemption must be caught even after that much chat has
// passed.
TEST_F(TwitchBus, RedemptionRepeatedAfterBusyChatIsStillDropped) {
  const std::string type = "channel.channel_points_custom_reward_redemption.add";
  json script = {{"/ws",
                  {{{"welcome", {{"id", "s1"}, {"keepalive", 10}}}},
                   {{"await_subscription", {{"session", "s1"}, {"within", 8000}}}},
                   {{"notification", {{"type", type}, {"event", RedemptionEvent("r1", "Viewer")}}}},
                   {{"sleep", 1500}},
                   {{"notification", {{"type", type}, {"event", RedemptionEvent("r1", "Viewer")}}}},
                   {{"notification", {{"type", type}, {"event", RedemptionEvent("r2", "Viewer")}}}},
                   {{"silent", true}}}}};
  StartPeer(json::array(), script);
  Streamer();
  auto bus = PeerBus();
  std::mutex mu;
  std::multiset<std::string> seen;
  auto sub3 = bus->OnRedemption([&](twitch::Redemption r) {
    std::lock_guard lock(mu);
    seen.insert(r.ID);
  });
  ASSERT_TRUE(bus->StartEventSub());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.contains("r1");
  }, 10s)) << peer_.Output();
  // More chat than the message de-duplication remembers.
  for (int i = 0; i < 300; ++i) bus->DispatchIncoming(Incoming{.ID = "m" + std::to_string(i), .User = "a", .Text = "hi"});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.contains("r2");
  }, 10s)) << peer_.Output();
  // At the end only r1 and r2 may be present, and r1 only once.
  bus->StopEventSub();
  bus.reset();
  EXPECT_EQ(seen, (std::multiset<std::string>{"r1", "r2"}));
}

// The 401 answer to the broadcaster lookup has times 0 and is served on every try. The error must
// stay visible while the loop retries, and be cleared by StopEventSub.
TEST_F(TwitchBus, LastingFailureStaysUntilTheAccountIsMended) {
  StartPeer(json::array({{{"method", "GET"}, {"path", "/helix/users"}, {"status", 401}, {"body", "bad token"}, {"times", 0}}}));
  SetSettings([](config::AppConfig& s) {
    s.TwitchUser = "someone";  // not the channel: the broadcaster is looked up
    s.TwitchOAuth = "tok";
  });
  auto bus = PeerBus();
  ASSERT_TRUE(bus->StartEventSub());
  ASSERT_TRUE(Eventually([&] { return bus->EventSubError().find("401") != std::string::npos; })) << peer_.Output();
  bus->StopEventSub();
  EXPECT_EQ(bus->EventSubError(), "");
}

// The first stream answer is offline once, and after it every answer is live. The first poll only
// sets the starting state: the later switch to live gives one online event and one OnLiveChange
// call with 7 viewers.
TEST_F(TwitchBus, PollRaisesOnlineOnceAfterTheFirstPoll) {
  json live = {{"data",
                {{{"id", "s"},
                  {"user_id", "id-chan"},
                  {"type", "live"},
                  {"viewer_count", 7},
                  {"title", "Stream"},
                  {"game_name", "Game"},
                  {"started_at", "2025-03-01T18:00:00Z"}}}}};
  StartPeer(json::array({{{"method", "GET"}, {"path", "/helix/streams"}, {"body", {{"data", json::array()}}}},
                         {{"method", "GET"}, {"path", "/helix/streams"}, {"body", live}, {"times", 0}},
                         {{"method", "GET"},
                          {"path", "/helix/channels"},
                          {"body", {{"data", {{{"title", "Offline title"}, {"game_name", "Idle"}}}}}},
                          {"times", 0}}}));
  Streamer();
  auto bus = PeerBus();
  std::mutex mu;
  std::vector<std::pair<bool, int64_t>> flips;
  auto sub4 = bus->OnLiveChange([&](bool on, StreamState s) {
    std::lock_guard lock(mu);
    flips.emplace_back(on, s.Viewers);
  });
  ASSERT_TRUE(bus->Start());
  // Three stats: the offline first poll and at least two live polls, which must not repeat the
  // online event.
  ASSERT_TRUE(recorder_->WaitCount("chat:stats", 3, 10s)) << peer_.Output();
  ASSERT_TRUE(bus->Stop());

  auto stats = recorder_->Of("chat:stats");
  EXPECT_EQ(stats[0].payload["live"], false);
  EXPECT_EQ(stats[0].payload["title"], "Offline title");  // the channel fills in while offline
  EXPECT_EQ(stats[1].payload["live"], true);
  EXPECT_EQ(stats[1].payload["viewers"], 7);
  EXPECT_EQ(stats[1].payload["game"], "Game");
  std::vector<json> online;
  for (const auto& e : recorder_->Of("chat:event")) online.push_back(e.payload);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0]["kind"], "online");
  EXPECT_EQ(online[0]["message"], "2025-03-01T18:00:00Z");
  EXPECT_EQ(online[0]["viewers"], 7);
  std::lock_guard lock(mu);
  EXPECT_EQ(flips, (std::vector<std::pair<bool, int64_t>>{{true, 7}}));
  // LiveKnown is true once a poll has settled the state.
  EXPECT_TRUE(bus->LiveKnown());
}

// The stream answers are off, live, off, live, then off for good. The first off is the starting
// state, so exactly four flips follow. Equal bodies at different times must each count as a
// change, not as a repeat.
TEST_F(TwitchBus, EveryFlipOfTheStreamIsKeptNotTakenForARepeat) {
  json live = {{"data",
                {{{"id", "s"}, {"user_id", "id-chan"}, {"type", "live"}, {"viewer_count", 7},
                  {"started_at", "2025-03-01T18:00:00Z"}}}}};
  json off = {{"data", json::array()}};
  // Offline, live, offline, live, offline: four flips after the first poll,
  // two of each looking the same.
  json responses = json::array();
  // Answers without times are served once each, in this order.
  for (const json& body : {off, live, off, live}) {
    responses.push_back({{"method", "GET"}, {"path", "/helix/streams"}, {"body", body}});
  }
  responses.push_back({{"method", "GET"}, {"path", "/helix/streams"}, {"body", off}, {"times", 0}});
  StartPeer(responses);
  Streamer();
  auto bus = PeerBus();
  std::atomic<int> flips{0};
  auto sub = bus->OnLiveChange([&](bool, StreamState) { ++flips; });
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(Eventually([&] { return flips == 4; }, 10s)) << peer_.Output();
  ASSERT_TRUE(recorder_->WaitCount("chat:event", 4, 5s));
  ASSERT_TRUE(bus->Stop());
  std::vector<std::string> kinds;
  for (const auto& e : recorder_->Of("chat:event")) kinds.push_back(e.payload["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"online", "offline", "online", "offline"}));
  // Each flip is also stored as a chat event row: four rows.
  auto rows = db_->ListChatEvents(10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
  // The event's own text stays as it was.
  EXPECT_EQ(recorder_->Of("chat:event")[1].payload["system"], "offline");
  EXPECT_EQ(recorder_->Of("chat:event")[2].payload["message"], "2025-03-01T18:00:00Z");
}

// The bus keeps the id of the channel it runs on. A request for another channel looks that channel
// up without replacing the kept id. Going back to #Chan then needs no further lookup.
TEST_F(TwitchBus, TheCachedChannelIdServesOnlyItsChannel) {
  StartPeer();
  Streamer();
  auto bus = PeerBus();
  bus->SkipNetworkStart();
  // With the streamer's own login as the channel, "1000" is used with no users lookup.
  ASSERT_TRUE(bus->Start());  // the bus's channel is "chan", the streamer's own
  ASSERT_TRUE(bus->FulfillRedemption(Context::Background(), "rw", "r1"));
  // The settings now name another channel while the bus still runs on "chan".
  SetSettings([](config::AppConfig& s) { s.TwitchChannel = "#Other"; });
  ASSERT_TRUE(bus->FulfillRedemption(Context::Background(), "rw", "r2"));
  std::vector<std::string> ids;
  for (const auto& r : Requests("PATCH")) {
    // The params are logged as a list of key/value pairs; only broadcaster_id is collected from
    // each PATCH.
    for (const auto& [k, v] : r["params"].get<std::vector<std::pair<std::string, std::string>>>())
      if (k == "broadcaster_id") ids.push_back(v);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1000", "id-other"})) << peer_.Output();
  // The lookup for the other channel did not replace the bus's own id.
  SetSettings([](config::AppConfig& s) { s.TwitchChannel = "#Chan"; });
  ASSERT_TRUE(bus->FulfillRedemption(Context::Background(), "rw", "r3"));
  // One users lookup in all: the one for #Other.
  EXPECT_EQ(Requests("GET", "/helix/users").size(), 1u);
  ASSERT_TRUE(bus->Stop());
}

// The subscription POST is refused with 429 and Retry-After 1. The next attempt must wait about
// that second, not the bus's own 20 ms back-off.
TEST_F(TwitchBus, EventSubWaitsAsLongAsTwitchAsks) {
  json script = {{"/ws", {{{"welcome", {{"id", "s1"}, {"keepalive", 10}}}}, {{"silent", true}}}}};
  StartPeer(json::array({{{"method", "POST"},
                          {"path", "/helix/eventsub/subscriptions"},
                          {"status", 429},
                          {"headers", {{"Retry-After", "1"}}},
                          {"body", {{"message", "slow down"}}}}}),
            script);
  Streamer();
  auto bus = PeerBus();  // its own back-off starts at 20 ms
  auto subscriptions = [&] { return Requests("POST", "/helix/eventsub/subscriptions").size(); };
  ASSERT_TRUE(bus->StartEventSub());
  ASSERT_TRUE(Eventually([&] { return subscriptions() >= 1; }, 10s)) << peer_.Output();
  // Taken only once the first request is logged, so this is no earlier than the refusal itself.
  // The 900 ms limit allows 100 ms of timing slack.
  auto refused = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return subscriptions() >= 2; }, 10s)) << peer_.Output();
  EXPECT_GE(std::chrono::steady_clock::now() - refused, 900ms);
  bus->StopEventSub();
}

// The user token expires in 9 minutes and the bot's expiry cannot be parsed, so both are
// refreshed. The peer answers the two token POSTs in order, user first. Together with the next
// test, 9 minutes away is due for refresh and 11 minutes away is not.
TEST_F(TwitchBus, PollRefreshesTokensNearExpiry) {
  StartPeer(json::array({{{"method", "POST"},
                          {"path", "/oauth2/token"},
                          {"body", {{"access_token", "user-new"}, {"expires_in", 14400}, {"token_type", "bearer"}}}},
                         {{"method", "POST"},
                          {"path", "/oauth2/token"},
                          {"body", {{"access_token", "bot-new"}, {"refresh_token", "bot-r2"}, {"expires_in", 14400}}}}}));
  const Time now = Clock::now();
  Streamer("oauth:user-old");
  SetSettings([&](config::AppConfig& s) {
    s.TwitchUserRefresh = "user-r1";
    s.TwitchUserExpiresAt = FormatDBTime(now + 9min);
    s.TwitchBotUser = "helper";
    s.TwitchBotUserID = "77";
    s.TwitchBotOAuth = "bot-old";
    s.TwitchBotRefresh = "bot-r1";
    // An expiry that cannot be parsed is treated as due.
    s.TwitchBotExpiresAt = "soon";  // unreadable: refreshed
  });
  auto bus = PeerBus();
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(recorder_->WaitCount("chat:stats", 2, 10s)) << peer_.Output();
  ASSERT_TRUE(bus->Stop());

  auto calls = PersistedCalls();
  ASSERT_EQ(calls.size(), 2u) << peer_.Output();
  EXPECT_EQ(calls[0].kind, "user");
  EXPECT_EQ(calls[0].access, "user-new");
  // The user answer carries no refresh_token, so the bus passes the old one.
  EXPECT_EQ(calls[0].refresh, "user-r1");  // the answer had none: the old one stays
  EXPECT_EQ(calls[0].login, "streamer");   // from the validation
  EXPECT_EQ(calls[0].userID, "1000");
  auto at = ParseRFC3339(calls[0].expiresAt);
  ASSERT_TRUE(at) << calls[0].expiresAt;
  EXPECT_TRUE(calls[0].expiresAt.ends_with("Z")) << calls[0].expiresAt;
  // expires_in 14400 s is counted from the refresh, within 30 s of the test's clock.
  EXPECT_NEAR(std::chrono::duration<double>(*at - now).count(), 14400, 30);
  EXPECT_EQ(calls[1].kind, "bot");
  EXPECT_EQ(calls[1].access, "bot-new");
  EXPECT_EQ(calls[1].refresh, "bot-r2");
  auto refreshes = Requests("POST", "/oauth2/token");
  // Two token POSTs only, though the polls keep running until two stats arrive: the new expiries
  // hold.
  ASSERT_EQ(refreshes.size(), 2u);  // the fresh expiries hold for the later polls
  EXPECT_THAT(refreshes[0]["body"].get<std::string>(), HasSubstr("refresh_token=user-r1"));
}

// An 11 minute expiry is not refreshed, but the poll still writes the account back, filling in the
// missing user id and the login from validation and keeping the expiry as stored.
TEST_F(TwitchBus, PollLeavesFreshTokensAndCompletesMissingIDs) {
  StartPeer();
  const std::string expiry = FormatDBTime(Clock::now() + 11min);
  Streamer("oauth:user-token");
  SetSettings([&](config::AppConfig& s) {
    s.TwitchUserID = "";
    s.TwitchUserRefresh = "user-r1";
    s.TwitchUserExpiresAt = expiry;
  });
  auto bus = PeerBus();
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(recorder_->WaitCount("chat:stats", 1, 10s)) << peer_.Output();
  ASSERT_TRUE(bus->Stop());
  EXPECT_TRUE(Requests("POST", "/oauth2/token").empty());
  auto calls = PersistedCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].kind, "user");
  // The "oauth:" prefix of the stored token is dropped before it is passed to the store.
  EXPECT_EQ(calls[0].access, "user-token");  // without the IRC prefix
  EXPECT_EQ(calls[0].refresh, "user-r1");
  EXPECT_EQ(calls[0].login, "streamer");
  EXPECT_EQ(calls[0].userID, "1000");
  EXPECT_EQ(calls[0].expiresAt, expiry);
}

TEST_F(TwitchBus, StalledPollIsCutOffAndTheNextOneRuns) {
  // Only the first streams request is held for 20000 ms; the ones after it are answered at once.
  StartPeer(json::array({{{"method", "GET"}, {"path", "/helix/streams"}, {"delay", 20000}, {"body", {{"data", json::array()}}}}}));
  Streamer();
  // The first poll's stream request would wait 20 s; cut off, it gives way
  // to the next poll, which the peer answers at once.
  auto bus = PeerBus([](BusOptions& o) { o.PollTimeout = 500ms; });
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(recorder_->WaitCount("chat:stats", 1, 5s)) << peer_.Output();
  ASSERT_TRUE(bus->Stop());
}

// Adds the gateway settings and one context, with a 10 s timeout, shared by the calls of each
// test.
class TwitchModeration : public TwitchBus {
 protected:
  void Gateway() {
    SetSettings([&](config::AppConfig& s) {
      s.GatewayURL = base_;
      s.GatewayToken = "gw-token";
    });
  }
  Context ctx_ = Context::Background().WithTimeout(10s);
};

TEST_F(TwitchModeration, BanFallsBackToHelixWhenTheGatewayFails) {
  // The gateway's ban route fails with 500 on every call, so each ban needs the Helix path.
  StartPeer(json::array({{{"method", "POST"}, {"path", "/v1/moderation/bans"}, {"status", 500}, {"body", "down"}, {"times", 0}}}));
  Streamer();
  Gateway();
  auto bus = PeerBus();
  ASSERT_TRUE(bus->Start());

  // A login that is only blanks fails before any request reaches the gateway.
  auto blank = bus->BanUser(ctx_, "   ", 0, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "login is required");
  EXPECT_TRUE(Requests("POST", "/v1/moderation/bans").empty());

  // The login is trimmed before the gateway body and the Helix lookup. The gateway is tried first,
  // then Helix with the streamer as moderator and the user id the peer gives for "viewer".
  ASSERT_TRUE(bus->BanUser(ctx_, " viewer ", 600, "spam")) << peer_.Output();
  auto gw = Requests("POST", "/v1/moderation/bans");
  ASSERT_EQ(gw.size(), 1u);
  EXPECT_EQ(json::parse(gw[0]["body"].get<std::string>()),
            (json{{"login", "viewer"}, {"duration", 600}, {"reason", "spam"}}));
  EXPECT_EQ(gw[0]["headers"]["authorization"], "Bearer gw-token");
  auto helix = Requests("POST", "/helix/moderation/bans");
  ASSERT_EQ(helix.size(), 1u);
  EXPECT_THAT(helix[0]["query"].get<std::string>(), HasSubstr("moderator_id=1000"));
  json body = json::parse(helix[0]["body"].get<std::string>());
  EXPECT_EQ(body["data"]["user_id"], "id-viewer");
  EXPECT_EQ(body["data"]["duration"], 600);

  // With no account that can moderate, the caller sees that, not the gateway.
  SetSettings([](config::AppConfig& s) { s.TwitchOAuth = ""; });
  auto none = bus->BanUser(ctx_, "viewer", 0, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "authorize a moderator account");
  ASSERT_TRUE(bus->Stop());
}

// The gateway's state route replaces the Helix poll. It answers offline once, then live with one
// chatter for good. Although the user expiry is blank and so due, nothing is refreshed or written
// back and /helix/streams is never called.
TEST_F(TwitchModeration, GatewayPollGivesStateAndRefreshesNoToken) {
  StartPeer(json::array({{{"method", "GET"}, {"path", "/v1/chat/state"}, {"body", {{"live", false}}}},
                         {{"method", "GET"},
                          {"path", "/v1/chat/state"},
                          {"body",
                           {{"live", true},
                            {"viewers", 3},
                            {"uptime", "5м"},
                            {"chatters", {{{"id", "9"}, {"login", "viewer"}, {"displayName", "Viewer"}}}}}},
                          {"times", 0}}}));
  Streamer();
  Gateway();
  SetSettings([](config::AppConfig& s) {
    s.TwitchUserRefresh = "user-r1";
    s.TwitchUserExpiresAt = "";  // due, but the gateway keeps the tokens
  });
  auto bus = PeerBus();
  ASSERT_TRUE(bus->Start());
  ASSERT_TRUE(recorder_->WaitCount("chat:stats", 3, 10s)) << peer_.Output();
  ASSERT_TRUE(bus->Stop());
  auto stats = recorder_->Of("chat:stats");
  EXPECT_EQ(stats[1].payload["chatterCount"], 1);
  // The uptime string is passed on as the gateway gave it.
  EXPECT_EQ(stats[1].payload["uptime"], "5м");
  auto events = recorder_->Of("chat:event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["kind"], "online");
  EXPECT_EQ(events[0].payload["message"], "");  // the gateway gives no start time
  EXPECT_TRUE(Requests("POST", "/oauth2/token").empty());
  EXPECT_TRUE(Requests("GET", "/helix/streams").empty());
  EXPECT_TRUE(PersistedCalls().empty());
}

// Reward and redemption calls go through the gateway routes. With no gateway set, the grant and
// the reward list fail with fixed messages.
TEST_F(TwitchModeration, GatewayRoutesForRewardsAndRedemptions) {
  StartPeer(json::array({{{"method", "GET"}, {"path", "/v1/rewards"}, {"body", json::object()}},
                         {{"method", "POST"}, {"path", "/v1/rewards/fulfill"}, {"status", 500}, {"body", "no"}},
                         {{"method", "GET"},
                          {"path", "/v1/rewards/redemptions"},
                          {"body", {{"redemptions", {{{"id", "r1"}, {"rewardId", "rw1"}, {"rewardCost", 5}}}}, {"after", "c2"}}}}}));
  Streamer();
  auto bus = PeerBus();
  auto grant = bus->GrantBotModerator(ctx_);
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().Message(), "подключите канал через сервис бота");
  auto noRewards = bus->GetCustomRewards(ctx_);
  ASSERT_FALSE(noRewards);
  EXPECT_EQ(noRewards.error().Message(), "gateway is not configured");

  Gateway();
  auto rewards = bus->GetCustomRewards(ctx_);
  ASSERT_TRUE(rewards) << rewards.error().Message();
  EXPECT_TRUE(rewards->empty());

  // A refused fulfilment through the gateway is not retried through Helix.
  auto fulfil = bus->FulfillRedemption(ctx_, "rw1", "r1");
  ASSERT_FALSE(fulfil);
  EXPECT_THAT(fulfil.error().Message(), HasSubstr("500"));
  EXPECT_TRUE(Requests("PATCH", "/helix/channel_points/custom_rewards/redemptions").empty());
  EXPECT_EQ(json::parse(Requests("POST", "/v1/rewards/fulfill")[0]["body"].get<std::string>()),
            (json{{"rewardId", "rw1"}, {"redemptionId", "r1"}}));

  auto page = bus->GetRedemptions(ctx_, "rw1", "UNFULFILLED", "");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Redemptions.size(), 1u);
  EXPECT_EQ(page->Redemptions[0].RewardCost, 5);
  EXPECT_EQ(page->After, "c2");
  // The query keys appear in alphabetical order, and an empty cursor is still sent as "after=".
  EXPECT_EQ(Requests("GET", "/v1/rewards/redemptions")[0]["query"], "after=&rewardId=rw1&status=UNFULFILLED");

  // The id is trimmed and then form-encoded: the inner space becomes "+" and "&" becomes "%26".
  ASSERT_TRUE(bus->DeleteCustomReward(ctx_, " a b&c "));
  EXPECT_EQ(Requests("DELETE", "/v1/rewards")[0]["query"], "id=a+b%26c");
  // An id that is only blanks fails with no request.
  auto blank = bus->DeleteCustomReward(ctx_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "reward id is required");
}

}  // namespace
}  // namespace qelm::chat
