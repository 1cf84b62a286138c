// The chat speech of the chat plugin over a real bus: which messages are
// read, the clips and their routes, rewards fulfilled against the local
// EventSub and Helix peer only after their clip, and stops that cancel
// what still runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "config/defaults.h"
#include "core/chat/bus_test_support.h"
#include "core/chat/text.h"
#include "platform/platform.h"
#include "server/server.h"
#include "services/chat/service.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm::chatsvc {
namespace {

using namespace std::chrono_literals;
using chat::test::Eventually;
using chat::test::Recorder;
using ::testing::UnorderedElementsAre;
using ::testing::HasSubstr;

// A voice that writes down what it was asked to say. A text holding "сбой"
// fails; while held, every synthesis waits for release or cancellation.
class FakeVoice {
 public:
  // Adapter handed to the service: each Speak goes straight to the owning FakeVoice, so every
  // speaker the factory makes shares one record of texts and one hold state.
  class Speaker : public tts::Speaker {
   public:
    explicit Speaker(FakeVoice* v) : v_(v) {}
    Result<tts::Audio> Speak(const Context& ctx, std::string_view text) override { return v_->speak(ctx, text); }

   private:
    // Non-owning back pointer; the speaker keeps no state of its own.
    FakeVoice* v_;
  };
  // The settings are ignored, so whichever engine chat.json names, synthesis goes through this
  // fake. Tests that need the real engines set o.speaker to nullptr instead.
  std::function<Result<std::shared_ptr<tts::Speaker>>(const TTSSettings&)> Factory() {
    return [this](const TTSSettings&) -> Result<std::shared_ptr<tts::Speaker>> {
      return std::shared_ptr<tts::Speaker>(std::make_shared<Speaker>(this));
    };
  }
  // From now on each speak call records its text and then blocks. A test can therefore see a
  // request in flight before it completes.
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  // The flag is cleared under the lock and the waiters are woken after it is dropped, so they can
  // take mu_ at once.
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so tests can poll it from their own thread while
  // syntheses keep appending.
  std::vector<std::string> Said() {
    std::lock_guard l(mu_);
    return said_;
  }
  // canceled_ is atomic, so it is read without taking mu_.
  int Canceled() { return canceled_; }

 private:
  // The text is recorded before any waiting, so Said() already lists a held request.
  Result<tts::Audio> speak(const Context& ctx, std::string_view text) {
    std::unique_lock l(mu_);
    said_.emplace_back(text);
    while (held_ && !ctx.Done()) ctx.WaitFor(cv_, l, 10s, [&] { return !held_; });
    // Cancellation is checked before the failure marker. A cancelled "сбой" text counts in
    // canceled_ rather than failing, and a context that is already done counts even when nothing
    // was held.
    if (ctx.Done()) {
      ++canceled_;
      return Fail(ctx.Err().error());
    }
    if (text.find("сбой") != std::string_view::npos) return Fail("сбой синтеза");
    // The clip body is "RIFF" followed by the text. A served clip can be matched to what was said:
    // "клип" comes back as "RIFFклип".
    return tts::Audio{"RIFF" + std::string(text), "audio/wav"};
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
  std::vector<std::string> said_;
  std::atomic<int> canceled_{0};
};

// Each test gets a temp directory holding config/chat.json and a hub whose broadcasts land in a
// Recorder. It also gets at most one live service, which TearDown stops.
class ChatSpeech : public ::testing::Test {
 protected:
  // The config folder must exist before WriteTTS can write chat.json into it.
  void SetUp() override {
    hub_ = std::make_shared<core::Hub>();
    rec_ = std::make_shared<Recorder>();
    hub_->SetBroadcaster(rec_);
    path_ = dir_ / "config/chat.json";
    ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  }
  void TearDown() override {
    // The status is discarded because a test may already have stopped the service itself.
    if (svc_) (void)svc_->Stop();
  }
  // chat.json from the seed, with the speech on, no cooldown and no names
  // read unless edit says otherwise.
  void WriteTTS(const std::function<void(ordered_json&)>& edit) {
    // Starts from the shipped chat.json seed, so every section other than tts keeps its default.
    auto chat = ParseOrderedJSON(config::ReadDefault("defaults/chat.json").value()).value();
    ordered_json tts = ToJSON(DefaultTTS());
    tts["enabled"] = true;
    tts["cooldownSec"] = 0;
    tts["readName"] = false;
    // edit runs after the baseline, so a case can undo enabled, cooldownSec or readName.
    edit(tts);
    chat["tts"] = tts;
    ASSERT_TRUE(platform::WriteFile(path_, EncodeJSONFile(chat)));
  }
  // The bus is told to skip its network start and has only the channel "chan", which the
  // Broadcaster helper's login matches. Tests feed it through Chat().
  std::shared_ptr<chat::Bus> LocalBus() {
    auto bus = std::make_shared<chat::Bus>(
        hub_, nullptr,
        [] {
          std::invoke_result_t<chat::ConfigFunc> s;
          s.TwitchChannel = "chan";
          return s;
        },
        nullptr);
    bus->SkipNetworkStart();
    return bus;
  }
  // Wires the service to the test clock now_, a send that always succeeds, and the fake voice.
  // tweak runs last, so it can replace any of them. Bus and service are kept in the fixture so
  // Chat() and TearDown reach them.
  std::shared_ptr<Service> Make(std::shared_ptr<chat::Bus> bus, std::function<void(Options&)> tweak = {}) {
    bus_ = std::move(bus);
    Options o;
    // The clock reads now_ in whole seconds, so a case moves time simply by storing to now_. For
    // example, atSec 11 puts a message 11 s after the case start, past a 10 s cooldown.
    o.clock = [this] { return Time(std::chrono::seconds(now_.load())); };
    o.send = [](const Context&, const chat::SendRequest&) -> qelm::Status { return {}; };
    o.speaker = voice_.Factory();
    if (tweak) tweak(o);
    svc_ = Service::New(hub_, bus_, path_, dir_ / "overlays/chat", o);
    return svc_;
  }
  // Each message gets a fresh id (m1, m2, …) and defaults to user Ann, login ann. who may change
  // any field before dispatch.
  void Chat(const std::string& text, const std::function<void(chat::Incoming&)>& who = {}) {
    chat::Incoming m;
    m.ID = "m" + std::to_string(++msgID_);
    m.User = "Ann";
    m.Login = "ann";
    m.Text = text;
    if (who) who(m);
    bus_->DispatchIncoming(m);
  }
  // The texts of the tts:speak broadcasts in recorded order: what the overlay is told to play, not
  // what the voice synthesised.
  std::vector<std::string> Spoken() {
    std::vector<std::string> out;
    for (const auto& e : rec_->Of("tts:speak")) out.push_back(e.payload["text"]);
    return out;
  }

  qelm::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<core::Hub> hub_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<chat::Bus> bus_;
  std::shared_ptr<Service> svc_;
  FakeVoice voice_;
  std::atomic<int64_t> now_{1'000'000};
  // Keeps rising across all cases of a test, so message ids never repeat within one fixture.
  int msgID_ = 0;
};

// Role helpers set only the flag a case needs. Broadcaster also takes the channel login "chan",
// while Sub and Vip use logins of their own, distinct from ann.
auto Mod = [](chat::Incoming& m) { m.IsMod = true; };
auto Broadcaster = [](chat::Incoming& m) {
  m.IsBroadcaster = true;
  m.User = m.Login = "chan";
};
auto Sub = [](chat::Incoming& m) {
  m.IsSub = true;
  m.User = m.Login = "sub";
};
auto Vip = [](chat::Incoming& m) {
  m.IsVIP = true;
  m.User = m.Login = "vip";
};
// Changes only the name, which gives a second viewer. The cooldown, ban and repeat cases use it to
// show that the rules apply per user.
auto As(std::string login) {
  return [login](chat::Incoming& m) { m.User = m.Login = login; };
}

// Table test: each case rewrites chat.json and starts a fresh service on a fresh bus. It plays its
// messages at offsets from a common start, then compares the broadcast texts and the number of
// skips.
TEST_F(ChatSpeech, HandlerRules) {
  struct Msg {
    std::string text;
    std::function<void(chat::Incoming&)> who;
    // Offset in seconds from the case start. In the bare-command case, the empty "!tts" at 0 opens
    // the 10 s cooldown, so "второй" at 5 is dropped and "третий" at 11 is read.
    int64_t atSec = 0;
  };
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> tts;
    // Cleaned-text case: "ааааааа!!!!!" comes out as "ааа!!!", a link inside a sentence becomes
    // the word "ссылка", and bob's link-only message is read as just "ссылка".
    std::vector<Msg> msgs;
    // Exact ordered texts expected. Repeat case: Ann's " привет " at 30 s matches "Привет" once
    // case and spaces are ignored and is dropped. Bob's at 30 s is read because he is another
    // user, and Ann's at 91 s is read because the minute has passed.
    std::vector<std::string> spoken;
    // Count of tts:skip broadcasts. In the skip case Ann's plain "!ttsskip" does nothing, while
    // the moderator's upper-case one and the broadcaster's each skip, giving 2.
    size_t skips = 0;
  } cases[] = {
      {"command in any case", [](ordered_json&) {},
       {{"!TTS привет", {}}, {"!ttsпривет", {}}, {"просто текст", {}}}, {"привет"}},
      {"a bare command starts the cooldown", [](ordered_json& t) { t["cooldownSec"] = 10; },
       {{"!tts", {}}, {"!tts второй", {}, 5}, {"!tts третий", {}, 11}}, {"третий"}},
      {"cooldown is not renewed by a dropped message", [](ordered_json& t) { t["cooldownSec"] = 10; },
       {{"!tts раз", {}}, {"!tts два", {}, 5}, {"!tts три", {}, 11}, {"!tts чужой", As("bob"), 11}},
       {"раз", "три", "чужой"}},
      {"all messages but commands", [](ordered_json& t) { t["allMessages"] = true; },
       {{"!other text", {}}, {"привет", {}}, {"!tts команда", {}}}, {"привет", "команда"}},
      {"command switched off", [](ordered_json& t) {
         // With the command off, "!tts привет" is neither a command nor read as an ordinary
         // message, since all-messages mode leaves "!" lines out. Plain "пока" is still read.
         t["commandEnabled"] = false;
         t["allMessages"] = true;
       },
       {{"!tts привет", {}}, {"пока", {}}}, {"пока"}},
      {"skip only from moderators and the broadcaster", [](ordered_json&) {},
       {{"!ttsskip", {}}, {"!TTSSKIP", Mod}, {"!ttsskip", Broadcaster}}, {}, 2},
      {"no skip command", [](ordered_json& t) {
         // With an empty skip command, the moderator's "!ttsskip" neither skips nor gets read: it
         // begins with "!", so all-messages mode passes it over.
         t["skipCommand"] = "";
         t["allMessages"] = true;
       },
       {{"!ttsskip", Mod}}, {}, 0},
      {"roles []: only the broadcaster", [](ordered_json& t) { t["roles"] = ordered_json::array(); },
       {{"!tts зритель", {}}, {"!tts модер", Mod}, {"!tts стример", Broadcaster}}, {"стример"}},
      {"roles [sub]", [](ordered_json& t) { t["roles"] = {"sub"}; },
       {{"!tts подписчик", Sub}, {"!tts вип", Vip}}, {"подписчик"}},
      {"banned", [](ordered_json& t) {
         // "@Ann" still bans login ann, so the @ and the letter case do not matter. Both her
         // command and her plain message are dropped, while bob is read.
         t["banned"] = {"@Ann"};
         t["allMessages"] = true;
       },
       {{"!tts бан", {}}, {"просто", {}}, {"!tts другой", As("bob")}}, {"другой"}},
      {"the same text twice within a minute", [](ordered_json&) {},
       {{"!tts Привет", {}}, {"!tts  привет ", {}, 30}, {"!tts привет", As("bob"), 30}, {"!tts привет", {}, 91}},
       {"Привет", "привет", "привет"}},
      {"announcements and bots are not read", [](ordered_json& t) { t["allMessages"] = true; },
       {{"объявление", [](chat::Incoming& m) { m.Announcement = "blue"; }}, {"бот", As("nightbot")}}, {}},
      {"a message of the speech reward is left to the reward", [](ordered_json& t) {
         // A chat message carrying the speech reward's id rw1 is left to the redemption path. One
         // carrying another reward is read as ordinary chat, since allMessages is on.
         t["rewardEnabled"] = true;
         t["rewardId"] = "rw1";
         t["allMessages"] = true;
       },
       {{"за баллы", [](chat::Incoming& m) { m.RewardID = "rw1"; }},
        {"за другую", [](chat::Incoming& m) { m.RewardID = "rw2"; }}},
       {"за другую"}},
      {"cleaned text", [](ordered_json&) {},
       {{"!tts ааааааа!!!!!", {}}, {"!tts смотри https://x.ru/a тут", {}}, {"!tts https://x.ru", As("bob")}},
       {"ааа!!!", "смотри ссылка тут", "ссылка"}},
      {"emotes blanked by their place in the whole message", [](ordered_json&) {},
       {{"!tts Kappa привет", [](chat::Incoming& m) { m.Emotes = {{"", "25", "Kappa", 5, 9, "", "twitch"}}; }},
        {"!tts Kappa", [](chat::Incoming& m) {
           // The emote range 5–9 counts from the start of the whole message, including "!tts ", so
           // exactly "Kappa" is blanked. Bob's message is left empty and nothing is read for it.
           m.Emotes = {{"", "25", "Kappa", 5, 9, "", "twitch"}};
           m.Login = "bob";
         }}},
       {"привет"}},
      {"off", [](ordered_json& t) { t["enabled"] = false; }, {{"!tts привет", {}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Recorder per case keeps counts from carrying over between cases.
    rec_ = std::make_shared<Recorder>();
    hub_->SetBroadcaster(rec_);
    WriteTTS(c.tts);
    // Make replaces svc_; the previous case's service was already stopped and reset below.
    auto svc = Make(LocalBus());
    ASSERT_TRUE(svc->Start());
    int64_t start = now_.load();
    for (const auto& m : c.msgs) {
      now_ = start + m.atSec;
      Chat(m.text, m.who);
    }
    EXPECT_EQ(Spoken(), c.spoken);
    EXPECT_EQ(rec_->Count("tts:skip"), c.skips);
    // Stopping and resetting here leaves TearDown nothing to stop for a case that passed.
    ASSERT_TRUE(svc->Stop());
    svc_.reset();
    // The next case starts 1000 s later, beyond the 10 s cooldowns and the one-minute repeat
    // window used above.
    now_ = start + 1000;
  }
}

// A missing tts section reads as the defaults. Out-of-range, untrimmed or unknown values are
// clamped, trimmed or dropped on save. A value of the wrong type refuses the whole save.
TEST_F(ChatSpeech, TheSectionIsNormalisedOnReadAndOnEverySave) {
  ASSERT_TRUE(platform::WriteFile(path_, std::string(config::ReadDefault("defaults/chat.json").value())));
  auto svc = Make(LocalBus());
  auto cfg = svc->GetConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->TTS, ToJSON(DefaultTTS())) << "no section: the defaults";

  // Volume 300 is clamped to 100, " MOD " becomes "mod" and the unknown role "x" disappears. The
  // key loses its spaces, and every absent key is filled from the defaults.
  cfg->TTS = ordered_json{{"volume", 300}, {"roles", {" MOD ", "x"}}, {"yandexKey", " k "}};
  ASSERT_TRUE(svc->SaveConfig(*cfg));
  auto file = ParseOrderedJSON(platform::ReadFile(path_).value()).value();
  EXPECT_EQ(file["tts"]["volume"], 100);
  EXPECT_EQ(file["tts"]["roles"], ordered_json({"mod"}));
  EXPECT_EQ(file["tts"]["yandexKey"], "k") << "the front end gets the key as stored";
  EXPECT_EQ(file["tts"]["maxLength"], 200);
  EXPECT_EQ(file["tts"]["cooldownSec"], 0);
  // 22 is the full set of keys after defaults are filled in, not just the three given.
  EXPECT_EQ(file["tts"].size(), 22u);

  std::string before = platform::ReadFile(path_).value();
  // A string where a boolean is expected; the error names the field as tts.enabled.
  cfg->TTS = ordered_json{{"enabled", "yes"}};
  auto bad = svc->SaveConfig(*cfg);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("tts.enabled"));
  EXPECT_EQ(platform::ReadFile(path_).value(), before) << "a refused save changes nothing";
}

TEST_F(ChatSpeech, ItemsCarryTheCleanTextWhileTheVoiceReadsTheName) {
  WriteTTS([](ordered_json& t) {
    t["readName"] = true;
    t["maxLength"] = 200;
    t["volume"] = 65;
  });
  auto svc = Make(LocalBus());
  ASSERT_TRUE(svc->Start());
  std::string long600;
  // 300 two-letter repetitions give 600 code points. maxLength 200 cuts them to exactly 200,
  // counted in code points rather than bytes.
  for (int i = 0; i < 300; ++i) long600 += "аб";
  Chat("!tts привет", [](chat::Incoming& m) { m.User = "Вася"; });
  Chat("!tts " + long600, As("bob"));
  auto items = rec_->Of("tts:speak");
  ASSERT_EQ(items.size(), 2u);
  const json& first = items[0].payload;
  EXPECT_EQ(first["user"], "Вася");
  EXPECT_EQ(first["text"], "привет");
  EXPECT_EQ(first["volume"], 65);
  // The id is 32 lowercase hex characters, and the clip URL is the voice route followed by that
  // id.
  EXPECT_THAT(first["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(first["voice"], "/overlay/tts/voice/" + first["id"].get<std::string>());
  EXPECT_EQ(chat::CodePoints(items[1].payload["text"].get<std::string>()).size(), 200u);
  ASSERT_TRUE(Eventually([&] { return voice_.Said().size() == 2; }));
  // The broadcast text stays clean while the voice gets the name, a period and a space before it.
  // The order of synthesis is not fixed, hence Contains.
  EXPECT_THAT(voice_.Said(), ::testing::Contains("Вася. привет"));
}

TEST_F(ChatSpeech, TestSayAndEngineErrors) {
  WriteTTS([](ordered_json& t) { t["enabled"] = false; });
  auto svc = Make(LocalBus());
  // No switch, role or ban applies; the call waits for the clip.
  auto item = svc->TestTTS(Context::Background(), "Зритель", "  проверка  ", false);
  ASSERT_TRUE(item) << item.error().Message();
  EXPECT_EQ(item->text, "проверка");
  EXPECT_EQ(rec_->Count("tts:speak"), 0u);
  // With true the same call also broadcasts the item to the overlay.
  ASSERT_TRUE(svc->TestTTS(Context::Background(), "Зритель", "в эфир", true));
  EXPECT_EQ(Spoken(), std::vector<std::string>{"в эфир"});
  EXPECT_EQ(svc->TestTTS(Context::Background(), "Зритель", "   ", false).error().Message(), "введите текст для проверки");
  EXPECT_EQ(svc->TestTTS(Context::Background(), "Зритель", "сбой", false).error().Message(), "сбой синтеза");
  voice_.Hold();
  // While the voice is held, the 100 ms deadline makes the call fail instead of waiting for
  // Release.
  auto late = svc->TestTTS(Context::Background().WithTimeout(100ms), "Зритель", "долго", false);
  ASSERT_FALSE(late);
  voice_.Release();

  // Say broadcasts even though the speech is switched off; blank text is refused with its own
  // message.
  ASSERT_TRUE(svc->Say("Дэйд", "скажи"));
  EXPECT_EQ(Spoken().back(), "скажи");
  EXPECT_EQ(svc->Say("Дэйд", " ").error().Message(), "нечего озвучивать");
  svc->SkipTTS();
  ASSERT_EQ(rec_->Count("tts:skip"), 1u);
  // The skip broadcast carries an empty object.
  EXPECT_EQ(rec_->Of("tts:skip")[0].payload, json::object());

  // The engines themselves, without a test voice.
  struct Case {
    const char* engine;
    std::string alertsKey;
    bool engines;
    const char* error;
  } cases[] = {
      {"yandex", "", true, "нужен API-ключ Yandex Cloud"},
      {"vosk", "", false, "Vosk TTS не настроен"},
      {"piper", "", false, "Piper не настроен"},
      {"piper", "", true, "голос Piper не скачан: скачайте его в настройках озвучки"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    WriteTTS([&](ordered_json& t) { t["engine"] = c.engine; });
    // With no test speaker, the engine named in chat.json is used for real.
    auto real = Make(LocalBus(), [](Options& o) { o.speaker = nullptr; });
    if (c.engines) {
      // Only in the cases marked engines: a Piper object over an empty dir_/tts, no second engine,
      // and a key getter returning alertsKey.
      real->SetSpeech(tts::Piper::NewPiper(dir_ / "tts"), nullptr, [k = c.alertsKey] { return k; });
    }
    auto r = real->TestTTS(Context::Background(), "", "текст", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST_F(ChatSpeech, YandexWithoutItsOwnKeyUsesTheAlertsKey) {
  qelm::testing::Process peer;
  int port = 0;
  ASSERT_TRUE(qelm::testing::StartNodePeer(peer, "yandex_tts.js", {}, port)) << peer.Output();
  WriteTTS([](ordered_json& t) {
    t["engine"] = "yandex";
    // A blank key of its own counts as none, so the alerts key getter is used and trimmed: "
    // alerts-key " goes out as "Api-Key alerts-key".
    t["yandexKey"] = "  ";
  });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/tts/v3/utteranceSynthesis";
  auto svc = Make(LocalBus(), [&](Options& o) {
    o.speaker = nullptr;
    o.yandexURL = url;
  });
  svc->SetSpeech(nullptr, nullptr, [] { return " alerts-key "; });
  auto item = svc->TestTTS(Context::Background(), "", "привет", false);
  EXPECT_TRUE(item) << item.error().Message() << peer.Output();
  // The peer lists the requests it received at /_requests, which is where the header is checked.
  auto seen = qelm::testing::Curl({"http://127.0.0.1:" + std::to_string(port) + "/_requests"});
  EXPECT_THAT(seen.body, HasSubstr("Api-Key alerts-key")) << seen.body;
}

TEST_F(ChatSpeech, RoutesServeThePageItsScriptAndTheClips) {
  WriteTTS([](ordered_json&) {});
  auto svc = Make(LocalBus());
  auto srv = std::make_shared<server::Server>(0, "");
  // Mounted both with and without the trailing slash; both serve the same page.
  srv->Mount("/overlay/tts", svc->TTSHandler());
  srv->Mount("/overlay/tts/", svc->TTSHandler());
  srv->Start();
  std::string base = "http://" + srv->Addr();
  auto item = svc->TestTTS(Context::Background(), "", "клип", false);
  ASSERT_TRUE(item);
  auto failed = svc->TestTTS(Context::Background(), "", "сбой", false);
  ASSERT_FALSE(failed);

  auto page = qelm::testing::Curl({base + "/overlay/tts"});
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.headers, HasSubstr("text/html; charset=utf-8"));
  EXPECT_THAT(page.headers, HasSubstr("no-cache"));
  EXPECT_THAT(page.body, HasSubstr("<title>QELM — озвучка чата</title>"));
  EXPECT_EQ(qelm::testing::Curl({base + "/overlay/tts/"}).body, page.body);
  auto script = qelm::testing::Curl({base + "/overlay/tts/tts.js"});
  EXPECT_EQ(script.status, 200);
  EXPECT_THAT(script.headers, HasSubstr("text/javascript; charset=utf-8"));
  EXPECT_THAT(script.body, HasSubstr("QelmVoice"));

  // The clip is served at the path the item carries, with the fake's bytes as the body and
  // no-store caching.
  auto clip = qelm::testing::Curl({base + item->voice});
  EXPECT_EQ(clip.status, 200);
  EXPECT_THAT(clip.headers, HasSubstr("audio/wav"));
  EXPECT_THAT(clip.headers, HasSubstr("no-store"));
  EXPECT_EQ(clip.body, "RIFFклип");
  // A HEAD request (-I) for the same clip also answers 200.
  EXPECT_EQ(qelm::testing::Curl({"-I", base + item->voice}).status, 200);

  // Wrong methods give 405. An unknown file, an empty voice id and an unknown id each give 404
  // with the plain-text body.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  } cases[] = {
      {{"-X", "PUT", base + "/overlay/tts"}, 405, "method not allowed\n"},
      {{"-X", "POST", base + "/overlay/tts/tts.js"}, 405, "method not allowed\n"},
      {{base + "/overlay/tts/other"}, 404, "404 page not found\n"},
      {{base + "/overlay/tts/voice/"}, 404, "404 page not found\n"},
      {{base + "/overlay/tts/voice/0123"}, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = qelm::testing::Curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.body, c.body) << c.args.back();
  }
  (void)srv->Shutdown(Context::Background().WithTimeout(3s));
}

// Redemptions over the local EventSub peer; fulfilments at its Helix side.
class ChatSpeechRewards : public ChatSpeech {
 protected:
  // Starts the node EventSub script with the steps as a JSON argument and records the port it
  // listens on.
  void StartPeer(const json& script) {
    ASSERT_TRUE(qelm::testing::StartNodePeer(peer_, "twitch_eventsub.js", {"--script", script.dump()}, port_))
        << peer_.Output();
  }
  // Points the bus's Twitch client and EventSub socket at the peer, with a 20 ms EventSub backoff.
  // IRC gets a port from FreePort and a 5 s backoff.
  std::shared_ptr<chat::Bus> PeerBus() {
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    chat::BusOptions o;
    o.Twitch = twitch::ClientEndpoints{base, base};
    o.EventSubURL = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
    o.EventSubBackoffStart = 20ms;
    o.PollInterval = 10s;
    o.Irc.Endpoint = chat::IrcEndpoint{"127.0.0.1", std::to_string(qelm::testing::FreePort()), false};
    o.BackoffStart = 5s;
    return std::make_shared<chat::Bus>(
        hub_, nullptr,
        [] {
          std::invoke_result_t<chat::ConfigFunc> s;
          s.TwitchChannel = "#Chan";
          s.TwitchClientID = "client-1";
          s.TwitchUser = "Chan";
          s.TwitchUserID = "1000";
          s.TwitchOAuth = "oauth:user-token";
          return s;
        },
        nullptr, std::move(o));
  }
  // The redemption ids the Helix side was asked to fulfil.
  std::vector<std::string> Fulfilled() {
    std::vector<std::string> ids;
    std::istringstream lines(peer_.Output());
    for (std::string line; std::getline(lines, line);) {
      // The peer logs each HTTP request as "request " followed by JSON; 8 is the length of that
      // prefix.
      if (!line.starts_with("request ")) continue;
      json r = json::parse(line.substr(8));
      // Only PATCH requests count as fulfilments, and the ids are read from their id parameters.
      if (r["method"] != "PATCH") continue;
      for (const auto& [k, v] : r["params"].get<std::vector<std::pair<std::string, std::string>>>())
        if (k == "id") ids.push_back(v);
    }
    return ids;
  }
  // An EventSub redemption event. user_name is left empty to check that the login is shown in its
  // place.
  static json Redemption(const std::string& id, const std::string& login, const std::string& input,
                         const std::string& reward = "rw1") {
    return {{"id", id},
            {"user_id", "42"},
            {"user_login", login},
            {"user_name", ""},
            {"user_input", input},
            {"status", "unfulfilled"},
            {"redeemed_at", "2025-03-01T18:00:00Z"},
            {"reward", {{"id", reward}, {"title", "Озвучить"}, {"cost", 500}}}};
  }
  qelm::testing::Process peer_;
  int port_ = 0;
};

// Five redemptions: r1 is read after trimming, r2's blank input is skipped, r3 fails synthesis, r4
// is banned and r5 belongs to another reward. Only r1 and r3 ever reach the voice.
TEST_F(ChatSpeechRewards, FulfilledOnlyAfterTheClipSucceeded) {
  const std::string type = "channel.channel_points_custom_reward_redemption.add";
  auto note = [&](const json& ev) { return json{{"notification", {{"type", type}, {"event", ev}}}}; };
  StartPeer({{"/ws",
              {{{"welcome", {{"id", "s1"}, {"keepalive", 10}}}},
               {{"await_subscription", {{"session", "s1"}, {"within", 8000}}}},
               note(Redemption("r1", "viewer", "  озвучь меня ")),
               note(Redemption("r2", "viewer2", "   ")),
               note(Redemption("r3", "viewer3", "сбой")),
               note(Redemption("r4", "banned", "бан")),
               note(Redemption("r5", "viewer5", "чужая награда", "rw2")),
               {{"silent", true}}}}});
  WriteTTS([](ordered_json& t) {
    t["rewardEnabled"] = true;
    t["rewardId"] = "rw1";
    t["banned"] = {"banned"};
    t["roles"] = ordered_json::array();  // roles do not apply to rewards
  });
  // Holding the voice keeps both clips in flight while the test checks that nothing is fulfilled
  // yet.
  voice_.Hold();
  auto svc = Make(PeerBus());
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(Eventually([&] { return voice_.Said().size() == 2; }, 15s)) << peer_.Output();
  // Gives any premature fulfilment time to reach the peer's log before the check.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Fulfilled().empty()) << "nothing is fulfilled while its clip is being made";
  // Each redemption is handled on a thread of its own: in any order.
  EXPECT_THAT(Spoken(), UnorderedElementsAre("озвучь меня", "сбой"));
  for (const auto& e : rec_->Of("tts:speak")) {
    if (e.payload["text"] == "озвучь меня") EXPECT_EQ(e.payload["user"], "viewer") << "a blank name shows the login";
  }
  voice_.Release();
  ASSERT_TRUE(Eventually([&] { return !Fulfilled().empty(); }, 10s)) << peer_.Output();
  std::this_thread::sleep_for(300ms);
  // After release only r1 is fulfilled. r3's clip failed and the others never reached the voice.
  EXPECT_EQ(Fulfilled(), std::vector<std::string>{"r1"});
  EXPECT_THAT(voice_.Said(), UnorderedElementsAre("озвучь меня", "сбой"));
}

TEST_F(ChatSpeechRewards, StopCancelsTheClipAndItsFulfilment) {
  const std::string type = "channel.channel_points_custom_reward_redemption.add";
  StartPeer({{"/ws",
              {{{"welcome", {{"id", "s1"}, {"keepalive", 10}}}},
               {{"await_subscription", {{"session", "s1"}, {"within", 8000}}}},
               {{"notification", {{"type", type}, {"event", Redemption("r1", "viewer", "долгий текст")}}}},
               {{"silent", true}}}}});
  WriteTTS([](ordered_json& t) {
    t["rewardEnabled"] = true;
    t["rewardId"] = "rw1";
  });
  voice_.Hold();
  auto svc = Make(PeerBus());
  ASSERT_TRUE(svc->Start());
  // The single redemption's clip is now held in flight.
  ASSERT_TRUE(Eventually([&] { return voice_.Said().size() == 1; }, 15s)) << peer_.Output();
  auto before = std::chrono::steady_clock::now();
  // Stop must cancel the held synthesis and return promptly, since the release only comes after
  // it.
  ASSERT_TRUE(svc->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // Exactly one synthesis saw its context cancelled.
  EXPECT_EQ(voice_.Canceled(), 1);
  voice_.Release();
  std::this_thread::sleep_for(300ms);
  // Even after the release, the cancelled clip leads to no fulfilment.
  EXPECT_TRUE(Fulfilled().empty());

  // The clips work again after the stop; the speech only with a new start.
  EXPECT_TRUE(svc->TestTTS(Context::Background(), "", "снова", false));
}

}  // namespace
}  // namespace qelm::chatsvc
