// Twitch events as alerts: holding the chat bus while the plugin runs with
// a kind enabled, turning one stream event into an alert, and the samples.
#include "services/donate/events.h"

#include <re2/re2.h>

#include <chrono>
#include <sstream>

#include <unicode/unistr.h>

#include "core/chat/rules.h"
#include "core/text.h"
#include "services/donate/service.h"

namespace qelm::donate {

namespace {

// How long a community gift announced in GiftLedger keeps swallowing that gifter's single gift
// notices.
constexpr auto kGiftWindow = std::chrono::seconds(60);
constexpr std::string_view kEventsPrefix = "События Twitch: ";

// ICU lower-casing covers non-ASCII names such as Cyrillic, so ledger keys match whatever case
// each notice uses.
std::string lowerUnicode(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

std::string eventUser(std::string_view raw) {
  std::string u(TrimSpace(raw));
  // A blank user and Twitch's anonymous gifter login, in any ASCII case, both map to the same
  // anonymous label, so they share one ledger key.
  if (u.empty() || AsciiLower(u) == "ananonymousgifter") return "Аноним";
  return u;
}

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void GiftLedger::announce(const std::string& gifter, int64_t n, TimePoint now) {
  std::lock_guard lock(mu_);
  // A new batch replaces the gifter's earlier one and restarts its window rather than adding to
  // it.
  left_[gifter] = Batch{n, now + kGiftWindow};
}

bool GiftLedger::covered(const std::string& gifter, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = left_.find(gifter);
  // Consumes one notice from a live batch. Example: announce 2 at t0, then covered at t0+59 s
  // returns true with 1 left.
  if (it != left_.end() && it->second.n > 0 && now <= it->second.until) {
    --it->second.n;
    return true;
  }
  // An expired or spent entry is erased, so a later call finds nothing and returns false even
  // within the old window.
  if (it != left_.end()) left_.erase(it);
  return false;
}

std::string cleanCheer(std::string_view text) {
  // A word of letters then digits standing alone, such as "Cheer100". "a1b2" does not match,
  // because letters must directly precede the final digits.
  static const RE2 kMote(R"((?i)(^|\s)[a-z]+[0-9]+(\s|$))");
  std::string s(text);
  // Replaces until nothing changes, because one match consumes the whitespace the next adjacent
  // mote needs: "Cheer1 Cheer2" takes two passes.
  for (;;) {
    std::string before = s;
    RE2::GlobalReplace(&s, kMote, " ");
    if (s == before) break;
  }
  // Splitting on whitespace and rejoining collapses the spaces left by removed motes and trims the
  // ends.
  std::istringstream words(s);
  std::string out, w;
  while (words >> w) {
    if (!out.empty()) out += " ";
    out += w;
  }
  return out;
}

// ---- the service's share ----

void Service::SetChatBus(std::shared_ptr<ChatBus> bus) {
  std::lock_guard lock(mu_);
  bus_ = std::move(bus);
}

std::string Service::EventsStatus() {
  std::lock_guard lock(mu_);
  return eventsError_;
}

// The bus is held exactly while the service runs and at least one kind is enabled. Calls that find
// no bus, or the wanted state already in place, do nothing.
void Service::syncEvents(const TwitchAlerts& events) {
  bool any = false;
  for (const auto& k : events.Kinds) any = any || k.Enabled;
  core::Subscription released;
  std::shared_ptr<ChatBus> bus;
  {
    std::lock_guard lock(mu_);
    bool wanted = running_ && any;
    if (!bus_ || wanted == busHeld_) return;
    if (wanted) {
      // On a failed start only the prefixed error is recorded and busHeld_ stays false, so the
      // next sync tries again.
      if (auto st = bus_->Start(); !st) {
        eventsError_ = std::string(kEventsPrefix) + st.error().Message();
        return;
      }
      // The handler holds a weak pointer, so the bus does not keep the service alive and events
      // arriving after its destruction are dropped.
      std::weak_ptr<Service> weak = weak_from_this();
      busHandle_ = bus_->OnEvent([weak](const chat::OverlayEvent& ev) {
        if (auto s = weak.lock()) s->onTwitchEvent(ev);
      });
      busHeld_ = true;
      eventsError_.clear();
      return;
    }
    // The subscription is moved out under the lock so it can be released, and the bus stopped,
    // after mu_ is unlocked.
    released = std::move(busHandle_);
    busHeld_ = false;
    eventsError_.clear();
    bus = bus_;
  }
  released.Reset();
  (void)bus->Stop();
}

Alert Service::eventAlert(std::string_view kind, const TwitchAlert& settings, const std::string& user, int64_t count,
                          std::string message, std::chrono::system_clock::time_point now) {
  Alert a;
  // The id is the kind plus the current Unix time in nanoseconds, e.g. "twitch:raid:<nanos>".
  a.ID = "twitch:" + std::string(kind) + ":" + std::to_string(unixNanos(now));
  a.Kind = std::string(kind);
  a.User = user;
  a.Message = std::move(message);
  a.Amount = static_cast<double>(count);
  // A count of 0, as for follows, leaves AmountText and Sum empty while Amount is still 0.
  if (count != 0) a.AmountText = a.Sum = std::to_string(count);
  a.Provider = "twitch";
  AlertLook look;
  look.Title = settings.Title;
  if (!settings.ImageURL.empty()) look.ImageURL = settings.ImageURL;
  if (!settings.SoundURL.empty()) {
    // The sound flag is set only together with a sound URL.
    look.Sound = true;
    look.SoundURL = settings.SoundURL;
  }
  a.Look = look;
  return a;
}

void Service::onTwitchEvent(const chat::OverlayEvent& ev) {
  auto cfg = config();
  if (!cfg) return;
  auto now = std::chrono::system_clock::now();
  std::string kind = chat::CanonicalKind(ev.Kind);
  int index = EventIndex(kind);
  if (index < 0) return;
  const TwitchAlert& settings = cfg->Events.Kinds[static_cast<size_t>(index)];
  if (!settings.Enabled) return;
  // Follows and cheers are taken only from "channel." EventSub events, and every other kind only
  // from non-EventSub events, so each event's duplicate from the other source is dropped.
  bool fromEventSub = ev.System.starts_with("channel.");
  bool wantsEventSub = kind == "follow" || kind == "cheer";
  if (fromEventSub != wantsEventSub) return;
  std::string user = eventUser(ev.User);
  int64_t count = 0;
  std::string message;
  if (kind == "raid") {
    // Viewers wins when at least 1, otherwise Amount is used. Months works the same way for resubs
    // below.
    count = ev.Viewers >= 1 ? ev.Viewers : ev.Amount;
  } else if (kind == "cheer") {
    count = ev.Amount;
    message = cleanCheer(ev.Message);
  } else if (kind == "resub") {
    count = ev.Months >= 1 ? ev.Months : ev.Amount;
    message = ev.Message;
  } else if (kind == "subgift") {
    // Notices belonging to a community gift are dropped outright, since the batch notice already
    // raised one alert.
    if (ev.InGiftBatch) return;
    count = ev.GiftCount;
    std::string gifter = lowerUnicode(user);
    // A notice with no count is a single gift. It is swallowed while the gifter's batch has
    // notices left and otherwise shown as 1. A count of exactly 1 bypasses the ledger.
    if (count < 1) {
      if (gifts_.covered(gifter, now)) return;
      count = 1;
    } else if (count > 1) {
      gifts_.announce(gifter, count, now);
    }
  }
  // The minimum applies only to these kinds. A raid of 25 against a minimum of 30 is dropped.
  if ((kind == "subgift" || kind == "cheer" || kind == "raid") && count < settings.Min) return;
  broadcast("donate:alert", json(eventAlert(kind, settings, user, count, std::move(message), now)));
}

Result<Alert> Service::SampleEventAlert(const std::string& kind) {
  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  int index = EventIndex(kind);
  if (index < 0) return Failf("неизвестное событие {}", Quote(kind));
  int64_t count = 0;
  std::string message;
  // Fixed sample values per kind, with user "Зритель" and Test set. Kinds not listed, such as
  // follow, get count 0 and no message.
  if (kind == "resub") {
    count = 12;
    message = "Спасибо за стрим!";
  } else if (kind == "subgift") {
    count = 5;
  } else if (kind == "cheer") {
    count = 500;
    message = "Держи биты!";
  } else if (kind == "raid") {
    count = 42;
  }
  // Uses the kind's settings whether or not it is enabled.
  Alert a = eventAlert(kind, cfg->Events.Kinds[static_cast<size_t>(index)], "Зритель", count, message,
                       std::chrono::system_clock::now());
  a.Test = true;
  return a;
}

Status Service::PreviewEventAlert(const std::string& kind) {
  auto a = SampleEventAlert(kind);
  if (!a) return Fail(a.error());
  broadcast("donate:alert", json(*a));
  return {};
}

}  // namespace qelm::donate
