/*
 * Resolves names of outside services to addresses. Each row of the table gives a name, a built-in
 * address and a one-line description. Overrides reads QELM_ENDPOINT_<NAME> for each table row
 * once, on its first call, and caches the non-empty ones in a static map, so later changes to
 * those variables are not seen. Endpoint looks in that map, then in the table, and only for a name
 * missing from the table reads the environment on each call. Endpoints hands out the table itself,
 * in row order.
 */
#include "net/endpoints.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace qelm::net {
namespace {

// One row per outside service. Names are upper case; the variable is
// QELM_ENDPOINT_<NAME>.
constexpr EndpointDef kEndpoints[] = {
    {"TWITCH_OAUTH", "https://id.twitch.tv", "Twitch OAuth host (/oauth2/...)"},
    {"HELIX", "https://api.twitch.tv", "Twitch Helix API origin (/helix/...; a base ending in /helix also works)"},
    {"EVENTSUB", "wss://eventsub.wss.twitch.tv/ws?keepalive_timeout_seconds=30", "Twitch EventSub WebSocket"},
    {"IRC", "irc.chat.twitch.tv:6697", "Twitch chat over IRC (host:port with TLS; irc://host:port for plain TCP)"},
    {"BTTV_API", "https://api.betterttv.net", "BTTV emote API origin (/3/cached/...; FFZ lists come through it too)"},
    {"SEVENTV_API", "https://7tv.io", "7TV emote API origin (/v3/...)"},
    {"DONATIONALERTS_API", "https://www.donationalerts.com", "DonationAlerts web and API origin (/oauth/..., /api/v1/...)"},
    {"DONATIONALERTS_SOCKET", "wss://centrifugo.donationalerts.com/connection/websocket", "DonationAlerts Centrifugo WebSocket"},
    {"DONATEPAY_API", "https://donatepay.ru", "DonatePay web and API origin (/api/v1/..., /api/v2/...)"},
    {"DONATEPAY_SOCKET", "wss://centrifugo.donatepay.ru:443/connection/websocket", "DonatePay Centrifugo WebSocket"},
    {"DONATEX_API", "https://donatex.gg/api", "DonateX API base (/v1/...)"},
    {"DONATEPAY_DOMAIN", "donatepay.ru", "DonatePay site domain (its alert widget links)"},
    {"DONATEPAY_WIDGET", "https://widget.donatepay.ru", "DonatePay widget host (alert widget links and voices)"},
    {"DONATIONALERTS_DOMAIN", "donationalerts.com", "DonationAlerts site domain (alert and goal widget links)"},
    {"DONATEX_DOMAIN", "donatex.gg", "DonateX site domain (goal widget links)"},
    {"DONATEX_MEDIA", "https://media.donatex.gg", "DonateX media host (the spoken file of a donation)"},
    {"DONATEX_SITE", "https://donatex.gg",
     "DonateX site origin of the goal widgets (/api/donation-goal-widgets/..., the hub /api/donations-hub over ws/wss)"},
    {"WEBFONTS", "https://fonts.googleapis.com", "Web-font service of the goal pages (/css2?family=...)"},
    {"RATES", "https://www.cbr-xml-daily.ru/daily_json.js", "Daily official rouble rates (JSON with Valute: Nominal, Value)"},
    {"PYTHON_BUILDS", "https://github.com/astral-sh/python-build-standalone/releases/download",
     "Standalone CPython builds of the speech runtime (/<release>/<file>)"},
    {"PYTHON_WHEELS", "https://files.pythonhosted.org/packages", "Python wheels of the speech packs (/<path>/<wheel>)"},
    {"PIPER_RELEASE", "https://github.com/rhasspy/piper/releases/download/2023.11.14-2",
     "Piper speech program release (/piper_<platform>.<ext>)"},
    {"PIPER_VOICES", "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models",
     "Piper voices (/vits-piper-ru_RU-<id>-medium.tar.bz2)"},
    {"VOSK_MODELS", "https://alphacephei.com/vosk/models", "Vosk speech models (/vosk-model-tts-ru-0.9-multi.zip)"},
    {"YANDEX_TTS", "https://tts.api.cloud.yandex.net", "Yandex SpeechKit origin (/tts/v3/utteranceSynthesis)"},
    {"OPENROUTER", "https://openrouter.ai/api/v1", "OpenRouter API base of the dade plugin (/chat/completions, /images, /models)"},
    {"OPENAI", "https://api.openai.com/v1", "OpenAI API base of the dade plugin (/chat/completions, /images/..., /models)"},
    {"ANTHROPIC", "https://api.anthropic.com/v1", "Anthropic API base of the dade plugin (/messages, /models)"},
    {"GEMINI", "https://generativelanguage.googleapis.com/v1beta",
     "Gemini API base of the dade plugin (/models/<model>:generateContent, /models)"},
    {"TELEGRAM", "https://api.telegram.org", "Telegram Bot API of the announcements (/bot<token>/sendPhoto, /sendMessage)"},
    {"VK", "https://api.vk.com/method", "VK API methods of the announcements (/wall.post, /photos.*, /utils.resolveScreenName)"},
    {"TWITCH_PREVIEW", "https://static-cdn.jtvnw.net/previews-ttv",
     "Twitch live preview pictures (/live_user_<login>-1280x720.jpg)"},
};

// The function-local static is built once, with C++ guaranteeing thread-safe first initialization;
// std::less<> lets find take a string_view without building a std::string.
const std::map<std::string, std::string, std::less<>>& Overrides() {
  static const auto overrides = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const EndpointDef& def : kEndpoints) {
      std::string var = "QELM_ENDPOINT_" + std::string(def.name);
      // An empty variable counts as unset, so the built-in address stays; keys are spelled exactly
      // as in the table.
      if (const char* v = std::getenv(var.c_str()); v != nullptr && *v != '\0') m[std::string(def.name)] = v;
    }
    return m;
  }();
  return overrides;
}

}  // namespace

// The span points into the static table, so it stays valid for the whole run.
std::span<const EndpointDef> Endpoints() { return kEndpoints; }

std::string Endpoint(std::string_view name) {
  const auto& overrides = Overrides();
  if (auto it = overrides.find(name); it != overrides.end()) return it->second;
  // Linear scan; the first row with an equal name wins.
  for (const EndpointDef& def : kEndpoints) {
    if (def.name == name) return std::string(def.builtIn);
  }
  // Names outside the table are not cached, so each call reads the environment again and sees a
  // variable set later.
  std::string var = "QELM_ENDPOINT_" + std::string(name);
  const char* v = std::getenv(var.c_str());
  return v != nullptr ? v : "";
}

}  // namespace qelm::net
