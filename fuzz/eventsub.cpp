// An EventSub session fed with scripted messages: welcome, subscribe,
// notifications, reconnect and revocation, each message one record. A
// reconnect dials a socket that goes on with the next records.
#include "core/json.h"
#include "support.h"
#include "twitch/client.h"

namespace {

using namespace qelm;

// Shared by every socket a run dials, so the socket made for a reconnect reads on from the record
// after the last one the previous socket took.
struct Script {
  std::vector<std::string_view> records;
  size_t next = 0;
};

class ScriptedSocket final : public twitch::Socket {
 public:
  explicit ScriptedSocket(Script& s) : s_(s) {}
  Status Close() override { return {}; }
  Status ReadJSON(json& out) override {
    // Once the records run out, every read fails with "closed", so the session ends on an error
    // instead of waiting.
    if (s_.next >= s_.records.size()) return Fail("closed");
    // The index advances before parsing, so a record that is not JSON is still used up and becomes
    // this read's error.
    auto parsed = ParseJSON(s_.records[s_.next++]);
    if (!parsed) return Fail(parsed.error());
    out = std::move(*parsed);
    return {};
  }
  // Deadlines can be ignored here because a read never waits; it answers at once from the records.
  Status SetReadDeadline(std::chrono::steady_clock::time_point) override { return {}; }

 private:
  Script& s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script{fuzz::Records(fuzz::AsText(data, size))};
  twitch::EventSubOptions opts;
  opts.URL = "wss://eventsub.invalid/ws";
  int dials = 0;
  opts.Dial = [&](const Context&, const std::string& url) -> Result<std::unique_ptr<twitch::Socket>> {
    fuzz::Check(!url.empty(), "eventsub dials an empty address");
    // The cap of 64 dials makes a script full of reconnect messages end the run with an error.
    if (++dials > 64) return Fail("too many dials");
    return std::unique_ptr<twitch::Socket>(new ScriptedSocket(script));
  };
  opts.Subscribe = [](const Context&, const std::string& id) -> Status {
    fuzz::Check(!id.empty(), "eventsub subscribes without a session id");
    return {};
  };
  opts.OnRedemption = [](const twitch::Redemption& r) {
    fuzz::Check(!r.ID.empty() && !r.RewardID.empty(), "redemption without ids");
    (void)json(r).dump();
  };
  Status st = twitch::RunEventSub(Context(), opts);
  // A session here ends when a read or a dial fails, at the latest when the records run out, so a
  // success status counts as a finding.
  fuzz::Check(!st, "an eventsub session ended without a reason");
  return 0;
}
