#pragma once
// The plan copied one way into the channel's Twitch schedule through the
// gateway service: one recurring segment per weekday of each weekly slot,
// one single segment per one-off slot still ahead, cancelled weekly streams
// of the next 28 days marked cancelled. Only segments the sync made itself
// (remembered in SyncState) are edited or removed.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "schedule/schedule.h"

namespace qelm::schedule {

// One gateway request (the chat bus's GatewayCall).
using Caller = std::function<Result<std::string>(const Context&, std::string_view method, std::string_view path,
                                                 const std::optional<json>& body)>;

inline constexpr std::string_view kTwitchNotConnected =
    "расписание в Twitch обновляется через сервис QELM: подключите Twitch в Настройках";
inline constexpr std::string_view kOneOffNotice =
    "Разовые стримы не попали на Twitch: добавлять их в расписание Twitch разрешает только компаньонам и "
    "партнёрам. Еженедельные стримы обновлены, а разовые есть в приложении, на картинке и в постах.";

struct Segment {
  std::string ID;
  Time StartTime{};
  std::string Title;
  bool IsRecurring = false;
};

// The body of a create or an edit; unset members are left out.
struct SegmentInput {
  ZonedTime StartTime;
  std::string TimeZone;
  int64_t DurationMin = 0;
  std::optional<bool> Recurring;
  std::string CategoryID;
  std::string Title;
  std::optional<bool> Canceled;
};

struct Category {
  std::string ID, Name;
};

struct Remote {
  std::string ID, Hash;
};

struct SyncState {
  std::map<std::string, Remote> Segments;      // sync key -> the segment the sync owns
  std::map<std::string, std::string> Cancelled;  // occurrence key -> segment id marked cancelled
  Time LastSync{};
  std::string LastError;
  std::string Notice;
};

// Twitch's schedule as the sync uses it.
class Twitch {
 public:
  virtual ~Twitch() = default;
  virtual Result<std::string> Category(const Context& ctx, const std::string& game) = 0;
  virtual Result<Segment> Create(const Context& ctx, const SegmentInput& in) = 0;
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<Segment>> List(const Context& ctx, Time start) = 0;
  virtual Status Update(const Context& ctx, const std::string& id, const SegmentInput& in) = 0;
};

// The category search of the slots' game field.
class CategorySearch {
 public:
  virtual ~CategorySearch() = default;
  virtual Result<std::vector<Category>> Categories(const Context& ctx, std::string_view text) = 0;
};

class GatewayTwitch : public Twitch, public CategorySearch {
 public:
  explicit GatewayTwitch(Caller call = nullptr) : call_(std::move(call)) {}
  Result<std::string> Category(const Context& ctx, const std::string& game) override;
  Result<Segment> Create(const Context& ctx, const SegmentInput& in) override;
  Status Delete(const Context& ctx, const std::string& id) override;
  Result<std::vector<Segment>> List(const Context& ctx, Time start) override;
  Status Update(const Context& ctx, const std::string& id, const SegmentInput& in) override;
  Result<std::vector<schedule::Category>> Categories(const Context& ctx, std::string_view text) override;

 private:
  Status request(const Context& ctx, std::string_view method, const std::string& path, const std::optional<json>& body,
                 json* answer);
  Caller call_;
};

// One desired segment of a sync.
struct Wanted {
  std::string Key;
  Slot S;
  ZonedTime Start;
  std::string Hash;
  bool Week = false;
};
std::vector<Wanted> desired(const Config& plan, Time now);

// One full sync: the new state, and the sync's first error (also kept in
// the state's LastError).
std::pair<SyncState, Status> Sync(const Context& ctx, Twitch& tw, const Config& plan, SyncState state, Time now);
Status syncCancels(const Context& ctx, Twitch& tw, SyncState& state, const Config& plan, Time now);
std::string pickCategory(const std::vector<Category>& categories, std::string_view name);
bool oneOffDenied(const Status& err);

json ToJSON(const SegmentInput& in);
void to_json(ordered_json& j, const SyncState& s);
SyncState ReadSyncState(const ordered_json& v);

}  // namespace qelm::schedule
