// The speech engines in the application: the engine store made at start-up
// (the private Python runtime in "python" under the speech folder, with the
// one pack "vosk-tts", and the Piper and Vosk engines over the folder), the
// Vosk worker closed at shut-down, and the store's bound operations.
#include <memory>
#include <string>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"
#include "platform/platform.h"
#include "server/server.h"
#include "services/chat/service.h"
#include "speechrt/python.h"
#include "tts/store.h"

namespace qelm::app {
namespace {

// Step 15, after the donation alerts plugin: its speech engine store. The
// store stands alone until that plugin exists to hold it; its Yandex key is
// "" until then.
Status createSpeech(Startup& w) {
  auto runtime = std::make_shared<speechrt::Python>(
      speechrt::Python::NewPython(platform::Join(w.paths->TTSDir, "python"), {tts::VoskPack()}));
  auto store = std::make_shared<tts::SpeechStore>();
  store->SetSpeechDir(w.paths->TTSDir, std::move(runtime));
  w.Put(store);
  return {};
}
const StartupRegistration kSpeechStep({15, 1}, "speech", createSpeech);

// Still step 15: the chat speech shares the store's engines, falls back to
// the spoken alerts' Yandex key, and serves its page and clips.
Status wireChatSpeech(Startup& w) {
  auto chat = w.Find<chatsvc::Service>();
  auto store = w.Find<tts::SpeechStore>();
  if (!chat || !store) return {};
  std::weak_ptr<tts::SpeechStore> weak = store;
  chat->SetSpeech(store->Piper(), store->Vosk(), [weak]() -> std::string {
    auto s = weak.lock();
    return s ? s->YandexKey() : "";
  });
  w.server->Mount("/overlay/tts", chat->TTSHandler());
  w.server->Mount("/overlay/tts/", chat->TTSHandler());
  return {};
}
const StartupRegistration kChatSpeechStep({15, 2}, "chat speech", wireChatSpeech);

// Shut-down step 6: the Vosk worker process goes before the alerts plugin closes.
void closeSpeech(App& app) {
  if (auto store = app.service<tts::SpeechStore>()) store->CloseSpeech();
}
const ShutdownRegistration kSpeechStop({kShutdownBeforePlugins, 0}, "speech", closeSpeech);

Result<std::shared_ptr<tts::SpeechStore>> speechStore(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto store = app.service<tts::SpeechStore>();
  if (!store) return Fail(std::string(tts::kNoSpeechDir));
  return store;
}

Result<tts::SpeechOptions> GetSpeechOptions(App& app) {
  auto store = speechStore(app);
  if (!store) return Fail(store.error());
  return (*store)->GetSpeechOptions();
}

// Both installs run on the calling thread until they end, under the
// application's context; the front end polls GetSpeechOptions meanwhile.
Status InstallPiperVoice(App& app, const std::string& voiceID) {
  auto store = speechStore(app);
  if (!store) return Fail(store.error());
  return (*store)->InstallPiperVoice(app.background(), voiceID);
}

Status InstallVoskTTS(App& app) {
  auto store = speechStore(app);
  if (!store) return Fail(store.error());
  return (*store)->InstallVosk(app.background());
}

const OpsRegistration kSpeechOps([](Ops& ops) {
  ops.Add("GetSpeechOptions", &GetSpeechOptions);
  ops.Add("InstallPiperVoice", &InstallPiperVoice);
  ops.Add("InstallVoskTTS", &InstallVoskTTS);
});

}  // namespace
}  // namespace qelm::app
