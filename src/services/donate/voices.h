#pragma once
// Spoken alerts: which donation gets a voice, the text it speaks, and the
// store of the newest clips, each made on a task of its own and served to
// the alert page once ready.
//
// Locking: mu_ guards the clips and their order; each clip's own lock
// guards its result. Close cancels every clip's task and joins them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task_group.h"
#include "donations/donation.h"
#include "server/http.h"
#include "services/donate/config.h"

namespace qelm::tts {
class SpeechStore;
}

namespace qelm::donate {

inline constexpr std::string_view kVoicePath = "/overlay/donate/alerts/voice/";

struct VoiceRequest {
  std::string Provider;
  std::string RawID;
  std::string Text;
  double Amount = 0;
  VoiceSettings Settings;
};

// The spoken text: the trimmed message (none for an empty one or a lone
// "[placeholder]"), the name and ". " before it when asked, at most 300
// code points.
std::string voiceText(std::string_view user, std::string_view message, bool readName);
// Whether a donation gets a voice with these settings, and its request.
std::optional<VoiceRequest> voiceFor(const donations::Donation& d, const VoiceSettings& v);

// ECMAScript's encodeURIComponent of UTF-8 text.
std::string encodeURIComponent(std::string_view s);

class VoiceStore {
 public:
  static constexpr size_t kClips = 30;
  // donatePayHost: the DonatePay widget host ("" = the program's setting).
  explicit VoiceStore(std::chrono::milliseconds deadline = std::chrono::seconds(33), std::string donatePayHost = "");
  ~VoiceStore();

  // The shared speech engines (Piper, Vosk) and the Yandex client.
  void SetEngines(std::shared_ptr<tts::SpeechStore> engines);
  // Starts making the clip; its address, or "" when no id could be made.
  std::string start(VoiceRequest req);
  // Answers the clip with that id once it is ready.
  void serve(server::Request& req, server::ResponseWriter& w, const std::string& id);
  // Cancels the clips still being made and waits for their tasks.
  void Close();

 private:
  struct Clip {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::string data;
    std::string ctype;
    std::string err;
  };
  Result<std::pair<std::string, std::string>> fetch(const Context& ctx, const VoiceRequest& req);
  Result<std::pair<std::string, std::string>> donatePay(const Context& ctx, const VoiceRequest& req);
  struct DPWidget {
    std::string id;
    double minSum = 0;
    std::string speed;
  };
  Result<std::vector<DPWidget>> donatePayWidgets(const Context& ctx, const std::string& token);
  Result<std::pair<std::string, std::string>> get(const Context& ctx, const std::string& url);

  const std::chrono::milliseconds deadline_;
  const std::string donatePayHost_;
  std::mutex mu_;
  struct DPCache {
    std::chrono::steady_clock::time_point at;
    std::vector<DPWidget> widgets;
  };
  std::map<std::string, DPCache> dpWidgets_;
  std::shared_ptr<tts::SpeechStore> engines_;
  std::map<std::string, std::shared_ptr<Clip>> clips_;
  std::deque<std::string> order_;
  core::TaskGroup tasks_;
};

}  // namespace qelm::donate
