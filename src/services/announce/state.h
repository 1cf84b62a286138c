#pragma once
// announce-state.json: what the announcement loop has already done, so a
// restart neither repeats nor loses announcements, and the delivery log.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_reader.h"
#include "core/timefmt.h"
#include "schedule/twitch.h"

namespace qelm::announce {

inline constexpr size_t kLogSize = 40;

struct LogEntry {
  Time At{};
  std::string Message;
  std::string Target;
  bool OK = false;
  std::string Error;  // left out of the JSON when empty
};

// The stream the loop follows.
struct StreamMark {
  int64_t ID = 0;
  Time StartedAt{};
  std::map<std::string, int64_t> Sent;  // reminder message id -> reminders counted
  Time OfflineSince{};
  bool Ended = false;
};

struct StateFile {
  StreamMark Stream;
  std::map<std::string, Time> Before;  // "<occurrence key>|<message id>" -> when marked
  schedule::SyncState Twitch;
  Time Published{};
  // The weekly moment whose fresh background was drawn: its later tries
  // (after a restart too) reuse the picture instead of paying again.
  Time BackgroundFor{};
  std::vector<LogEntry> Log;  // newest first
};

void to_json(ordered_json& j, const LogEntry& e);
void to_json(ordered_json& j, const StateFile& s);
// Loose on purpose: a value it cannot read keeps its zero value, so a
// damaged member costs only itself.
StateFile ParseState(std::string_view text);

}  // namespace qelm::announce
