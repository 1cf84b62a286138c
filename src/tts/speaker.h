#pragma once
// A voice that turns one whole text into one whole clip.
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace qelm::tts {

struct Audio {
  std::string bytes;
  std::string mime;  // "audio/wav", "audio/mpeg"
};

class Speaker {
 public:
  virtual ~Speaker() = default;
  // The context carries the caller's deadline and cancellation.
  virtual Result<Audio> Speak(const Context& ctx, std::string_view text) = 0;
};

// One selectable voice: its id and the label shown.
struct VoiceOption {
  std::string id;
  std::string name;
  bool operator==(const VoiceOption&) const = default;
};
void to_json(ordered_json& j, const VoiceOption& v);
void to_json(json& j, const VoiceOption& v);

// The speed a voice is asked for: 1 when not above 0 or not a number,
// otherwise within 0.5…3.
double ClampSpeed(double speed);

// The last line of a program's standard error for a message: trimmed, the
// text after its last line feed, trimmed, at most 200 code points and "…".
std::string LastLine(std::string_view stderrText);

}  // namespace qelm::tts
