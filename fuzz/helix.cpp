// Answers of Twitch's API as the client reads them: users, chatters (with
// paging), redemptions, rewards, stream and channel, badges, schedule,
// categories, subscriptions and the OAuth answers. The first byte picks
// the call; the records after it are the peer's answers in order.
#include <memory>

#include "net/http.h"
#include "support.h"
#include "twitch/client.h"

namespace {

using namespace qelm;

// Built once per process. Both the OAuth endpoint (base plus "/oauth2") and the API endpoint point
// at the scripted loopback peer's base, so every call below is answered from the records.
const twitch::Client& client() {
  static const twitch::Client c = [] {
    net::HTTPClientOptions o;
    o.proxy = net::ProxyConfig{};
    auto http = std::make_shared<const net::HTTPClient>(o);
    const std::string& base = fuzz::ScriptedHTTP::Get().Base();
    return twitch::Client("client-id", "client-secret", "http://127.0.0.1/cb", http,
                          twitch::ClientEndpoints{base + "/oauth2", base});
  }();
  return c;
}

// Only a successful result is encoded to JSON again, so every value the client read must also
// encode; a failure is dropped.
template <class R>
void consume(const R& r) {
  if (r) (void)EncodeJSON(json(*r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a call with.
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  // The rest of the input, split into records, becomes the peer's answers, served in order to the
  // requests of the call picked below.
  fuzz::ScriptedHTTP::Get().Script(fuzz::Records(fuzz::AsText(data + 1, size - 1)));
  const twitch::Client& c = client();
  // The ten-second timeout gives every call a bound, whatever the scripted peer does.
  Context ctx = Context().WithTimeout(std::chrono::seconds(10));
  const std::string tok = "token";
  // Cases 0 to 14 each name a call, and 15 falls to the default. For example, pick 0x13 (19) gives
  // 19 % 16 = 3, which is GetCustomRewards.
  switch (pick % 16) {
    case 0: (void)c.GetUsers(ctx, tok, {"1", "2"}, {"a"}); break;
    case 1: (void)c.GetChatChatters(ctx, tok, "1", "1"); break;
    case 2: (void)c.GetRedemptions(ctx, tok, "1", "r", "UNFULFILLED", "cursor"); break;
    case 3: consume(c.GetCustomRewards(ctx, tok, "1")); break;
    case 4: (void)c.GetStream(ctx, tok, "1"); break;
    case 5: (void)c.GetChannel(ctx, tok, "1"); break;
    case 6: consume(c.GetChatBadges(ctx, tok, "1")); break;
    case 7: (void)c.FulfillRedemptionOnce(ctx, tok, "1", "r", "x"); break;
    case 8: consume(c.GetSchedule(ctx, tok, "1", Time{})); break;
    case 9: consume(c.SearchCategories(ctx, tok, "game")); break;
    case 10: (void)c.ListSubscriptions(ctx, tok); break;
    case 11: (void)c.Validate(ctx, tok); break;
    case 12: (void)c.RefreshToken(ctx, "refresh"); break;
    case 13: (void)c.PollDeviceToken(ctx, "device"); break;
    case 14: (void)c.IsModerator(ctx, tok, "1", "2"); break;
    default: {
      // The input is fixed, with a title and a cost, so that only the peer's answer varies.
      twitch::CreateCustomRewardInput in;
      in.Title = "Hydrate";
      in.Cost = 100;
      consume(c.CreateCustomReward(ctx, tok, "1", in));
      break;
    }
  }
  return 0;
}
