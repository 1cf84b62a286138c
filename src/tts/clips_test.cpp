#include "tts/clips.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "testing/support.h"

namespace qelm::tts {
namespace {

using namespace std::chrono_literals;

// A ResponseWriter that only records status, headers and body; the stream and websocket hooks are
// not used here.
class Recorder : public server::ResponseWriter {
 public:
  std::unique_ptr<server::Stream> StartStream() override { return nullptr; }
  std::shared_ptr<server::WebSocket> UpgradeWebSocket(const server::WebSocketOptions&) override { return nullptr; }
};

// A synthesis that succeeds at once with the given bytes and MIME type.
Clips::SynthFn Returns(std::string bytes, std::string mime = "audio/wav") {
  return [bytes, mime](const Context&) -> Result<Audio> { return Audio{bytes, mime}; };
}

// Starts one more clip than the store keeps and checks the id format, the uniqueness of the ids,
// eviction of the oldest clip and the headers of a served clip.
TEST(Clips, KeepsTheNewestAndServesThem) {
  Clips clips(40);
  std::vector<std::string> ids;
  for (int i = 0; i < 41; ++i) ids.push_back(clips.Start(5s, Returns("clip" + std::to_string(i))));
  std::set<std::string> unique(ids.begin(), ids.end());
  // 41 ids from 16 random bytes each; a collision would also shrink the table.
  EXPECT_EQ(unique.size(), 41u);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The 41st dropped the first.
  EXPECT_EQ(clips.Err(Context(), ids[0]).error().Message(), "озвучка не найдена");
  Recorder gone;
  clips.Serve(gone, server::Request{}, ids[0]);
  EXPECT_EQ(gone.Status(), 404);
  // The evicted id gets the generic not-found body, not the failed-clip text.
  EXPECT_EQ(gone.Body(), "404 page not found\n");

  // ids[1] survived the trim; Err waits for its synthesis and returns success.
  EXPECT_TRUE(clips.Err(Context(), ids[1]));
  Recorder ok;
  clips.Serve(ok, server::Request{}, ids[40]);
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.Body(), "clip40");
  EXPECT_EQ(ok.Header().Get("Content-Type"), "audio/wav");
  EXPECT_EQ(ok.Header().Get("Cache-Control"), "no-store");
}

// A failed synthesis and an empty one both answer 404 "нет озвучки", but Err tells them apart:
// only the failed one carries an error.
TEST(Clips, FailedOrEmptyClipsAreNotServed) {
  Clips clips;
  std::string failed = clips.Start(5s, [](const Context&) -> Result<Audio> { return Fail("Piper: сломался"); });
  std::string empty = clips.Start(5s, Returns(""));
  EXPECT_EQ(clips.Err(Context(), failed).error().Message(), "Piper: сломался");
  EXPECT_TRUE(clips.Err(Context(), empty));
  for (const auto& id : {failed, empty}) {
    Recorder r;
    clips.Serve(r, server::Request{}, id);
    EXPECT_EQ(r.Status(), 404);
    EXPECT_EQ(r.Body(), "нет озвучки\n");
  }
}

// Serve must block while the synthesis runs, and must answer once it finishes.
TEST(Clips, RequestsWaitForTheSynthesis) {
  Clips clips;
  std::atomic<bool> release{false};
  std::string id = clips.Start(10s, [&](const Context&) -> Result<Audio> {
    while (!release) std::this_thread::sleep_for(5ms);
    return Audio{"late", "audio/mpeg"};
  });
  std::atomic<bool> answered{false};
  Recorder r;
  std::thread request([&] {
    clips.Serve(r, server::Request{}, id);
    answered = true;
  });
  std::this_thread::sleep_for(200ms);
  // After 200 ms the request thread must still be waiting on the clip.
  EXPECT_FALSE(answered);
  // A caller that stops waiting gets its context's error.
  EXPECT_TRUE(clips.Err(Context().WithTimeout(50ms), id).error().Is(kind::kDeadline));
  // Releasing the synthesis completes the clip, which wakes the waiting Serve.
  release = true;
  request.join();
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Body(), "late");
  EXPECT_EQ(r.Header().Get("Content-Type"), "audio/mpeg");
}

// Checks that the per-clip time limit cancels a synthesis, and that Close cancels the rest and
// waits for them.
TEST(Clips, LimitAndCloseEndTheSyntheses) {
  auto waitForEnd = [](const Context& ctx) -> Result<Audio> {
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    // The synthesis returns only after its context ends, wrapping that context's error.
    return FailWrap("Vosk TTS", ctx.Err().error());
  };
  auto clips = std::make_unique<Clips>();
  std::string limited = clips->Start(100ms, waitForEnd);
  // 100 ms after start the deadline ends the context, so the message is the wrapped deadline text.
  EXPECT_EQ(clips->Err(Context(), limited).error().Message(), "Vosk TTS: context deadline exceeded");
  Recorder r;
  clips->Serve(r, server::Request{}, limited);
  EXPECT_EQ(r.Body(), "нет озвучки\n");

  // Close cancels what still runs and waits for it, so nothing it reaches
  // outlives the store.
  std::atomic<int> running{0};
  for (int i = 0; i < 3; ++i) {
    clips->Start(1h, [&](const Context& ctx) -> Result<Audio> {
      ++running;
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      // The extra 50 ms after cancellation means Close can only see running at 0 if it really
      // joins the tasks.
      std::this_thread::sleep_for(50ms);
      --running;
      return Fail("stopped");
    });
  }
  ASSERT_TRUE(qelm::testing::Eventually([&] { return running == 3; }));
  auto t0 = std::chrono::steady_clock::now();
  clips->Close();
  EXPECT_EQ(running, 0);
  // The one-hour limits would keep the tasks alive far longer, so finishing in under 5 s shows
  // that Close cancelled them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::string after = clips->Start(1h, Returns("x"));
  // Without Reopen the group refuses new tasks, so Start marks the clip stopped at once.
  EXPECT_EQ(clips->Err(Context(), after).error().Message(), "озвучка остановлена");
  // Destroying the store runs Close again on an already stopped group.
  clips.reset();
}

}  // namespace
}  // namespace qelm::tts
