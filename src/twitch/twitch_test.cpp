/*
 * Tests the Twitch client at three levels. Pure helpers are called directly. Helix and OAuth calls
 * run against a Node peer that answers matching method and path with canned responses in list
 * order, and with its own answers once those are spent. EventSub sessions follow a per-path script
 * on the same peer. The peer logs each request as a "request " JSON line, and Requests() reads
 * these back to check the exact method, query, headers and body. The timing tests swap the
 * websocket for FakeSocket, whose shared FakeState records read deadlines and closing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <thread>

#include "twitch/client.h"
#include "twitch/eventsub.h"
#include "testing/support.h"

namespace qelm::twitch {
namespace {

using namespace std::chrono_literals;
using qelm::testing::Process;
using qelm::testing::StartNodePeer;
using ::testing::HasSubstr;

// BareToken trims outer whitespace, then strips one lowercase "oauth:" prefix, and IRCToken puts
// "oauth:" in front of that bare form. So "oauth:oauth:abc" keeps one prefix, "OAuth:abc" is no
// prefix match, and "oauth: abc" keeps the space after the colon. A bare form that ends up empty
// gives an empty IRC form too.
TEST(Tokens, BareAndIRCForms) {
  struct Case {
    const char* in;
    const char* bare;
    const char* irc;
  } cases[] = {
      {"  oauth:abc  ", "abc", "oauth:abc"},
      {"oauth:oauth:abc", "oauth:abc", "oauth:oauth:abc"},
      {"OAuth:abc", "OAuth:abc", "oauth:OAuth:abc"},
      {"oauth:", "", ""},
      {"abc", "abc", "oauth:abc"},
      {"oauth: abc", " abc", "oauth: abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BareToken(c.in), c.bare) << c.in;
    EXPECT_EQ(IRCToken(c.in), c.irc) << c.in;
  }
  // Port 0 falls back to 8080.
  EXPECT_EQ(RedirectURI(0), "http://localhost:8080/oauth/callback");
  EXPECT_EQ(RedirectURI(9000), "http://localhost:9000/oauth/callback");
  // Each state is 22 characters from the URL-safe base64 alphabet, and two calls in a row differ.
  auto a = NewState(), b = NewState();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 22u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

// Retry-After is read as whole seconds or as an HTTP date in each of the three formats here,
// measured from now: 08:51:07 minus 08:49:37 gives 90 s. Ratelimit-Reset is a Unix time, so
// 784111807 - 784111777 gives 30 s. Negative, past, unreadable or absent values give 0 s. With
// both headers the longer wait wins in each pair here: 10 s against 30 s gives 30 s, and 100 s
// against 30 s gives 100 s.
TEST(RetryDelay, HeaderForms) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const Time now = Clock::from_time_t(784111777);
  struct Case {
    net::Headers headers;
    std::chrono::seconds want;
  } cases[] = {
      {{{"Retry-After", "120"}}, 120s},
      {{{"Retry-After", "-5"}}, 0s},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:51:07 GMT"}}, 90s},
      {{{"Retry-After", "Sunday, 06-Nov-94 08:50:37 GMT"}}, 60s},
      {{{"Retry-After", "Sun Nov  6 08:50:07 1994"}}, 30s},
      {{{"Retry-After", "Sun, 06 Nov 1994 08:00:00 GMT"}}, 0s},
      {{{"Retry-After", "soon"}}, 0s},
      {{{"Ratelimit-Reset", "784111807"}}, 30s},
      {{{"Retry-After", "10"}, {"Ratelimit-Reset", "784111807"}}, 30s},
      {{{"Retry-After", "100"}, {"ratelimit-reset", "784111807"}}, 100s},
      {{}, 0s},
      // Numbers past any sane wait are read as the longest one, not as an
      // overflowed count.
      {{{"Retry-After", "9223372036854775807"}}, 3600s},
      {{{"Retry-After", "99999999999"}}, 3600s},
      {{{"Ratelimit-Reset", "9223372036854775807"}}, 3600s},
      {{{"Ratelimit-Reset", "-9223372036854775807"}}, 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelay(c.headers, now), c.want) << (c.headers.empty() ? "none" : c.headers[0].second);
  }
}

// A Twitch peer (Helix, OAuth and EventSub on one port) and a client aimed at it.
class TwitchPeer : public ::testing::Test {
 protected:
  // Passes the canned responses and the EventSub script to the peer as JSON arguments, then aims a
  // client at it for both endpoint bases. The client has no secret and no redirect URI, which is
  // why AppAccessToken is refused further down.
  void Start(const json& responses = json::array(), const json& script = json::object()) {
    ASSERT_TRUE(StartNodePeer(peer_, "twitch_eventsub.js", {"--responses", responses.dump(), "--script", script.dump()}, port_))
        << peer_.Output();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    client_ = std::make_unique<Client>("client-1", "", "", nullptr, ClientEndpoints{base_, base_});
  }
  void TearDown() override {
    // Any "violation " line in the peer's output fails the test, whatever the test itself checked.
    EXPECT_THAT(peer_.Output(), ::testing::Not(HasSubstr("violation "))) << peer_.Output();
  }
  // The requests the peer saw, in order.
  std::vector<json> Requests() {
    // Rereads all of the peer's output on each call, so the result counts every request since
    // Start. substr(8) skips the "request " prefix.
    std::vector<json> out;
    std::istringstream lines(peer_.Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("request ")) out.push_back(json::parse(line.substr(8)));
    }
    return out;
  }
  Process peer_;
  int port_ = 0;
  std::string base_;
  std::unique_ptr<Client> client_;
  Context ctx_;
};

TEST_F(TwitchPeer, GetUsersBatchesAndDeduplicates) {
  Start(json::array({{{"method", "GET"}, {"path", "/helix/users"}, {"body", {{"data", json::array()}}}},
                     {{"method", "GET"}, {"path", "/helix/users"}, {"status", 500}, {"body", "boom"}}}));
  // ids holds 0..119 plus " 7 ", a duplicate once trimmed, and a blank. logins holds " Name0".."
  // Name29" plus "name0", which duplicates " Name0" once trimmed and lowercased. That leaves 120
  // ids and 30 logins, 150 in all, sent 100 per request with ids before logins.
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) ids.push_back(std::to_string(i));
  std::vector<std::string> logins;
  for (int i = 0; i < 30; ++i) logins.push_back(" Name" + std::to_string(i));
  logins.push_back("name0");
  ids.push_back(" 7 ");
  ids.push_back("");

  // First call: the canned answers make the second batch fail.
  auto failed = client_->GetUsers(ctx_, "oauth:tok", ids, logins);
  // The first batch gets the canned empty answer and the second the canned 500, so the whole call
  // fails rather than returning a partial list.
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("get users: Twitch returned 500 Internal Server Error: boom"));

  auto users = client_->GetUsers(ctx_, "oauth:tok", ids, logins);
  ASSERT_TRUE(users) << users.error().Message();
  // The peer's own answers serve both batches now: 120 ids plus 30 logins.
  ASSERT_EQ(users->size(), 150u);
  EXPECT_EQ((*users)[0].ID, "0");
  EXPECT_EQ((*users)[149].Login, "name29");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // reqs[2] and reqs[3] are the two batches of the second call. The second holds ids 100..119 at
  // params 0..19 and the 30 logins from param 20 on. The "oauth:" prefix is stripped before the
  // Bearer header.
  EXPECT_EQ(reqs[2]["params"].size(), 100u);
  EXPECT_EQ(reqs[3]["params"].size(), 50u);
  EXPECT_EQ(reqs[3]["params"][19], json::array({"id", "119"}));
  EXPECT_EQ(reqs[3]["params"][20], json::array({"login", "name0"}));
  EXPECT_EQ(reqs[2]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(reqs[2]["headers"]["client-id"], "client-1");

  // With only blank inputs the call returns an empty list without sending anything, so the count
  // stays at 4.
  auto none = client_->GetUsers(ctx_, "tok", {" ", ""}, {"  "});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Requests().size(), 4u);

  auto one = client_->GetUsersByLogin(ctx_, "tok", "Streamer");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Login, "streamer");
  auto me = client_->GetCurrentUser(ctx_, "tok");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->ID, "1000");
}

TEST_F(TwitchPeer, RefusedAnswers) {
  Start(json::array({
      {{"method", "GET"}, {"path", "/helix/streams"}, {"status", 429}, {"headers", {{"Retry-After", "7"}}}, {"body", " slow down \n"}},
      {{"method", "GET"}, {"path", "/helix/channels"}, {"body", "x"}, {"repeat", (1 << 20) + 10}},
      {{"method", "GET"}, {"path", "/helix/chat/chatters"}, {"body", R"({"data":[{"user_id":"1"}],"pagination":{"cursor":"c"}})"}, {"cutShort", true}},
      {{"method", "GET"}, {"path", "/helix/users"}, {"body", {{"data", json::array()}}}, {"times", 2}},
      {{"method", "DELETE"}, {"path", "/helix/moderation/bans"}, {"status", 204}, {"body", ""}},
  }));
  auto stream = client_->GetStream(ctx_, "tok", "5");
  ASSERT_FALSE(stream);
  // A non-2xx answer becomes an apiError holding the numeric code, the status text, the body
  // trimmed of whitespace and, here, the Retry-After wait. Its message has the form "<operation>:
  // Twitch returned <status>: <body>".
  const apiError* api = stream.error().As<apiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 429);
  EXPECT_EQ(api->Status, "429 Too Many Requests");
  EXPECT_EQ(api->Message, "slow down");
  EXPECT_EQ(api->RetryAfter, 7s);
  EXPECT_EQ(stream.error().Message(), "get streams: Twitch returned 429 Too Many Requests: slow down");

  // The body is "x" repeated 1 MiB + 10 times, just past the 1048576-byte cap.
  auto big = client_->GetChannel(ctx_, "tok", "5");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(net::kind::kTooLarge)) << big.error().Message();
  EXPECT_THAT(big.error().Message(), HasSubstr("exceeds 1048576 bytes"));

  // The peer cuts this body short, and the call must fail with its own operation prefix.
  auto cut = client_->GetChatChatters(ctx_, "tok", "5", "6");
  ASSERT_FALSE(cut) << "a body cut short must fail";
  EXPECT_THAT(cut.error().Message(), HasSubstr("get chat chatters: "));

  // Both user lookups get an empty data list. GetCurrentUser reports no user, and GetUsersByLogin
  // names the login as it was given, with its quote escaped.
  auto me = client_->GetCurrentUser(ctx_, "tok");
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Message(), "get current Twitch user: Twitch returned no user");
  auto missing = client_->GetUsersByLogin(ctx_, "tok", "No\"body");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "user \"No\\\"body\" not found");

  // A 204 with an empty body counts as success, since there is no JSON to read.
  EXPECT_TRUE(client_->UnbanUser(ctx_, "tok", "1", "2", "3")) << "an empty 2xx answer succeeds";
}

TEST_F(TwitchPeer, PagingEndsOnARepeatedCursorAndAfterTheLastPage) {
  // Small pages: a thousand of them go on the peer's command line.
  auto page = [](const std::string& cursor) {
    return json{{"method", "GET"},
                {"path", "/helix/chat/chatters"},
                {"body", {{"data", json::array()}, {"pagination", {{"cursor", cursor}}}}}};
  };
  // c1, c2, then c1 again: a loop the peer would keep up for ever.
  json responses = json::array({page("c1"), page("c2"), page("c1")});
  // Then a peer that never stops handing out new cursors.
  for (int i = 0; i < 1000; ++i) responses.push_back(page("n" + std::to_string(i)));
  Start(responses);
  // Pages 1 and 2 give c1 and c2, and page 3 gives c1 again, so the call stops there instead of
  // following the loop.
  auto looped = client_->GetChatChatters(ctx_, "tok", "1", "2");
  ASSERT_FALSE(looped);
  EXPECT_THAT(looped.error().Message(), HasSubstr("helix paging: page 3 repeated an earlier cursor"));
  // This call reads the 1000 pages with fresh cursors, so the page cap, not the repeat check, ends
  // it.
  auto endless = client_->GetChatChatters(ctx_, "tok", "1", "2");
  ASSERT_FALSE(endless);
  EXPECT_THAT(endless.error().Message(), HasSubstr("helix paging: more than 1000 pages"));
}

TEST_F(TwitchPeer, SubscriptionThatExists) {
  // Runs on the peer's own answers alone. The peer answers a second create with the same session
  // and type with a Conflict body.
  Start();
  std::vector<std::pair<std::string, std::string>> cond = {{"broadcaster_user_id", "1"}};
  const std::string type = "channel.channel_points_custom_reward_redemption.add";
  ASSERT_TRUE(client_->CreateEventSubSubscription(ctx_, "tok", "s1", type, "", cond));
  auto again = client_->CreateEventSubSubscription(ctx_, "tok", "s1", type, "", cond);
  ASSERT_FALSE(again);
  // A conflict maps to kSubscriptionExists instead of an apiError, yet its message still quotes
  // the body.
  EXPECT_TRUE(again.error().Is(kSubscriptionExists));
  EXPECT_EQ(again.error().As<apiError>(), nullptr);
  EXPECT_THAT(again.error().Message(),
              HasSubstr("create eventsub subscription: eventsub subscription already exists: {\"error\":\"Conflict\""));
  // A session id of spaces is refused before any request, which is why only two requests are
  // logged.
  auto blank = client_->CreateEventSubSubscription(ctx_, "tok", "  ", type, "", cond);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "eventsub session id is empty");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The empty version argument is sent as "1", and the transport names the websocket session.
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()),
            json::parse(R"({"type":")" + type +
                        R"(","version":"1","condition":{"broadcaster_user_id":"1"},"transport":{"method":"websocket","session_id":"s1"}})"));
}

// Each operation sends exactly this method, path, query and body.
TEST_F(TwitchPeer, HelixRequestsOnTheWire) {
  Start(json::array({
      {{"method", "POST"}, {"path", "/helix/chat/messages"}, {"body", R"({"data":[{"is_sent":true}]})"}},
      {{"method", "POST"}, {"path", "/helix/chat/messages"}, {"body", R"({"data":[{"is_sent":false,"drop_reason":{"code":"x","message":"too fast"}}]})"}},
      {{"method", "POST"}, {"path", "/helix/chat/messages"}, {"body", R"({"data":[{"is_sent":false}]})"}},
      {{"method", "GET"}, {"path", "/helix/streams"}, {"body", R"({"data":[{"title":"T","game_name":"G","viewer_count":3,"started_at":"bad"}]})"}},
      {{"method", "GET"}, {"path", "/helix/schedule"}, {"status", 404}, {"body", "{}"}},
  }));
  // Each case holds a call and the exact method, path, query, body and error it must produce. An
  // empty error means the call must succeed, and an empty body string matches a request without a
  // body.
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string method, path, query, body, error;
  };
  // Title " Hi " is trimmed, and the blank Prompt is left out of both reward bodies.
  CreateCustomRewardInput reward{.Title = " Hi ", .Cost = 5, .Prompt = " ", .IsEnabled = true};
  UpdateCustomRewardInput update;
  // Assigns only the base part, so update gets every create field before its ID is set. ID " r1 "
  // reaches the query as r1.
  static_cast<CreateCustomRewardInput&>(update) = reward;
  update.ID = " r1 ";
  ScheduleSegmentInput seg{.StartTime = Clock::from_time_t(1700000000), .TimeZone = "Europe/Moscow", .DurationMin = 90,
                           .IsRecurring = false, .Title = "Stream"};
  // Turns a Result of any value into a plain Status, so calls that return a value fit the same
  // table.
  auto ok = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return {};
  };
  // Only the three messages, the stream and the schedule use canned answers; the rest get the
  // peer's own. An empty announcement color is sent as "primary". A ban of 0 seconds has no
  // duration field. False limit and cooldown flags appear in the update body but not in the create
  // body. The status "fulfilled " is sent as FULFILLED, and a 404 schedule reads as empty. Every
  // expected query lists its keys alphabetically.
  std::vector<Case> cases = {
      {"message pinned wins over reply",
       [&] { return client_->SendChatMessage(ctx_, "tok", "1", "2", "hi", {.ReplyParentMessageID = "p", .Pin = true}); },
       "POST", "/helix/chat/messages", "", R"({"broadcaster_id":"1","sender_id":"2","message":"hi","pin":true})", ""},
      {"message dropped with reason",
       [&] { return client_->SendChatMessage(ctx_, "tok", "1", "2", "hi", {.ReplyParentMessageID = "p"}); },
       "POST", "/helix/chat/messages", "", R"({"broadcaster_id":"1","sender_id":"2","message":"hi","reply_parent_message_id":"p"})",
       "send chat message: too fast"},
      {"message dropped without reason", [&] { return client_->SendChatMessage(ctx_, "tok", "1", "2", "hi", {}); }, "POST",
       "/helix/chat/messages", "", R"({"broadcaster_id":"1","sender_id":"2","message":"hi"})",
       "send chat message: message was dropped"},
      {"announcement", [&] { return client_->SendChatAnnouncement(ctx_, "tok", "1", "2", "hey", ""); }, "POST",
       "/helix/chat/announcements", "broadcaster_id=1&moderator_id=2", R"({"message":"hey","color":"primary"})", ""},
      {"stream", [&] { return ok(client_->GetStream(ctx_, "tok", "9")); }, "GET", "/helix/streams", "user_id=9", "", ""},
      {"ban permanent", [&] { return client_->BanUser(ctx_, "tok", "1", "2", "3", 0, ""); }, "POST", "/helix/moderation/bans",
       "broadcaster_id=1&moderator_id=2", R"({"data":{"user_id":"3","reason":""}})", ""},
      {"time-out", [&] { return client_->BanUser(ctx_, "tok", "1", "2", "3", 600, "spam"); }, "POST", "/helix/moderation/bans",
       "broadcaster_id=1&moderator_id=2", R"({"data":{"user_id":"3","reason":"spam","duration":600}})", ""},
      {"delete message", [&] { return client_->DeleteChatMessage(ctx_, "tok", "1", "2", "m"); }, "DELETE",
       "/helix/moderation/chat", "broadcaster_id=1&message_id=m&moderator_id=2", "", ""},
      {"chat settings", [&] { return client_->UpdateChatSettings(ctx_, "tok", "1", "2", {.SlowMode = false, .SlowModeWaitTime = 0}); },
       "PATCH", "/helix/chat/settings", "broadcaster_id=1&moderator_id=2", R"({"slow_mode":false,"slow_mode_wait_time":0})", ""},
      {"add moderator", [&] { return client_->AddModerator(ctx_, "tok", "1", "3"); }, "POST", "/helix/moderation/moderators",
       "broadcaster_id=1&user_id=3", "", ""},
      {"is moderator", [&] { return ok(client_->IsModerator(ctx_, "tok", " 1 ", "3 ")); }, "GET",
       "/helix/moderation/moderators", "broadcaster_id=1&user_id=3", "", ""},
      {"create reward", [&] { return ok(client_->CreateCustomReward(ctx_, "tok", " 1 ", reward)); }, "POST",
       "/helix/channel_points/custom_rewards", "broadcaster_id=1",
       R"({"title":"Hi","cost":5,"is_enabled":true,"is_user_input_required":false,"should_redemptions_skip_request_queue":false})",
       "create custom reward: empty response"},
      {"update reward", [&] { return ok(client_->UpdateCustomReward(ctx_, "tok", "1", update)); }, "PATCH",
       "/helix/channel_points/custom_rewards", "broadcaster_id=1&id=r1",
       R"({"title":"Hi","cost":5,"is_enabled":true,"is_user_input_required":false,"should_redemptions_skip_request_queue":false,)"
       R"("is_max_per_stream_enabled":false,"is_max_per_user_per_stream_enabled":false,"is_global_cooldown_enabled":false})",
       "update custom reward: empty response"},
      {"redemptions", [&] { return ok(client_->GetRedemptions(ctx_, "tok", "1", "r", "fulfilled ", "cur")); }, "GET",
       "/helix/channel_points/custom_rewards/redemptions",
       "after=cur&broadcaster_id=1&first=50&reward_id=r&sort=OLDEST&status=FULFILLED", "", ""},
      {"schedule 404 is empty", [&] { return ok(client_->GetSchedule(ctx_, "tok", "1", Clock::from_time_t(1700000000))); },
       "GET", "/helix/schedule", "broadcaster_id=1&first=25&start_time=2023-11-14T22%3A13%3A20Z", "", ""},
      {"schedule segment", [&] { return client_->UpdateScheduleSegment(ctx_, "tok", "1", "s", seg); }, "PATCH",
       "/helix/schedule/segment", "broadcaster_id=1&id=s",
       R"({"start_time":"2023-11-14T22:13:20Z","timezone":"Europe/Moscow","duration":"90","is_recurring":false,"title":"Stream"})", ""},
      {"search", [&] { return ok(client_->SearchCategories(ctx_, "tok", "just chatting")); }, "GET", "/helix/search/categories",
       "first=10&query=just+chatting", "", ""},
      {"webhook", [&] { return client_->CreateWebhookSubscription(ctx_, "tok", "t", "2", {{"user_id", "1"}}, "https://cb", "sec"); },
       "POST", "/helix/eventsub/subscriptions", "",
       R"({"type":"t","version":"2","condition":{"user_id":"1"},"transport":{"method":"webhook","callback":"https://cb","secret":"sec"}})", ""},
      {"delete subscription", [&] { return client_->DeleteSubscription(ctx_, "tok", " id1 "); }, "DELETE",
       "/helix/eventsub/subscriptions", "id=id1", "", ""},
  };
  // Each case must add exactly one request, checked against its own slot in the log, so a case
  // that sent two or none would shift every later check. The stream's unreadable started_at still
  // lets GetStream succeed. Both reward calls send their request before failing with "empty
  // response" on the peer's answer.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Status st = c.call();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
    auto reqs = Requests();
    ASSERT_EQ(reqs.size(), i + 1) << c.name;
    const json& r = reqs[i];
    EXPECT_EQ(r["method"], c.method) << c.name;
    EXPECT_EQ(r["path"], c.path) << c.name;
    EXPECT_EQ(r["query"], c.query) << c.name;
    EXPECT_EQ(r["body"], c.body) << c.name;
  }

  // Checks that fail before any request.
  size_t before = Requests().size();
  // The status DONE is refused locally, with a message shaped like a 400 answer. AppAccessToken
  // fails because the fixture's client has no secret. A client built with an empty id cannot
  // request a device code.
  struct Refusal {
    std::function<Status()> call;
    std::string error;
  } refusals[] = {
      {[&] { return ok(client_->IsModerator(ctx_, "tok", " ", "3")); }, "broadcaster and user id are required"},
      {[&] { return ok(client_->GetCustomRewards(ctx_, "tok", " ")); }, "broadcaster id is required"},
      {[&] {
         auto in = reward;
         // Enabling the per-stream limit while MaxPerStream stays 0 is refused.
         in.IsMaxPerStreamEnabled = true;
         return ok(client_->CreateCustomReward(ctx_, "tok", "1", in));
       },
       "max per stream must be at least 1"},
      {[&] {
         auto in = reward;
         in.Cost = 0;
         return ok(client_->CreateCustomReward(ctx_, "tok", "1", in));
       },
       "reward cost must be at least 1"},
      {[&] {
         auto in = update;
         in.ID = " ";
         return ok(client_->UpdateCustomReward(ctx_, "tok", "1", in));
       },
       "reward id is required"},
      {[&] { return client_->DeleteCustomReward(ctx_, "tok", "1", ""); }, "reward id is required"},
      {[&] { return ok(client_->GetRedemptions(ctx_, "tok", "1", "r", "DONE", "")); },
       "Twitch returned 400 Bad Request: rewardId and valid status are required"},
      {[&] { return ok(client_->AppAccessToken(ctx_)); }, "twitch client secret is not configured"},
      {[&] { return ok(Client("", "", "", nullptr, {base_, base_}).RequestDeviceCode(ctx_, {})); },
       "twitch client id is not configured"},
  };
  for (const Refusal& r : refusals) {
    Status st = r.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), r.error);
  }
  EXPECT_EQ(Requests().size(), before);
}

// The log order is a PATCH and a GET for each fulfil attempt (0..3), then the rewards list and two
// manageable lists (4..6), then the rewards list and one manageable list (7..8), then two chatters
// pages (9..10) and two device-token polls (11..12).
TEST_F(TwitchPeer, MultiStepOperations) {
  const char* path = "/helix/channel_points/custom_rewards/redemptions";
  const json rewards = {{"data", {{{"id", "a"}, {"title", "A"}, {"cost", 1}}, {{"id", "b"}, {"title", "B"}, {"cost", 2}}}}};
  // The first lookup lists another, canceled redemption before x. Only x's entry decides the
  // result, and its lowercase "fulfilled" counts as fulfilled.
  Start(json::array({
      {{"method", "PATCH"}, {"path", path}, {"status", 400}, {"body", "bad"}, {"times", 2}},
      {{"method", "GET"}, {"path", path}, {"body", {{"data", {{{"id", "other"}, {"status", "CANCELED"}}, {{"id", "x"}, {"status", "fulfilled"}}}}}}},
      {{"method", "GET"}, {"path", path}, {"body", {{"data", {{{"id", "x"}, {"status", "CANCELED"}}}}}}},
      {{"method", "GET"}, {"path", "/helix/channel_points/custom_rewards"}, {"body", rewards}},
      {{"method", "GET"}, {"path", "/helix/channel_points/custom_rewards"}, {"status", 500}, {"body", "e"}, {"times", 2}},
      {{"method", "GET"}, {"path", "/helix/channel_points/custom_rewards"}, {"body", rewards}},
      {{"method", "GET"}, {"path", "/helix/channel_points/custom_rewards"}, {"body", {{"data", {{{"id", "b"}, {"title", "B2"}, {"cost", 2}}}}}}},
      {{"method", "GET"}, {"path", "/helix/chat/chatters"}, {"body", R"({"data":[{"user_id":"1","user_login":"a","user_name":"A"}],"pagination":{"cursor":"next"}})"}},
      {{"method", "GET"}, {"path", "/helix/chat/chatters"}, {"body", R"({"data":[{"user_id":"2","user_login":"b","user_name":"B"}],"pagination":{}})"}},
      {{"method", "POST"}, {"path", "/oauth2/token"}, {"status", 400}, {"body", R"({"status":400,"message":"authorization_pending"})"}},
      {{"method", "POST"}, {"path", "/oauth2/token"}, {"status", 400}, {"body", R"({"error":"authorization_pending","message":"wait"})"}},
  }));
  // Fulfilled elsewhere: the 400 is looked behind and the call succeeds.
  EXPECT_TRUE(client_->FulfillRedemptionOnce(ctx_, "tok", "1", "r", "x"));
  // Same 400, but this time the lookup finds x CANCELED. The error wraps the original 400, which
  // still reads as an apiError.
  auto canceled = client_->FulfillRedemptionOnce(ctx_, "tok", "1", "r", "x");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Message(), "redemption canceled: fulfill redemption: Twitch returned 400 Bad Request: bad");
  EXPECT_EQ(canceled.error().As<apiError>()->StatusCode, 400);

  // The full list is read, then the manageable-only list. Both tries at the latter fail here, and
  // every reward is then marked manageable.
  auto all = client_->GetCustomRewards(ctx_, "tok", "1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].Manageable && (*all)[1].Manageable) << "manageable list failed twice";
  // Now the manageable list holds only b. So a is not manageable, and b takes its fields from that
  // list, title B2 included.
  auto some = client_->GetCustomRewards(ctx_, "tok", "1");
  ASSERT_TRUE(some);
  EXPECT_FALSE((*some)[0].Manageable);
  EXPECT_TRUE((*some)[1].Manageable);
  EXPECT_EQ((*some)[1].Title, "B2");

  // The first page's cursor "next" is sent as after=next, and the second page has no cursor, which
  // ends paging.
  auto chatters = client_->GetChatChatters(ctx_, "tok", "1", "2");
  ASSERT_TRUE(chatters);
  ASSERT_EQ(chatters->size(), 2u);
  EXPECT_EQ((*chatters)[1].DisplayName, "B");

  // A "status" that is a number matches nothing; an "error" text does.
  auto plain = client_->PollDeviceToken(ctx_, "dev");
  ASSERT_FALSE(plain);
  EXPECT_FALSE(plain.error().Is(kAuthorizationPending));
  EXPECT_THAT(plain.error().Message(), HasSubstr("poll device token: Twitch returned 400 Bad Request"));
  auto pending = client_->PollDeviceToken(ctx_, "dev");
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().Is(kAuthorizationPending));
  EXPECT_EQ(pending.error().Message(), "authorization pending");

  auto reqs = Requests();
  std::vector<std::string> seen;
  for (const auto& r : reqs) seen.push_back(r["method"].get<std::string>() + " " + r["query"].get<std::string>());
  EXPECT_EQ(seen[1], "GET broadcaster_id=1&id=x&reward_id=r");
  EXPECT_EQ(seen[5], "GET broadcaster_id=1&only_manageable_rewards=true");
  EXPECT_EQ(seen[6], "GET broadcaster_id=1&only_manageable_rewards=true");
  EXPECT_EQ(seen[9], "GET broadcaster_id=1&first=1000&moderator_id=2");
  EXPECT_EQ(seen[10], "GET after=next&broadcaster_id=1&first=1000&moderator_id=2");
  EXPECT_EQ(reqs[12]["body"], "client_id=client-1&device_code=dev&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(TwitchPeer, OAuth) {
  Start(json::array({{{"method", "POST"}, {"path", "/oauth2/token"},
                      {"body", R"({"access_token":"a","refresh_token":"r","expires_in":60,"token_type":"bearer","scope":["x","y"]})"}},
                     {{"method", "POST"}, {"path", "/oauth2/device"}, {"body", R"({"device_code":"d","interval":0,"user_code":"U"})"}}}));
  // The constructor trims the id, secret and redirect URI, as the URLs and form bodies below show.
  Client c(" client-1 ", " sec ", " http://localhost/cb ", nullptr, {base_, base_});
  // With the same empty first argument, the token URL carries an empty redirect_uri while the code
  // URL carries the configured one. Scopes are joined with a space, sent as +, and colons are sent
  // as %3A.
  EXPECT_EQ(c.AuthorizeURL("", "st", {"chat:read", "chat:edit"}),
            base_ + "/oauth2/authorize?client_id=client-1&force_verify=true&redirect_uri=&response_type=token&scope=chat%3Aread+chat%3Aedit&state=st");
  EXPECT_EQ(c.AuthorizationCodeURL("", "st", {}),
            base_ + "/oauth2/authorize?client_id=client-1&force_verify=true&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&response_type=code&scope=&state=st");
  auto tok = c.RefreshToken(ctx_, "old");
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->AccessToken, "a");
  EXPECT_EQ(tok->Scope, (std::vector<std::string>{"x", "y"}));
  // ExpiresAt adds expires_in to the given time: epoch plus 60 s.
  EXPECT_EQ(tok->ExpiresAt(Time{}), Time{} + 60s);
  auto dev = c.RequestDeviceCode(ctx_, {"a", "b"});
  ASSERT_TRUE(dev);
  // An interval of 0 in the answer is read as 5.
  EXPECT_EQ(dev->Interval, 5);
  // Validate strips the "oauth:" prefix, so reqs[2] carries Bearer tok.
  auto v = c.Validate(ctx_, "oauth:tok");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Login, "streamer");
  auto reqs = Requests();
  EXPECT_EQ(reqs[0]["body"], "client_id=client-1&client_secret=sec&grant_type=refresh_token&refresh_token=old");
  EXPECT_EQ(reqs[1]["body"], "client_id=client-1&scopes=a+b");
  EXPECT_EQ(reqs[2]["headers"]["authorization"], "Bearer tok");
}

// ---- EventSub against the peer ----

const char* kRedemptionType = "channel.channel_points_custom_reward_redemption.add";

// A complete redemption event. user_input keeps its spaces, and redeemed_at is passed on as the
// same text.
json RedemptionEvent(const std::string& id) {
  return {{"id", id}, {"user_id", "u1"}, {"user_login", "viewer"}, {"user_name", "Viewer"}, {"user_input", " hi "},
          {"status", "unfulfilled"}, {"reward", {{"id", "rw"}, {"title", "Pull"}, {"cost", 100}}},
          {"redeemed_at", "2024-01-02T03:04:05.123Z"}};
}

class EventSubPeer : public TwitchPeer {
 protected:
  // Aims the options at a path on the peer. If the test gave no Subscribe, it fills in one that
  // records each session id and subscribes to redemptions. It collects every redemption, and the
  // 20 s timeout bounds a run whose script never ends.
  Status Run(EventSubOptions opts, const std::string& path = "/ws") {
    opts.URL = "ws://127.0.0.1:" + std::to_string(port_) + path;
    if (!opts.Subscribe) {
      opts.Subscribe = [this](const Context& ctx, const std::string& session) {
        sessions_.push_back(session);
        return client_->CreateEventSubSubscription(ctx, "tok", session, kRedemptionType, "1", {{"broadcaster_user_id", "1"}});
      };
    }
    opts.OnRedemption = [this](const Redemption& r) { redemptions_.push_back(r); };
    return RunEventSub(Context().WithTimeout(20s), std::move(opts));
  }
  // Returns the offset of the first occurrence of text in the peer output, used to compare the
  // order of the peer's events. A line that never appears fails the test.
  size_t Line(const std::string& text) {
    size_t at = peer_.Output().find(text);
    EXPECT_NE(at, std::string::npos) << text << "\n" << peer_.Output();
    return at;
  }
  std::vector<std::string> sessions_;
  std::vector<Redemption> redemptions_;
};

TEST_F(EventSubPeer, ScriptWithReconnectAndRevocation) {
  // On /ws come a welcome and a wait until subscribed, then a redemption (kept), a follow of
  // another type (ignored) and a redemption without a reward (dropped), then a reconnect to /ws2.
  // /ws2 welcomes s2 after 300 ms and sends one more redemption and a revocation, which ends the
  // run with an error.
  json script = {
      {"/ws", json::array({
                  {{"welcome", {{"id", "s1"}, {"keepalive", 10}}}},
                  {{"await_subscription", {{"session", "s1"}, {"within", 10000}}}},
                  {{"notification", {{"type", kRedemptionType}, {"event", RedemptionEvent("r1")}}}},
                  {{"notification", {{"type", "channel.follow"}, {"event", {{"user_id", "u2"}}}}}},
                  {{"notification", {{"type", kRedemptionType}, {"event", {{"id", "r-no-reward"}}}}}},
                  {{"reconnect", {{"id", "s1"}, {"url", "/ws2"}}}},
                  {{"keepalive", true}},
                  {{"silent", true}},
              })},
      {"/ws2", json::array({
                   {{"sleep", 300}},
                   {{"welcome", {{"id", "s2"}}}},
                   {{"notification", {{"type", kRedemptionType}, {"event", RedemptionEvent("r2")}}}},
                   {{"revocation", {{"type", kRedemptionType}, {"status", "authorization_revoked"}}}},
                   {{"silent", true}},
               })},
  };
  Start(json::array(), script);
  Status st = Run({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "eventsub revoked channel.channel_points_custom_reward_redemption.add: authorization_revoked");
  // The reconnect keeps the subscription made for s1, so Subscribe never ran for s2.
  EXPECT_EQ(sessions_, std::vector<std::string>{"s1"});
  ASSERT_EQ(redemptions_.size(), 2u);
  EXPECT_EQ(redemptions_[0].ID, "r1");
  EXPECT_EQ(redemptions_[0].UserInput, " hi ");
  EXPECT_EQ(redemptions_[0].RewardCost, 100);
  EXPECT_EQ(redemptions_[0].RedeemedAt, "2024-01-02T03:04:05.123Z");
  EXPECT_EQ(redemptions_[1].ID, "r2");
  EXPECT_EQ(json(redemptions_[1])["rewardTitle"], "Pull");

  ASSERT_TRUE(peer_.WaitForOutput("conn=2 path=/ws2 closed", 3s)) << peer_.Output();
  ASSERT_TRUE(peer_.WaitForOutput("conn=1 path=/ws closed", 3s)) << peer_.Output();
  EXPECT_GT(Line("conn=1 path=/ws closed"), Line("conn=2 path=/ws2 send session_welcome"))
      << "the old connection must stay open until the new welcome";
  // The subscription was in place before the first notification was sent.
  EXPECT_LT(Line("conn=1 path=/ws subscribed"), Line("conn=1 path=/ws send notification"));
}

TEST_F(EventSubPeer, SessionEndings) {
  json script = {
      {"/silent", json::array({{{"welcome", {{"id", "a1"}, {"keepalive", 1}}}}, {{"silent", true}}})},
      {"/big", json::array({{{"welcome", {{"id", "b1"}}}}, {{"big", 2 << 20}}, {{"silent", true}}})},
      {"/notwelcome", json::array({{{"welcome", {{"id", "c1"}}}}, {{"reconnect", {{"id", "s1"}, {"url", "/ka"}}}}, {{"silent", true}}})},
      {"/ka", json::array({{{"keepalive", true}}, {{"silent", true}}})},
      {"/nourl", json::array({{{"welcome", {{"id", "d1"}}}}, {{"reconnect", {{"id", "s1"}, {"url", " "}}}}})},
      {"/noid", json::array({{{"welcome", {{"id", " "}}}}})},
      {"/closes", json::array({{{"welcome", {{"id", "e1"}}}}, {{"close", {{"code", 4007}, {"reason", "invalid reconnect"}}}}})},
  };
  Start(json::array(), script);

  auto start = std::chrono::steady_clock::now();
  // Keepalive 1 s plus the default grace of 2 s.
  Status st = Run({}, "/silent");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "websocket read: i/o timeout");
  // The wait is measured, so it must land between the 3 s window and 6 s.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);

  // A 2 MiB frame is over the 1 MiB read cap.
  st = Run({}, "/big");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "websocket read: message exceeds 1048576 bytes");

  // After a reconnect the first message must be a welcome. /ka starts with a keepalive, so the run
  // fails and both connections end up closed.
  st = Run({}, "/notwelcome");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "eventsub reconnect expected welcome, got session_keepalive");
  EXPECT_TRUE(peer_.WaitForOutput("path=/ka closed", 3s)) << peer_.Output();
  EXPECT_TRUE(peer_.WaitForOutput("path=/notwelcome closed", 3s)) << peer_.Output();

  st = Run({}, "/nourl");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "eventsub reconnect url is empty");

  // On a first welcome, a session id of spaces counts as missing.
  st = Run({}, "/noid");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "eventsub welcome missing session id");

  // A close frame ends the run with its code and reason.
  st = Run({}, "/closes");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "websocket closed by peer: 4007 invalid reconnect");

  EventSubOptions failing;
  failing.Subscribe = [](const Context&, const std::string&) -> Status { return Fail("Twitch returned 403 Forbidden: no"); };
  // The peer closes 4007 right after the welcome; the failing subscription ends the session first.
  st = Run(failing, "/closes");
  ASSERT_FALSE(st);
  // The subscribe error is returned as it is, without an eventsub prefix.
  EXPECT_EQ(st.error().Message(), "Twitch returned 403 Forbidden: no");

  // Nothing listens on a free port, so the dial fails.
  st = RunEventSub(Context(), {.URL = "ws://127.0.0.1:" + std::to_string(qelm::testing::FreePort()) + "/ws"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("eventsub dial: websocket dial"));

  // Options without a Subscribe are refused.
  st = RunEventSub(Context(), {.URL = "ws://127.0.0.1:" + std::to_string(port_) + "/closes"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "eventsub subscribe is not configured");
}

// ---- EventSub timing against a scripted socket ----

// What a scripted socket was asked; it outlives the socket the session deletes.
struct FakeState {
  std::deque<json> messages;
  std::vector<std::chrono::steady_clock::duration> deadlines;  // relative to when they were set
  bool closed = false;
};

// Serves the queued messages in order, then fails with "no more messages", which is how each
// timing test ends its session. Deadlines are stored relative to the moment they are set, so they
// can be checked against whole-second windows.
class FakeSocket : public Socket {
 public:
  explicit FakeSocket(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  Status Close() override {
    s_->closed = true;
    return {};
  }
  Status ReadJSON(json& out) override {
    if (s_->messages.empty()) return Fail("no more messages");
    out = s_->messages.front();
    s_->messages.pop_front();
    return {};
  }
  Status SetReadDeadline(std::chrono::steady_clock::time_point d) override {
    s_->deadlines.push_back(d - std::chrono::steady_clock::now());
    return {};
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// Wraps a payload in the metadata and payload envelope the session reads, with a fixed message_id.
json Msg(const std::string& type, json payload = json::object()) {
  return {{"metadata", {{"message_id", "1"}, {"message_type", type}}}, {"payload", std::move(payload)}};
}

// A message nested far deeper than any real one, under the size cap, must
// end the session with an error on the thread that runs it, not take the
// process down while the parsed value is copied; a member of the wrong type
// names its path.
TEST_F(EventSubPeer, AMistypedWelcomeEndsTheSessionWithAnError) {
  // The welcome's session.id is a number, and the error names that path and the expected type.
  json script = {
      {"/typed", json::array({{{"raw", R"({"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":5}}})"}}})},
  };
  Start(json::array(), script);
  Status st = Run({}, "/typed");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("eventsub welcome: session.id: expected string, got number"));
}

// A frame that does not read costs only itself: the session and the
// redemptions after it go on; each dropped redemption leaves its id in the log.
TEST_F(EventSubPeer, BadFramesAreSkippedAndDroppedRedemptionsLogged) {
  // Three frames cannot be read at all and are skipped: 400000 levels of nesting, text that is not
  // JSON, and a numeric message_id. Three redemptions lack a reward, have an empty id or carry a
  // numeric user_id, and are dropped with their id logged. Only r3 reaches OnRedemption, and the
  // revocation ends the run.
  json script = {
      {"/ws", json::array({
                  {{"welcome", {{"id", "b1"}}}},
                  {{"await_subscription", {{"session", "b1"}, {"within", 10000}}}},
                  {{"deep", 400000}},
                  {{"raw", "{not json"}},
                  {{"raw", R"({"metadata":{"message_id":7}})"}},
                  {{"notification", {{"type", kRedemptionType}, {"event", {{"id", "r-no-reward"}}}}}},
                  {{"notification", {{"type", kRedemptionType}, {"event", {{"id", ""}, {"reward", {{"id", "rw"}}}}}}}},
                  {{"notification", {{"type", kRedemptionType}, {"event", {{"id", "r-typed"}, {"user_id", 5}, {"reward", {{"id", "rw"}}}}}}}},
                  {{"notification", {{"type", kRedemptionType}, {"event", RedemptionEvent("r3")}}}},
                  {{"revocation", {{"type", kRedemptionType}, {"status", "authorization_revoked"}}}},
                  {{"silent", true}},
              })},
  };
  Start(json::array(), script);
  ::testing::internal::CaptureStderr();
  Status st = Run({});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("eventsub revoked"));
  ASSERT_EQ(redemptions_.size(), 1u);
  EXPECT_EQ(redemptions_[0].ID, "r3");
  size_t skipped = 0;
  // Counts the skip lines in the captured stderr.
  for (size_t at = log.find("eventsub frame skipped"); at != std::string::npos; at = log.find("eventsub frame skipped", at + 1)) ++skipped;
  EXPECT_EQ(skipped, 3u) << log;
  EXPECT_THAT(log, HasSubstr("JSON nested deeper than 128 levels"));
  EXPECT_THAT(log, HasSubstr("metadata.message_id: expected string, got number"));
  // An empty id is logged as id="".
  for (const char* id : {"id=r-no-reward", "id=\"\"", "id=r-typed"}) {
    EXPECT_THAT(log, HasSubstr(std::string("msg=\"eventsub redemption dropped\" ") + id)) << log;
  }
}

TEST(EventSubTiming, DeadlinesFollowTheKeepaliveWindow) {
  // True when d lies in (want - 1 s, want], since some time passes between setting a deadline and
  // recording it.
  auto near = [](std::chrono::steady_clock::duration d, std::chrono::seconds want) {
    return d <= want && d > want - 1s;
  };
  // The window after a welcome is the keepalive timeout plus 2 s, so 10 gives 12 s. A missing,
  // zero or null timeout uses 30 + 2 = 32 s.
  struct Case {
    json welcome;
    std::chrono::seconds want;
  } cases[] = {
      {{{"session", {{"id", "s"}, {"keepalive_timeout_seconds", 10}}}}, 12s},
      {{{"session", {{"id", "s"}}}}, 32s},
      {{{"session", {{"id", "s"}, {"keepalive_timeout_seconds", 0}}}}, 32s},
      {{{"session", {{"id", "s"}, {"keepalive_timeout_seconds", nullptr}}}}, 32s},
  };
  for (const Case& c : cases) {
    auto sock = std::make_shared<FakeState>();
    // A welcome, a keepalive and a message of unknown type, which must not end the session. The
    // fourth read fails, and that ends it.
    sock->messages = {Msg("session_welcome", c.welcome), Msg("session_keepalive"), Msg("mystery")};
    int subscribed = 0;
    Status st = RunEventSub(Context(), {.URL = "ws://x/ws",
                                        .Dial = [&](const Context&, const std::string&) -> Result<std::unique_ptr<Socket>> {
                                          return std::unique_ptr<Socket>(new FakeSocket(sock));
                                        },
                                        .Subscribe = [&](const Context& ctx, const std::string& id) -> Status {
                                          ++subscribed;
                                          EXPECT_EQ(id, "s");
                                          // Subscribe runs once, for the welcome's id, under a
                                          // context that carries a deadline.
                                          EXPECT_TRUE(ctx.Deadline().has_value());
                                          return {};
                                        }});
    EXPECT_EQ(st.error().Message(), "no more messages");
    EXPECT_EQ(subscribed, 1);
    // The first two deadlines do not depend on the welcome, and the last three all use the window
    // the welcome set.
    ASSERT_EQ(sock->deadlines.size(), 5u);
    EXPECT_TRUE(near(sock->deadlines[0], 15s));
    EXPECT_TRUE(near(sock->deadlines[1], 32s)) << "before the welcome the window is 30 s";
    EXPECT_TRUE(near(sock->deadlines[2], c.want));
    EXPECT_TRUE(near(sock->deadlines[3], c.want));
    EXPECT_TRUE(near(sock->deadlines[4], c.want));
  }
}

TEST(EventSubTiming, ReconnectWelcomeWithoutIDKeepsWindow) {
  auto first = std::make_shared<FakeState>();
  auto second = std::make_shared<FakeState>();
  // The reconnect URL is trimmed before it is dialed, and the message after the reconnect is never
  // read.
  first->messages = {Msg("session_welcome", {{"session", {{"id", "s"}, {"keepalive_timeout_seconds", 10}}}}),
                     Msg("session_reconnect", {{"session", {{"id", "s"}, {"reconnect_url", " ws://y/ws "}}}}),
                     Msg("never read")};
  // The new welcome has an empty id, which is accepted after a reconnect. The window stays the 10
  // s one from the first welcome, so the last deadline lies in (11 s, 12 s].
  second->messages = {Msg("session_welcome", {{"session", {{"id", ""}}}}), Msg("session_keepalive")};
  std::vector<std::string> dialed;
  bool firstClosedBeforeSecondRead = false;
  Status st = RunEventSub(Context(), {.URL = "ws://x/ws",
                                      .Dial = [&](const Context&, const std::string& url) -> Result<std::unique_ptr<Socket>> {
                                        dialed.push_back(url);
                                        if (dialed.size() == 1) return std::unique_ptr<Socket>(new FakeSocket(first));
                                        // Records whether the old socket was already closed when
                                        // the new one was dialed.
                                        firstClosedBeforeSecondRead = first->closed;
                                        return std::unique_ptr<Socket>(new FakeSocket(second));
                                      },
                                      .Subscribe = [](const Context&, const std::string&) -> Status { return {}; }});
  EXPECT_EQ(st.error().Message(), "no more messages");
  EXPECT_EQ(dialed, (std::vector<std::string>{"ws://x/ws", "ws://y/ws"}));
  // The old connection stays open while the new one is dialed, and it is closed later.
  EXPECT_FALSE(firstClosedBeforeSecondRead);
  EXPECT_TRUE(first->closed);
  EXPECT_TRUE(second->closed);
  EXPECT_EQ(first->messages.size(), 1u) << "messages left on the old connection are dropped";
  EXPECT_GT(second->deadlines.back(), 11s);
  EXPECT_LE(second->deadlines.back(), 12s);
}

// ParseRedemption returns the redemption and whether it is usable; a blank reward id or a payload
// that is not an object gives false. parseRevocation on a non-object gives two empty strings, and
// parseSessionReconnect trims the URL.
TEST(EventSubParse, RedemptionAndPayloads) {
  Envelope env;
  env.Metadata.MessageType = "notification";
  env.Metadata.SubscriptionType = kRedemptionType;
  env.Payload = {{"event", RedemptionEvent("r")}};
  auto [r, ok] = ParseRedemption(env);
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.RewardID, "rw");
  env.Payload["event"]["reward"]["id"] = " ";
  EXPECT_FALSE(ParseRedemption(env).second);
  env.Payload = "garbage";
  EXPECT_FALSE(ParseRedemption(env).second);
  EXPECT_EQ(parseRevocation("garbage"), (std::pair<std::string, std::string>{"", ""}));
  auto bad = parseSession({{"session", {{"id", 5}}}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("eventsub welcome: "));
  EXPECT_EQ(parseSessionReconnect({{"session", {{"reconnect_url", " u "}}}}).ReconnectURL, "u");
}

}  // namespace
}  // namespace qelm::twitch
