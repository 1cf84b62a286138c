#pragma once
// Spoken alerts: which donation gets a voice, the text it speaks, and the
// store of the newest clips, each made on a task of its own and served to
// the alert page once ready.
//
// Locking: mu_ guards the clips and their order, the DonatePay lists and
// the DonationAlerts tokens, and is never held during a request; each
// clip's own lock guards its result. Close cancels every clip's task and
// joins them.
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
#include "core/json.h"
#include "core/task_group.h"
#include "donations/donation.h"
#include "net/http.h"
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

// Base addresses of the services' voice hosts; an empty one is the
// program's endpoint (DONATEPAY_WIDGET, DONATEX_MEDIA, DONATIONALERTS_API).
struct VoiceHosts {
  std::string donatePay;
  std::string donateXMedia;
  std::string donationAlerts;
};

struct VoiceOptions {
  std::chrono::milliseconds deadline = std::chrono::seconds(33);  // per clip
  VoiceHosts hosts;
  // DonateX uploads a donation's file a little after announcing it: the
  // file is looked for this long, with this wait between passes.
  std::chrono::milliseconds donateXFor = std::chrono::seconds(8);
  std::chrono::milliseconds donateXEvery = std::chrono::milliseconds(1500);
};

class VoiceStore {
 public:
  static constexpr size_t kClips = 30;
  explicit VoiceStore(VoiceOptions options = {});
  ~VoiceStore();

  // The shared speech engines (Piper, Vosk) and the Yandex client.
  void SetEngines(std::shared_ptr<tts::SpeechStore> engines);
  // Starts making the clip; its address, or "" when no id could be made.
  std::string start(VoiceRequest req);
  // Answers the clip with that id once it is ready.
  void serve(server::Request& req, server::ResponseWriter& w, const std::string& id);
  // Cancels the clips still being made and waits for their tasks.
  void Close();

  // An answer's body and its type; json: the service answered JSON instead
  // of sound, for the caller to look at.
  struct Fetched {
    std::string body;
    std::string type;
    bool json = false;
  };
  // Makes one clip on the caller's thread, as each clip's task does.
  Result<Fetched> fetch(const Context& ctx, const VoiceRequest& req);

 private:
  struct Clip {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::string data;
    std::string ctype;
    std::string err;
  };
  Result<Fetched> donatePay(const Context& ctx, const VoiceRequest& req);
  Result<Fetched> donateX(const Context& ctx, const VoiceRequest& req);
  Result<Fetched> donationAlerts(const Context& ctx, const VoiceRequest& req);
  struct DPWidget {
    std::string id;
    double minSum = 0;
    std::string speed;
  };
  Result<std::vector<DPWidget>> donatePayWidgets(const Context& ctx, const std::string& token);
  // The bearer token for a DonationAlerts widget token: the stored one
  // unless fresh, else asked anew and stored.
  Result<std::string> donationAlertsToken(const Context& ctx, const std::string& widgetToken, bool fresh);
  Result<Fetched> get(const Context& ctx, const std::string& url, net::Headers headers = {});
  Result<json> getJSON(const Context& ctx, const std::string& url);

  const VoiceOptions options_;
  const VoiceHosts hosts_;
  // No user agent: the services answer the alert widgets' own requests.
  const net::HTTPClient client_{net::HTTPClientOptions{.userAgent = ""}};
  std::mutex mu_;
  struct DPCache {
    std::chrono::steady_clock::time_point at;
    std::vector<DPWidget> widgets;
  };
  std::map<std::string, DPCache> dpWidgets_;
  std::map<std::string, std::string> daTokens_;
  std::shared_ptr<tts::SpeechStore> engines_;
  std::map<std::string, std::shared_ptr<Clip>> clips_;
  std::deque<std::string> order_;
  core::TaskGroup tasks_;
};

}  // namespace qelm::donate
