/*
 * Holds the two speech engines behind a mutex and hands out shared references. The status document
 * and both install calls work on a reference copied under the lock, so engines can be replaced
 * while a long install runs elsewhere.
 */
#include "tts/store.h"

#include "tts/yandex.h"

namespace qelm::tts {

void to_json(ordered_json& j, const SpeechOptions& o) {
  ordered_json yandex = ordered_json::array();
  for (const auto& v : o.yandex) yandex.push_back(v);
  j = ordered_json{{"piper", o.piper}, {"vosk", o.vosk}, {"yandex", yandex}};
}

// Both engines live under the same speech folder.
void SpeechStore::SetSpeechDir(const std::string& dir, std::shared_ptr<speechrt::Python> runtime) {
  SetEngines(Piper::NewPiper(dir), Vosk::NewVosk(dir, std::move(runtime)));
}

void SpeechStore::SetEngines(std::shared_ptr<tts::Piper> piper, std::shared_ptr<tts::Vosk> vosk) {
  std::lock_guard l(mu_);
  piper_ = std::move(piper);
  vosk_ = std::move(vosk);
}

std::shared_ptr<Piper> SpeechStore::Piper() {
  std::lock_guard l(mu_);
  return piper_;
}

std::shared_ptr<Vosk> SpeechStore::Vosk() {
  std::lock_guard l(mu_);
  return vosk_;
}

// Does nothing until the engines are set.
void SpeechStore::CloseSpeech() {
  if (auto v = Vosk()) v->Close();
}

void SpeechStore::SetYandexKeySource(std::function<std::string()> source) {
  std::lock_guard l(mu_);
  yandexKey_ = std::move(source);
}

// The source is copied under the lock and called after it is released, so a slow source or one
// that uses the store does not hold mu_.
std::string SpeechStore::YandexKey() {
  std::function<std::string()> source;
  {
    std::lock_guard l(mu_);
    source = yandexKey_;
  }
  return source ? source() : "";
}

// Until the engines are set, the Piper and Vosk parts stay at their default statuses. Only the
// Yandex list is filled.
SpeechOptions SpeechStore::GetSpeechOptions() {
  SpeechOptions o;
  o.yandex = YandexVoices();
  if (auto p = Piper()) o.piper = p->Status();
  if (auto v = Vosk()) o.vosk = v->Status();
  return o;
}

// Before the speech folder is set, both install calls fail with kNoSpeechDir.
Status SpeechStore::InstallVosk(const Context& ctx) {
  auto v = Vosk();
  if (!v) return Fail(std::string(kNoSpeechDir));
  return v->Install(ctx);
}

Status SpeechStore::InstallPiperVoice(const Context& ctx, const std::string& voiceID) {
  auto p = Piper();
  if (!p) return Fail(std::string(kNoSpeechDir));
  return p->Install(ctx, voiceID);
}

}  // namespace qelm::tts
