// Showing a generated request (the card on the overlay page, the chat
// message, speech and the redemption that paid for it), and the approval
// queue the screen and the dock panels work: list, approve, reject, show
// again, skip.
#include <fmt/format.h>

#include "core/base64.h"
#include "platform/platform.h"
#include "server/files.h"
#include "services/dade/service.h"
#include "storage/db.h"
#include "storage/json_forms.h"

namespace qelm::dade {

using namespace std::chrono_literals;

namespace {

// Deadline for marking a paid redemption fulfilled.
constexpr auto kFulfilFor = 20s;
// The approval queue lists at most 200 pending rows.
constexpr int kQueueLimit = 200;
constexpr std::string_view kOpinion = "мнение нейросети";
constexpr std::string_view kImagePrefix = "/overlay/dade/img/";

}  // namespace

// Every verdict other than "true" or "false", including an empty one, is labelled disputed.
std::string verdictLabel(std::string_view verdict) {
  if (verdict == "true") return "Верно";
  if (verdict == "false") return "Неверно";
  return "Спорно";
}

// Optional fields are omitted when empty, so the overlay sees only what the card's kind uses.
// durationSec is always sent.
void to_json(ordered_json& j, const Card& c) {
  j = ordered_json{{"id", c.ID}, {"kind", c.Kind}, {"user", c.User}, {"prompt", c.Prompt}, {"text", c.Text}};
  if (!c.Verdict.empty()) j["verdict"] = c.Verdict;
  if (!c.VerdictLabel.empty()) j["verdictLabel"] = c.VerdictLabel;
  if (!c.Label.empty()) j["label"] = c.Label;
  if (!c.ImageURL.empty()) j["imageUrl"] = c.ImageURL;
  j["durationSec"] = c.DurationSec;
}

void to_json(ordered_json& j, const QueueItem& q) {
  j = ordered_json{{"request", ordered_json(q.Request)}, {"verdictLabel", q.VerdictLabel}, {"preview", q.Preview}};
}

// The feature picks the card kind. "draw" becomes an image with a URL under /overlay/dade/img/,
// and "fact" carries the verdict, its label and the opinion label. "comment" is plain text, and
// every other feature, e.g. "ask", becomes an "answer" with the opinion label.
Card cardOf(const FileConfig& c, const storage::DadeRequestRow& row) {
  Card card{.ID = row.ID, .User = row.User, .Prompt = row.Prompt, .Text = row.Result, .DurationSec = c.Look.DurationSec};
  if (row.Feature == "draw") {
    card.Kind = "image";
    card.ImageURL = std::string(kImagePrefix) + row.Image;
  } else if (row.Feature == "fact") {
    card.Kind = "fact";
    card.Verdict = row.Verdict;
    card.VerdictLabel = verdictLabel(row.Verdict);
    card.Label = std::string(kOpinion);
  } else if (row.Feature == "comment") {
    card.Kind = "comment";
  } else {
    card.Kind = "answer";
    card.Label = std::string(kOpinion);
  }
  return card;
}

// The row is stored as shown before any event goes out.
void Service::show(const FileConfig& c, const Request& req, storage::DadeRequestRow& row) {
  row.Status = "shown";
  update(row);
  Card card = cardOf(c, row);

  // The defaults are screen on and chat and voice off. Only ask can speak; draw and unknown
  // features keep these defaults.
  bool screen = true, toChat = false, voice = false;
  if (row.Feature == "ask") {
    screen = c.Features.Ask.ToScreen;
    toChat = c.Features.Ask.ToChat;
    voice = c.Features.Ask.Voice;
  } else if (row.Feature == "fact") {
    screen = c.Features.Fact.ToScreen;
    toChat = c.Features.Fact.ToChat;
  } else if (row.Feature == "comment") {
    screen = c.Features.Comment.ToScreen;
    toChat = c.Features.Comment.ToChat;
    // A comment always sends its own event with the donation amount and currency, whatever
    // ToScreen says.
    broadcast("dade:comment", json{{"id", row.ID},
                                   {"user", row.User},
                                   {"amount", req.Amount},
                                   {"currency", req.Currency},
                                   {"text", row.Result}});
  }
  if (screen) broadcast("dade:show", json(ordered_json(card)));
  if (toChat) {
    if (row.Feature == "comment") {
      // A comment goes to chat as is, with an empty Request, so it replies to no message.
      reply(row.Result, Request{});
    } else {
      // A fact reads "Верно (мнение нейросети): text"; other features read "text (мнение
      // нейросети)". Both are addressed with @user and reply to the request's message.
      std::string text = row.Feature == "fact"
                             ? fmt::format("{} ({}): {}", card.VerdictLabel, kOpinion, row.Result)
                             : fmt::format("{} ({})", row.Result, kOpinion);
      reply("@" + row.User + " " + text, req);
    }
  }
  // Speech happens only when a say_ callback is set, and its result is ignored.
  if (voice && say_) (void)say_(row.User, row.Result);
  // The redemption is fulfilled only when both IDs are present and a bus exists; failure is
  // ignored.
  if (!req.RewardID.empty() && !req.RedemptionID.empty() && bus_)
    (void)bus_->FulfillRedemption(Context().WithTimeout(kFulfilFor), req.RewardID, req.RedemptionID);
  // The new pending count is broadcast so the panels refresh.
  broadcast("dade-panel:queue", json{{"pending", pendingCount()}});
}

// Fails when there is no database, the ID is unknown, or the row is no longer pending.
Result<storage::DadeRequestRow> Service::pendingRow(int64_t id) {
  if (!db_) return Fail("база недоступна");
  auto row = db_->DadeRequest(id);
  if (!row) return Failf("запрос {} не найден", id);
  if (row->Status != "pending") return Fail("запрос уже разобран");
  return row;
}

// deciding_ (under mu_) keeps two decisions on one ID apart: a second Approve or Reject fails at
// once. A failed lookup releases the claim so a later attempt can proceed.
Result<storage::DadeRequestRow> Service::claimPending(int64_t id) {
  {
    std::lock_guard lock(mu_);
    // Another decision holds the row: whatever it ends in, this one is late.
    if (!deciding_.insert(id).second) return Fail("запрос уже разобран");
  }
  auto row = pendingRow(id);
  if (!row) release(id);
  return row;
}

void Service::release(int64_t id) {
  std::lock_guard lock(mu_);
  deciding_.erase(id);
}

// waiting_ keeps the full original Request for rows awaiting approval, including the reply target
// and redemption IDs. When none is held, a Request is rebuilt from the row and has no reply target
// or redemption IDs.
Request Service::takeWaiting(const storage::DadeRequestRow& row) {
  {
    std::lock_guard lock(mu_);
    if (auto it = waiting_.find(row.ID); it != waiting_.end()) {
      Request req = std::move(it->second);
      waiting_.erase(it);
      return req;
    }
  }
  return Request{.Feature = row.Feature, .Source = row.Source, .User = row.User, .Prompt = row.Prompt};
}

// The config is loaded first, so a broken settings file fails before the row is claimed.
qelm::Status Service::Approve(int64_t id) {
  auto c = config();
  if (!c) return std::unexpected(c.error());
  auto row = claimPending(id);
  if (!row) return std::unexpected(row.error());
  Request req = takeWaiting(*row);
  show(*c, req, *row);
  // The claim is held until show finishes, so a concurrent Reject of the same ID is refused
  // throughout.
  release(id);
  return {};
}

qelm::Status Service::Reject(int64_t id) {
  auto row = claimPending(id);
  if (!row) return std::unexpected(row.error());
  // Only a name that validImageName accepts is joined to the images dir and removed; a failed
  // removal is ignored.
  if (validImageName(row->Image)) (void)platform::Remove(imagesDir_ + "/" + row->Image);
  (void)takeWaiting(*row);
  row->Status = "rejected";
  update(*row);
  release(id);
  broadcast("dade-panel:queue", json{{"pending", pendingCount()}});
  return {};
}

qelm::Status Service::ShowAgain(int64_t id) {
  auto c = config();
  if (!c) return std::unexpected(c.error());
  if (!db_) return Fail("база недоступна");
  auto row = db_->DadeRequest(id);
  // Only shown rows can be shown again, and never schedule pictures. No status is changed; the
  // card is only rebroadcast.
  if (!row || row->Status != "shown" || row->Source == "schedule") return Fail("показать можно только одобренное");
  broadcast("dade:show", json(ordered_json(cardOf(*c, *row))));
  return {};
}

// Skip only broadcasts and changes no state.
void Service::Skip() { broadcast("dade:skip", json{{"skip", true}}); }

// Returns an empty string for an invalid name or an unreadable file. The content type is sniffed
// from at most the first 512 bytes.
std::string Service::dataURL(const std::string& name) {
  if (!validImageName(name)) return {};
  auto bytes = platform::ReadFile(imagesDir_ + "/" + name);
  if (!bytes) return {};
  return "data:" + server::SniffContentType(std::string_view(*bytes).substr(0, 512)) + ";base64," +
         Base64Encode(*bytes);
}

// With no database the queue is empty rather than an error.
Result<std::vector<QueueItem>> Service::Queue() {
  std::vector<QueueItem> out;
  if (!db_) return out;
  auto rows = db_->ListDadeRequests(kQueueLimit, "pending");
  if (!rows) return std::unexpected(rows.error());
  // Items come out in the reverse of the order ListDadeRequests returns them.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    QueueItem item{.Request = *it};
    if (it->Feature == "fact") item.VerdictLabel = verdictLabel(it->Verdict);
    // The preview is empty whenever dataURL cannot use the row's image name.
    item.Preview = dataURL(it->Image);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qelm::dade
