/*
 * Starts one AI services peer and one rates feed per test suite as node processes on local ports.
 * Before each test it resets the peer, opens a fresh database in a temp dir and builds a Service
 * aimed at the peer's per-provider paths and the feed's USD rate of 90. Tests script the peer's
 * answers through its control endpoint, change settings through Configure, and build chat requests
 * through Viewer. The recording hub and fake bus keep the broadcasts and chat messages for
 * assertions. TearDown waits for the service's background work before the members go away.
 */
#pragma once
// The dade service's test bench: a real database, the AI services peer and
// the rates feed over real sockets, a recording hub and a chat bus that
// keeps what is sent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "donstats/rates.h"
#include "net/http.h"
#include "services/dade/service.h"
#include "storage/db.h"
#include "testing/plugin_fakes.h"
#include "testing/support.h"

namespace qelm::dade::test {

using storage::DadeRequestRow;

// A chat-completions answer of the peer.
inline json Answer(const std::string& text) {
  // Shape of the peer's answer: choices[0].message.content holds the text.
  return json{{"choices", json::array({{{"message", {{"content", text}}}}})}};
}

class DadeBench : public ::testing::Test {
 protected:
  // The peers are started once for the whole suite; StartNodePeer fills in each port.
  static void SetUpTestSuite() {
    ai_ = new qelm::testing::Process;
    ASSERT_TRUE(qelm::testing::StartNodePeer(*ai_, "ai_services.js", {}, aiPort_));
    rates_ = new qelm::testing::Process;
    // The feed's USD rate of 90 is what turns a reported 0.002 dollars into 0.18 in the tests.
    ASSERT_TRUE(qelm::testing::StartNodePeer(*rates_, "rates_feed.js", {"--usd", "90"}, ratesPort_));
  }
  static void TearDownTestSuite() {
    delete ai_;
    delete rates_;
  }

  void SetUp() override {
    // The peer is shared by every test, so its state is reset through the control endpoint first.
    control("reset", json::object());
    auto db = storage::DB::Open(dir_ / "app.db");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    // No dade.json exists yet, so the service starts from default settings. Pictures go under
    // overlays/dade in the temp dir.
    svc_ = Service::New(hub_, bus_, db_, dir_ / "dade.json", dir_ / "overlays/dade");
    // Each provider is routed to the one peer under its own path prefix, which Script answers
    // match, e.g. "/openrouter/api/v1/chat/completions".
    svc_->SetEndpoints({.OpenRouter = Origin() + "/openrouter/api/v1",
                        .OpenAI = Origin() + "/openai/v1",
                        .Anthropic = Origin() + "/anthropic/v1",
                        .Gemini = Origin() + "/gemini/v1beta"});
    svc_->SetRates(RatesOf(std::make_shared<donstats::Rates>(
        "http://127.0.0.1:" + std::to_string(ratesPort_) + "/daily_json.js")));
  }
  void TearDown() override {
    if (svc_) svc_->Wait();
  }

  static std::string Origin() { return "http://127.0.0.1:" + std::to_string(aiPort_); }
  static json control(const std::string& name, const json& body) {
    auto r = net::HTTPClient::Default().Do(
        Context(), {.method = "POST", .url = Origin() + "/control/" + name, .body = body.dump(), .maxBody = 64 << 20});
    // A failed control call yields a null json, not an exception.
    return r ? json::parse(r->body) : json();
  }
  static void Script(json answers) { control("script", {{"answers", std::move(answers)}}); }

  // Settings through the service's own save, OpenRouter keyed and chosen.
  void Configure(const std::function<void(FileConfig&)>& edit) {
    auto c = svc_->config();
    ASSERT_TRUE(c);
    // Both models are set before edit, so a test can still override them.
    c->Text.Model = "openai/gpt-4.1-mini";
    c->Image.Model = "google/gemini-2.5-flash-image";
    edit(*c);
    ASSERT_TRUE(svc_->SaveConfig(*c));
    // The key is set through SetKey after the save, because SaveConfig keeps the stored keys
    // rather than the form's.
    ASSERT_TRUE(svc_->SetKey("openrouter", "or-key"));
  }
  Request Viewer(std::string feature, std::string prompt) {
    // Tests expect "msg-1" as the ReplyToID and "Зритель" as ReplyToUser on every chat answer.
    return {.Feature = std::move(feature), .Source = "chat", .User = "Зритель", .Login = "Viewer",
            .Prompt = std::move(prompt), .ReplyTo = "msg-1"};
  }
  DadeRequestRow Row(int64_t id) {
    auto r = db_->DadeRequest(id);
    // EXPECT rather than ASSERT, so the helper can still return; a missing row yields an empty
    // DadeRequestRow.
    EXPECT_TRUE(r) << id;
    return r ? *r : DadeRequestRow{};
  }

  // Static inline members shared by every test in the suite and set in SetUpTestSuite.
  static inline qelm::testing::Process* ai_ = nullptr;
  static inline qelm::testing::Process* rates_ = nullptr;
  static inline int aiPort_ = 0, ratesPort_ = 0;
  qelm::testing::TempDir dir_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<qelm::testing::EventRecorder> hub_ = std::make_shared<qelm::testing::EventRecorder>();
  std::shared_ptr<qelm::testing::FakePluginBus> bus_ = std::make_shared<qelm::testing::FakePluginBus>();
  std::shared_ptr<Service> svc_;
};

}  // namespace qelm::dade::test
