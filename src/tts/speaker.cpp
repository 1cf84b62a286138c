/*
 * Holds the helpers that speakers share: the JSON forms of a voice option, speed clamping, and the
 * message line taken from a program's standard error.
 */
#include "tts/speaker.h"

#include <cmath>

#include "core/text.h"
#include "speechrt/worker.h"

namespace qelm::tts {

void to_json(ordered_json& j, const VoiceOption& v) { j = ordered_json{{"id", v.id}, {"name", v.name}}; }
void to_json(json& j, const VoiceOption& v) { j = json{{"id", v.id}, {"name", v.name}}; }

// For example, 0.2 gives 0.5, 5 gives 3, and −1 or NaN gives 1.
double ClampSpeed(double speed) {
  if (!(speed > 0) || std::isnan(speed)) return 1;
  return std::clamp(speed, 0.5, 3.0);
}

// For "x\nlast line\n", the trim drops the final line feed and the result is "last line".
std::string LastLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (auto nl = t.find_last_of('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
  return speechrt::Shorten(t);
}

}  // namespace qelm::tts
