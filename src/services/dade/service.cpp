// The dade service: lifecycle, settings, the request pipeline, screening
// and spending, and the routing of each request to its AI service.
#include "services/dade/service.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <tuple>

#include "core/chat/text.h"
#include "core/localtime.h"
#include "core/text.h"
#include "donations/source.h"
#include "donstats/rates.h"
#include "net/http.h"
#include "platform/platform.h"
#include "services/common/weakly.h"
#include "storage/db.h"
#include "storage/json_forms.h"

namespace qelm::dade {

using namespace std::chrono_literals;

namespace {

// Overall limit for requests made by the shared HTTP client. The per-call contexts below carry
// their own limits.
constexpr auto kClientTimeout = 300s;
// Time allowed for an image generation.
constexpr auto kDrawFor = 300s;
// Time allowed for a text answer.
constexpr auto kAnswerFor = 90s;
// Time allowed for sending a chat reply.
constexpr auto kReplyFor = 15s;
// Time allowed for fetching a model list.
constexpr auto kListFor = 30s;
// Time allowed for the TestProvider call.
constexpr auto kTestFor = 60s;
// Token limit for both feature answers and the provider test.
constexpr int64_t kAnswerTokens = 4000;
// Answers are cut to 450 characters before they are stored in the row. Chat replies are cut to
// 480.
constexpr size_t kMaxAnswerChars = 450;
constexpr size_t kMaxReplyChars = 480;
// pendingCount reads at most this many rows, so the counted queue tops out at 200.
constexpr int kPendingLimit = 200;
// Placed between the system prompt and the streamer's hint, and only when that hint is non-blank.
constexpr std::string_view kHintLine =
    "\n\nУказания стримера (следуй им, но не нарушай формат ответа выше и правила Twitch):\n";

// Uses ICU, so Cyrillic and other non-ASCII letters count as letters.
bool letterOrDigit(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

// Only these features take a queue place in Submit and count against MaxQueue.
bool queued(std::string_view feature) {
  return feature == "draw" || feature == "ask" || feature == "fact" || feature == "comment";
}

// Rounds half up to two decimals: 2.678 gives floor(267.8 + 0.5) / 100 = 2.68.
double kopecks(double roubles) { return std::floor(roubles * 100 + 0.5) / 100; }

// Collapses whitespace runs into single spaces and drops the ends: "  a \n b " gives "a b".
// All-space input gives an empty string, which Submit refuses.
std::string joinWords(std::string_view s) {
  std::string out;
  for (const std::string& w : chat::SplitSpace(s)) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// Any MIME other than jpeg or webp, including an empty one, is saved as png.
std::string extensionOf(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Adapts donstats rates to the Rates interface that costRUB uses.
class DonstatsRates : public Rates {
 public:
  explicit DonstatsRates(std::shared_ptr<donstats::Rates> r) : r_(std::move(r)) {}
  std::pair<double, bool> ToRUB(double amount, std::string_view code) override { return r_->ToRUB(amount, code); }

 private:
  std::shared_ptr<donstats::Rates> r_;
};

}  // namespace

// No rates gives a null pointer, so costRUB falls back to the configured USDRate.
std::shared_ptr<Rates> RatesOf(std::shared_ptr<donstats::Rates> rates) {
  if (!rates) return nullptr;
  return std::make_shared<DonstatsRates>(std::move(rates));
}

json MoneyJSON(const Money& m) {
  return json{{"spentStream", m.SpentStream}, {"spentDay", m.SpentDay},
              {"budgetStream", m.BudgetStream}, {"budgetDay", m.BudgetDay},
              {"streamFrom", FormatJSONTime(m.StreamFrom)}, {"live", m.Live}};
}

json TestResultJSON(const TestResult& r) { return json{{"ok", r.OK}, {"message", r.Message}, {"cost", r.Cost}}; }

// ---- construction and lifecycle ----

std::shared_ptr<Service> Service::New(std::shared_ptr<core::EventSink> hub, std::shared_ptr<chat::PluginBus> bus,
                                      std::shared_ptr<storage::DB> db, std::string configPath, std::string imagesDir) {
  // Owned by shared_ptr from the start, because Start binds its handlers through weak_from_this.
  std::shared_ptr<Service> s(new Service());
  // Fallback stream start when streamStart_ supplies none.
  s->started_ = s->now_();
  s->hub_ = std::move(hub);
  s->bus_ = std::move(bus);
  s->db_ = std::move(db);
  s->configPath_ = std::move(configPath);
  s->imagesDir_ = std::move(imagesDir);
  // One HTTP client for all providers, with the 300 s limit.
  s->client_ = std::make_shared<SharedClient>(SharedClient{std::make_shared<net::HTTPClient>(), kClientTimeout});
  if (s->db_) {
    // A schema failure does not stop construction. It is kept as LastError and shows in Status.
    if (auto st = s->db_->EnsureDadeSchema(); !st) s->run_.LastError = st.error().Message();
  }
  // The triggers' chat texts are the service's own; the functions live no
  // longer than the service that calls them.
  Service* self = s.get();
  s->texts_ = ChatTexts{
      .Summarize = [self](int64_t minutes) { return self->Summarize(minutes); },
      .Foreign = [](std::string_view text, int64_t minLetters) { return foreign(text, minLetters); },
      .Translate = [self](const std::string& user, const FileConfig& c, const chat::Incoming& msg) {
        self->translate(user, c, msg);
      }};
  return s;
}

// Stops the task group that runs generate before the members are destroyed.
Service::~Service() { tasks_.Stop(); }

void Service::broadcast(std::string_view event, const json& payload) {
  if (hub_) hub_->Broadcast(event, payload);
}

core::ServiceStatus Service::Status() {
  std::lock_guard lock(mu_);
  return run_.Of("dade");
}

// Status takes mu_ itself, so the lock ends before the broadcast.
void Service::setError(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    run_.LastError = text;
  }
  broadcast("service:status", json(Status()));
}

// Order: the config must load, run_.Begin must accept, then the chat hold, redemptions and
// donations are taken. Every handler is bound through the weak pointer.
qelm::Status Service::Start() {
  if (auto c = config(); !c) {
    setError(c.error().Message());
    return Fail(c.error());
  }
  {
    std::lock_guard lock(mu_);
    // Returns before any subscription is taken.
    if (auto st = run_.Begin("dade"); !st) return st;
  }
  std::weak_ptr<Service> weak = weak_from_this();
  if (bus_) {
    auto hold = chat::BusHold::Take(bus_, plugin::Weakly(weak, &Service::onChat));
    // The run state is aborted so Status reports the hold failure.
    if (!hold) {
      {
        std::lock_guard lock(mu_);
        run_.Abort(hold.error());
      }
      broadcast("service:status", json(Status()));
      return std::unexpected(hold.error());
    }
    // Subscribed outside mu_: the bus may deliver on its own threads at once.
    core::Subscription redemptions = bus_->OnRedemption(plugin::Weakly(weak, &Service::onRedemption));
    std::lock_guard lock(mu_);
    hold_ = std::move(*hold);
    redemptions_ = std::move(redemptions);
  }
  // Donations are subscribed only when a donation source is set.
  if (donations_) {
    core::Subscription sub = donations_->Subscribe(plugin::Weakly(weak, &Service::onDonation));
    std::lock_guard lock(mu_);
    donationSub_ = std::move(sub);
  }
  broadcast("service:status", json(Status()));
  return {};
}

// The handles are moved out under mu_ and released after it is unlocked, so closing them does not
// happen while mu_ is held.
qelm::Status Service::Stop() {
  chat::BusHold hold;
  core::Subscription redemptions, donationSub;
  {
    std::lock_guard lock(mu_);
    run_.Running = false;
    hold = std::move(hold_);
    redemptions = std::move(redemptions_);
    donationSub = std::move(donationSub_);
  }
  // The handlers end before the bus is let go.
  donationSub.Reset();
  redemptions.Reset();
  // The result of Stop is the bus release status; Running is already false by then.
  qelm::Status result = hold.Release();
  broadcast("service:status", json(Status()));
  return result;
}

void Service::Wait() { tasks_.Wait(); }

core::PluginManifest Service::Manifest() {
  core::PluginManifest m{.Name = "dade"};
  std::lock_guard lock(mu_);
  // The overlay is listed only while its pages are served.
  if (pagesServed_) m.Overlays = {{.ID = "dade", .Label = "Duva", .Path = "/overlay/dade", .Width = 1280, .Height = 720}};
  return m;
}

void Service::SetPagesServed(bool on) {
  std::lock_guard lock(mu_);
  pagesServed_ = on;
}

core::Size Service::OverlaySize(std::string_view) { return {1280, 720}; }

// ---- settings ----

Result<FileConfig> Service::config() {
  // cfg_.Get is given loadConfig, reading configPath_, for when it holds no config; it runs under
  // mu_.
  std::lock_guard lock(mu_);
  return cfg_.Get([this] { return loadConfig(configPath_); });
}

Result<View> Service::GetConfig() {
  auto c = config();
  if (!c) return std::unexpected(c.error());
  return viewOf(*c);
}

// The file is written first. The cache changes only after a successful write, so a failed write
// leaves the cached config as it was.
qelm::Status Service::store(const FileConfig& c) {
  if (auto st = writeJSONFile(configPath_, ConfigJSON(c)); !st) return st;
  {
    std::lock_guard lock(mu_);
    cfg_.Set(cloneConfig(c));
  }
  broadcast("dade:config", json{{"changed", true}});
  return {};
}

qelm::Status Service::SaveConfig(FileConfig next) {
  // saveMu_ makes the read-modify-store of SaveConfig and SetKey one step, so a key set in between
  // is not overwritten.
  std::lock_guard save(saveMu_);
  auto cur = config();
  if (!cur) return std::unexpected(cur.error());
  // Keys are taken from the current config whatever next carries.
  next.Keys = cur->Keys;  // keys change only through SetKey
  normalize(next);
  if (auto st = validate(next); !st) return st;
  if (auto st = store(next); !st) return st;
  // Runs after the store, with the references just saved, so photos that lost their last reference
  // become candidates.
  pruneReferences(next.References);
  return {};
}

qelm::Status Service::SetKey(const std::string& provider, const std::string& key) {
  std::lock_guard save(saveMu_);
  auto cur = config();
  if (!cur) return std::unexpected(cur.error());
  // Whitespace is trimmed at the ends and refused inside. An empty key is accepted and stored, as
  // the tests do to clear one.
  std::string k(TrimUnicodeSpace(key));
  if (k.find_first_of(" \t\r\n") != std::string::npos) return Fail("в ключе не должно быть пробелов");
  if (auto st = cur->Keys.set(provider, std::move(k)); !st) return st;
  return store(*cur);
}

// ---- recording ----

storage::DadeRequestRow Service::insert(storage::DadeRequestRow row) {
  // On success the returned row carries its database ID. On failure the row keeps ID 0, is still
  // broadcast and returned, and update later skips the database for it.
  if (db_) {
    if (auto stored = db_->InsertDadeRequest(row)) row = *stored;
    else setError(stored.error().Message());
  }
  broadcast("dade-panel:log", json(row));
  return row;
}

void Service::update(const storage::DadeRequestRow& row) {
  // Rows with ID 0 never reached the database.
  if (db_ && row.ID != 0) {
    if (auto st = db_->UpdateDadeRequest(row); !st) setError(st.error().Message());
  }
  broadcast("dade-panel:log", json(row));
}

Result<std::vector<storage::DadeRequestRow>> Service::Log(int limit) {
  // Without a database the log is empty.
  if (!db_) return std::vector<storage::DadeRequestRow>{};
  return db_->ListDadeRequests(limit, "");
}

// Uses the time from streamStart_ when it is non-zero, with live set. Otherwise it falls back to
// the service's start time, with live unset.
std::pair<Time, bool> Service::streamFrom() {
  if (streamStart_) {
    if (Time t = streamStart_(); !IsZero(t)) return {t, true};
  }
  return {started_, false};
}

// Local midnight of the current day by now_, the start of the daily budget.
Time Service::dayFrom() { return core::LocalMidnight(core::LocalDate(now_())); }

// Nothing is sent for empty text or without a bus. A send failure only updates LastError and is
// not broadcast.
void Service::reply(const std::string& text, const Request& req) {
  std::string t = trimmed(text);
  if (t.empty() || !bus_) return;
  // The reply-to user is set only when there is a message id to reply to.
  chat::SendRequest send{.As = "auto", .Kind = "message", .Text = cut(t, kMaxReplyChars), .ReplyToID = req.ReplyTo};
  if (!req.ReplyTo.empty()) send.ReplyToUser = req.User;
  if (auto st = bus_->Send(Context().WithTimeout(kReplyFor), send); !st) {
    std::lock_guard lock(mu_);
    run_.LastError = st.error().Message();
  }
}

// ---- the pipeline ----

double Service::price(const std::string& feature, const FileConfig& c) const {
  // Stable Diffusion pictures have their own price. Every non-draw feature uses the text price.
  if (feature == "draw") return c.Image.Provider == "sd" ? c.Prices.SDImage : c.Prices.Image;
  return c.Prices.Text;
}

// Screens a request, records it, and spawns its generation. Denials are stored and returned as
// rows, not as errors. Only a failed config load or an empty prompt returns an error.
Result<storage::DadeRequestRow> Service::Submit(const Request& req) {
  auto snapshot = config();
  if (!snapshot) return std::unexpected(snapshot.error());
  const FileConfig& c = *snapshot;
  // Whitespace is collapsed, then the prompt is cut to MaxPrompt.
  std::string prompt = joinWords(req.Prompt);
  if (prompt.empty()) return Fail("пустой запрос");
  prompt = cut(prompt, static_cast<size_t>(c.Safety.MaxPrompt));

  storage::DadeRequestRow row;
  row.Feature = req.Feature;
  row.Source = req.Source;
  row.User = req.User;
  // The login is lowercased for UserKey, matching the cooldown key.
  row.UserKey = LowerUnicode(req.Login);
  row.Prompt = prompt;
  row.CreatedAt = now_();
  // Draws take the image route; every other feature takes the text route.
  const Route& route = req.Feature == "draw" ? c.Image : c.Text;
  row.Provider = route.Provider;
  row.Model = route.Model;

  std::string reason;
  bool reserved = false;  // a place in the queue is taken for this request
  // Banned words apply to every source. Cooldowns apply only to chat requests from non-owners, and
  // "comment" has none.
  if (!bannedWord(prompt, c.Safety.BannedWords).empty()) reason = "запрещённое слово";
  if (reason.empty() && req.Source == "chat" && !req.IsOwner) {
    const Feature* f = req.Feature == "draw"  ? &c.Features.Draw
                       : req.Feature == "ask" ? &c.Features.Ask
                       : req.Feature == "fact" ? &c.Features.Fact
                                               : nullptr;
    // coolingDown records the time when it passes, so a request later denied for queue or budget
    // still starts the cooldown.
    if (f != nullptr && coolingDown(req.Feature, req.Login, f->CooldownSec)) reason = "кулдаун";
  }
  if (reason.empty() && queued(req.Feature)) {
    // The check and the taking of the place are one step under mu_, so two
    // requests at one moment cannot both take the last place. The pending
    // rows are counted without the lock; one that moved from in flight to
    // pending meanwhile is counted by the change of parked_.
    int64_t parkedBefore = 0;
    {
      std::lock_guard lock(mu_);
      parkedBefore = parked_;
    }
    int64_t pending = pendingCount();
    std::lock_guard lock(mu_);
    // With MaxQueue 3, one in flight and two pending, 3 ≥ 3, so the queue is full.
    if (inflight_ + pending + (parked_ - parkedBefore) >= c.Safety.MaxQueue) {
      reason = "очередь полна";
    } else {
      ++inflight_;
      reserved = true;
    }
  }
  // Checked against the feature's fixed price, since the real cost is known only afterwards.
  if (reason.empty()) reason = budgetDenied(price(req.Feature, c), c);
  if (reason.empty()) {
    // A provider is built here only to surface a config error, such as a missing key or model, as
    // the denial reason.
    if (req.Feature == "draw") {
      if (auto p = imageProvider(c); !p) reason = p.error().Message();
    } else if (auto p = textProvider(c); !p) {
      reason = p.error().Message();
    }
  }

  if (!reason.empty()) {
    // Gives back the place taken above.
    if (reserved) {
      std::lock_guard lock(mu_);
      --inflight_;
    }
    row.Status = "denied";
    row.Error = reason;
    row = insert(std::move(row));
    // Denial replies go only to chat requests, and only when ReplyOnDeny is set.
    if (c.Safety.ReplyOnDeny && req.Source == "chat") reply("@" + req.User + " запрос не принят: " + reason + ".", req);
    return row;
  }
  row = insert(std::move(row));
  // Non-queued features still count in inflight_ while their task runs.
  if (!reserved) {
    std::lock_guard lock(mu_);
    ++inflight_;
  }
  // The task copies the config and request. Afterwards it drops inflight_, and if generate parked
  // the row in waiting_ it bumps parked_, which a concurrent Submit counts.
  bool spawned = tasks_.Spawn([this, cfg = c, req, row](const Context& ctx) {
    generate(ctx, cfg, req, row);
    std::lock_guard lock(mu_);
    --inflight_;
    if (waiting_.contains(row.ID)) ++parked_;
  });
  // If the task is not spawned, the place is released and the row is returned as inserted.
  if (!spawned) {
    std::lock_guard lock(mu_);
    --inflight_;
  }
  return row;
}

// The deadline depends on the feature. A failure marks the row failed and, for chat with
// ReplyOnDeny, replies with the refusal phrase for moderation errors or a generic one otherwise. A
// success is shown at once or parked as pending.
void Service::generate(const Context& parent, const FileConfig& c, const Request& req, storage::DadeRequestRow row) {
  Context ctx = parent.WithTimeout(req.Feature == "draw" ? kDrawFor : kAnswerFor);
  qelm::Status st = req.Feature == "draw" ? draw(ctx, row, c) : answer(ctx, row, c, req);
  // Releases the deadline as soon as the provider call is done.
  ctx.Cancel();
  if (!st) {
    row.Status = "failed";
    row.Error = st.error().Message();
    update(row);
    if (req.Source == "chat" && c.Safety.ReplyOnDeny) {
      const ProviderError* pe = AsProviderError(st.error());
      std::string phrase = pe != nullptr && pe->Kind == pkind::kModeration ? "нейросеть отказалась это делать" : "не получилось";
      reply("@" + req.User + " " + phrase + ".", req);
    }
    return;
  }
  bool now = false;
  // Panel requests leave now false and always wait as pending.
  if (req.Source != "panel") {
    // The owner, and mods or VIPs when allowed, skip approval. Everyone else follows the feature's
    // NoApproval setting.
    if (req.IsOwner || (req.IsMod && c.Safety.AutoApproveMods) || (req.IsVIP && c.Safety.AutoApproveVip)) now = true;
    else if (req.Feature == "comment") now = c.Features.Comment.NoApproval;
    else if (req.Feature == "draw") now = c.Features.Draw.NoApproval;
    else if (req.Feature == "ask") now = c.Features.Ask.NoApproval;
    else if (req.Feature == "fact") now = c.Features.Fact.NoApproval;
  }
  if (now) {
    show(c, req, row);
    return;
  }
  row.Status = "pending";
  {
    std::lock_guard lock(mu_);
    // waiting_ keeps the request by row ID until approval; the task's tail then sees it and counts
    // it in parked_.
    waiting_[row.ID] = req;
  }
  update(row);
  // Counted after update, so the new pending row is included.
  broadcast("dade-panel:queue", json{{"pending", pendingCount()}});
}

// A picture that was generated but not saved fails the request too.
qelm::Status Service::draw(const Context& ctx, storage::DadeRequestRow& row, const FileConfig& c) {
  qelm::Status stored;
  auto img = drawFor(ctx, row.Prompt, c.Image.Aspect, row, c, &stored);
  if (!img) return std::unexpected(img.error());
  // A viewer's picture is shown from its file: without one there is nothing to show.
  return stored;
}

// Shared by viewer draws and DrawImage. row.ID goes into the file name, so the row must be
// inserted first.
Result<ImageResult> Service::drawFor(const Context& ctx, const std::string& prompt, const std::string& aspect,
                                     storage::DadeRequestRow& row, const FileConfig& c, qelm::Status* stored) {
  auto provider = imageProvider(c);
  if (!provider) return std::unexpected(provider.error());
  std::vector<Reference> used = matchReferences(prompt, c.References);
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    // A model known not to take photos is sent none; one not yet checked
    // gets them and answers for itself.
    refused = refSupport_.Provider == c.Image.Provider && refSupport_.Model == c.Image.Model &&
              !refSupport_.Supported && !refSupport_.Provider.empty();
  }
  // Photos are dropped for Stable Diffusion, and when the cached check for this exact provider and
  // model says unsupported. An empty cached provider means no check yet, so photos are sent.
  if (used.empty() || c.Image.Provider == "sd" || refused) used.clear();
  std::vector<RefImage> photos;
  if (!used.empty()) {
    auto loaded = referenceImages(used);
    if (!loaded) return std::unexpected(loaded.error());
    photos = std::move(*loaded);
  }
  // Built from used after it is cleared, so the prompt mentions only photos actually attached.
  std::string full = drawPrompt(prompt, c.Features.Draw.Prompt, used);
  auto img = (*provider)->Image(ctx, c.Image.Model,
                                {.Prompt = full, .Aspect = aspect.empty() ? c.Image.Aspect : aspect,
                                 .References = std::move(photos)});
  if (!img) return std::unexpected(img.error());
  if (img->Data.empty()) return Fail("нейросеть не вернула картинку");
  // The cost comes from the provider's USD figure when one is known, otherwise from the fixed
  // price.
  std::tie(row.Cost, row.CostReal) = costRUB("draw", img->CostUSD, img->CostKnown, c);
  if (!TrimUnicodeSpace(img->Model).empty()) row.Model = img->Model;
  if (img->MIME.empty()) img->MIME = "image/png";
  // For example 42-1777665600123.png: the row ID and the time in milliseconds.
  std::string name = std::to_string(row.ID) + "-" + std::to_string(unixMillis(now_())) + "." + extensionOf(img->MIME);
  qelm::Status st = platform::MkdirAll(imagesDir_, 0755);
  if (st) st = platform::WriteFile(imagesDir_ + "/" + name, img->Data, 0644);
  if (st) row.Image = name;
  // DrawImage passes no pointer for stored, so its picture is returned from memory even when
  // writing the file failed.
  if (stored) *stored = st;
  return img;
}

// Scheduled drawing: no banned-word, cooldown or queue checks, only the budget. The row is
// recorded as it goes.
Result<std::pair<std::string, std::string>> Service::DrawImage(const Context& ctx, const std::string& prompt,
                                                               const std::string& aspect) {
  std::string p = trimmed(prompt);
  if (p.empty()) return Fail("пустой запрос для картинки");
  auto snapshot = config();
  if (!snapshot) return std::unexpected(snapshot.error());
  const FileConfig& c = *snapshot;
  storage::DadeRequestRow row{.Feature = "draw", .Source = "schedule", .User = "Расписание", .Prompt = p,
                              .Provider = c.Image.Provider, .Model = c.Image.Model, .Status = "generating",
                              .CreatedAt = now_()};
  // A denied scheduled draw is still recorded in the log.
  if (std::string reason = budgetDenied(price("draw", c), c); !reason.empty()) {
    row.Status = "denied";
    row.Error = reason;
    insert(std::move(row));
    return Fail("«Duva»: " + reason);
  }
  row = insert(std::move(row));
  auto img = drawFor(ctx, p, aspect, row, c);
  if (!img) {
    row.Status = "failed";
    row.Error = img.error().Message();
    update(row);
    return std::unexpected(img.error());
  }
  row.Status = "done";
  update(row);
  return std::make_pair(std::move(img->Data), std::move(img->MIME));
}

// Picks the system prompt per feature and appends the streamer's hint. A fact answer is split into
// verdict and explanation, and the output is screened for banned words.
qelm::Status Service::answer(const Context& ctx, storage::DadeRequestRow& row, const FileConfig& c, const Request& req) {
  auto provider = textProvider(c);
  if (!provider) return std::unexpected(provider.error());
  std::string system, user = row.Prompt, hint;
  if (req.Feature == "ask") {
    system = std::string(kPromptAsk);
    hint = c.Features.Ask.Prompt;
  } else if (req.Feature == "fact") {
    system = std::string(kPromptFact);
    user = "Утверждение: " + row.Prompt;
    hint = c.Features.Fact.Prompt;
  } else if (req.Feature == "comment") {
    system = std::string(kPromptComment);
    hint = c.Features.Comment.Prompt;
  }
  hint = trimmed(hint);
  if (!hint.empty()) system += std::string(kHintLine) + hint;
  auto res = (*provider)->Text(ctx, c.Text.Model, {.System = system, .Prompt = user, .MaxTokens = kAnswerTokens});
  if (!res) return std::unexpected(res.error());
  std::tie(row.Cost, row.CostReal) = costRUB(req.Feature, res->CostUSD, res->CostKnown, c);
  if (!TrimUnicodeSpace(res->Model).empty()) row.Model = res->Model;
  std::string text = res->Text;
  if (req.Feature == "fact") {
    FactVerdict v = parseFact(text);
    row.Verdict = v.Verdict;
    text = v.Explanation;
  }
  // Reported as moderation, so generate answers chat with the refusal phrase.
  if (!bannedWord(text, c.Safety.BannedWords).empty())
    return FailProvider(row.Provider, pkind::kModeration, 0, "в ответе запрещённое слово");
  row.Result = cut(text, kMaxAnswerChars);
  return {};
}

// ---- screening and spending ----

std::string Service::bannedWord(std::string_view text, const std::vector<std::string>& words) const {
  // Two checks per word. The first looks in the normalised text as it stands. The second looks in
  // a copy kept to letters and digits, for the word with its spaces removed, so a banned "кот" is
  // also found in "к.о-т". The configured word is returned.
  std::string norm = normalizeWord(text);
  std::u32string squeezed;
  for (char32_t ch : chat::CodePoints(norm)) {
    if (letterOrDigit(ch)) squeezed.push_back(ch);
  }
  std::string flat = chat::ToUTF8(squeezed);
  for (const std::string& w : words) {
    if (w.empty()) continue;
    if (norm.find(w) != std::string::npos) return w;
    std::string joined;
    for (char ch : w) {
      if (ch != ' ') joined.push_back(ch);
    }
    // A word made only of spaces is skipped by this check.
    if (!joined.empty() && flat.find(joined) != std::string::npos) return w;
  }
  return {};
}

// Keyed per feature and lowercase login. A passing request records the time; a refused one does
// not move it. With 60 s, requests at 0 and 59 s: the second is refused; one at 60 s passes, since
// 60 is not below 60.
bool Service::coolingDown(const std::string& feature, const std::string& login, int64_t seconds) {
  if (seconds <= 0 || login.empty()) return false;
  std::string key = feature + ":" + LowerUnicode(login);
  std::lock_guard lock(mu_);
  Time now = now_();
  auto it = cooldowns_.find(key);
  if (it != cooldowns_.end() && now - it->second < std::chrono::seconds(seconds)) return true;
  cooldowns_[key] = now;
  return false;
}

// Without a database, or when the query fails, the count is zero.
int64_t Service::pendingCount() {
  if (!db_) return 0;
  auto rows = db_->ListDadeRequests(kPendingLimit, "pending");
  return rows ? static_cast<int64_t>(rows->size()) : 0;
}

// A budget of zero or less is off. A failed spending query denies nothing.
std::string Service::budgetDenied(double p, const FileConfig& c) {
  if (!db_) return {};
  // Lets spending that lands exactly on the budget pass despite floating-point error, as in 0.1 +
  // 0.2 against 0.3.
  constexpr double kSlack = 1e-9;
  if (c.Safety.BudgetStream > 0) {
    if (auto spent = db_->DadeSpentSince(streamFrom().first); spent && *spent + p > c.Safety.BudgetStream + kSlack)
      return "бюджет стрима исчерпан";
  }
  if (c.Safety.BudgetDay > 0) {
    if (auto spent = db_->DadeSpentSince(dayFrom()); spent && *spent + p > c.Safety.BudgetDay + kSlack)
      return "дневной бюджет исчерпан";
  }
  return {};
}

// An unknown cost gives the fixed price, marked not real. A known USD cost is converted by the
// rates, or else by USDRate, and rounded to kopecks: 0.04 USD at 90 gives 3.6.
std::pair<double, bool> Service::costRUB(const std::string& feature, double usd, bool known, const FileConfig& c) {
  if (!known) return {price(feature, c), false};
  if (rates_) {
    if (auto [rub, ok] = rates_->ToRUB(usd, "USD"); ok) return {kopecks(rub), true};
  }
  return {kopecks(usd * c.Prices.USDRate), true};
}

// Spending is summed since the stream start and since local midnight. Without a database only the
// budgets are reported.
Result<Money> Service::GetMoney() {
  auto c = config();
  if (!c) return std::unexpected(c.error());
  auto [from, live] = streamFrom();
  Money m{.BudgetStream = c->Safety.BudgetStream, .BudgetDay = c->Safety.BudgetDay, .StreamFrom = from, .Live = live};
  if (!db_) return m;
  auto stream = db_->DadeSpentSince(from);
  if (!stream) return std::unexpected(stream.error());
  auto day = db_->DadeSpentSince(dayFrom());
  if (!day) return std::unexpected(day.error());
  m.SpentStream = *stream;
  m.SpentDay = *day;
  return m;
}

// ---- routing ----

Result<std::shared_ptr<TextProvider>> Service::textProvider(const FileConfig& c) {
  // needKey runs first. The custom provider also needs a base URL.
  const std::string& p = c.Text.Provider;
  if (auto st = needKey(p, c); !st) return std::unexpected(st.error());
  if (c.Text.Model.empty()) return Fail("не выбрана модель для текста — выберите её на вкладке «Нейросети»");
  if (p == "custom" && c.Custom.BaseURL.empty()) return Fail("укажите адрес своего сервера");
  std::string key = c.Keys.get(p);
  if (p == "openrouter") return std::make_shared<chatCompletions>(http(p), endpoints_.OpenRouter, key, p);
  if (p == "openai") return std::make_shared<chatCompletions>(http(p), endpoints_.OpenAI, key, p);
  if (p == "anthropic") return std::make_shared<anthropicClient>(http(p), endpoints_.Anthropic, key);
  if (p == "gemini") return std::make_shared<geminiClient>(http(p), endpoints_.Gemini, key);
  // Any provider not named above is treated as the custom server.
  return std::make_shared<chatCompletions>(http("custom"), c.Custom.BaseURL, key, "custom");
}

// Stable Diffusion needs no model name.
Result<std::shared_ptr<ImageProvider>> Service::imageProvider(const FileConfig& c) {
  const std::string& p = c.Image.Provider;
  if (auto st = needKey(p, c); !st) return std::unexpected(st.error());
  if (c.Image.Model.empty() && p != "sd")
    return Fail("не выбрана модель для картинок — выберите её на вкладке «Нейросети»");
  std::string key = c.Keys.get(p);
  if (p == "openrouter") return std::make_shared<openRouterImages>(http(p), endpoints_.OpenRouter, key, c.Image.ImageOnly);
  if (p == "openai") return std::make_shared<openAIImages>(http(p), endpoints_.OpenAI, key, c.Image.Quality);
  if (p == "gemini") return std::make_shared<geminiClient>(http(p), endpoints_.Gemini, key);
  // Any provider not named above is treated as Stable Diffusion.
  return std::make_shared<sdWebUI>(http("sd"), c.SD.URL, c.SD.Steps, c.SD.Size, c.SD.Negative);
}

// Unlike the two routings above, an unknown provider here is an error.
Result<std::shared_ptr<ModelLister>> Service::lister(const std::string& p, const FileConfig& c) {
  if (p == "sd") return std::make_shared<sdWebUI>(http("sd"), c.SD.URL);
  if (p == "custom") {
    if (c.Custom.BaseURL.empty()) return Fail("укажите адрес своего сервера");
    // Uses the custom key without needKey, so a server without a key can still list models.
    return std::make_shared<openAIModels>(http("custom"), c.Custom.BaseURL, c.Keys.Custom, true);
  }
  if (p == "gemini" || p == "openai" || p == "anthropic") {
    if (auto st = needKey(p, c); !st) return std::unexpected(st.error());
    std::string key = c.Keys.get(p);
    if (p == "gemini") return std::make_shared<geminiClient>(http(p), endpoints_.Gemini, key);
    if (p == "openai") return std::make_shared<openAIModels>(http(p), endpoints_.OpenAI, key, false);
    return std::make_shared<anthropicClient>(http(p), endpoints_.Anthropic, key);
  }
  if (p == "openrouter") return std::make_shared<openRouterModels>(http(p), endpoints_.OpenRouter, c.Keys.OpenRouter);
  // The error names the unknown provider, quoted.
  return Failf("неизвестная нейросеть {}", Quote(p));
}

Result<std::vector<ModelInfo>> Service::ListModels(const std::string& provider, const std::string& kind) {
  auto c = config();
  if (!c) return std::unexpected(c.error());
  auto l = lister(provider, *c);
  if (!l) return std::unexpected(l.error());
  return (*l)->Models(Context().WithTimeout(kListFor), kind);
}

// The image test only lists models, so it orders no paid picture. The text test sends a one-word
// prompt and reports its cost.
TestResult Service::TestProvider(const std::string& kind) {
  auto failed = [](const qelm::Error& e) { return TestResult{.OK = false, .Message = e.Message()}; };
  auto c = config();
  if (!c) return failed(c.error());
  Context ctx = Context().WithTimeout(kTestFor);
  if (kind == "image") {
    auto l = lister(c->Image.Provider, *c);
    if (!l) return failed(l.error());
    auto models = (*l)->Models(ctx, "image");
    if (!models) return failed(models.error());
    // The list already proved the connection.
    if (auto p = imageProvider(*c); !p) return TestResult{.Message = "связь есть, но " + p.error().Message()};
    return TestResult{.OK = true,
                      .Message = fmt::format("Связь есть, рисующих моделей: {}. Пробную картинку можно заказать "
                                             "кнопкой «Нарисовать» — она платная.",
                                             models->size())};
  }
  auto p = textProvider(*c);
  if (!p) return failed(p.error());
  auto res = (*p)->Text(ctx, c->Text.Model, {.System = "Отвечай одним словом.", .Prompt = "Скажи «работает».", .MaxTokens = kAnswerTokens});
  if (!res) return failed(res.error());
  // "helper" is priced like text by price().
  auto [cost, real] = costRUB("helper", res->CostUSD, res->CostKnown, *c);
  return TestResult{.OK = true, .Message = "Ответ: " + cut(res->Text, 80), .Cost = cost};
}

// ---- text functions ----

FactVerdict parseFact(std::string_view answerText) {
  // The verdict comes from the first line, stripped of marks, uppercased and matched by prefix.
  // For "**Неверно:** Земля круглая.\nДетали" the result is false with "Земля круглая. Детали".
  std::string all = trimmed(answerText);
  size_t nl = all.find('\n');
  std::string first = nl == std::string::npos ? all : all.substr(0, nl);
  std::string rest = nl == std::string::npos ? "" : all.substr(nl + 1);
  std::string line = trimmed(first);
  // The head without the marks models put around the verdict.
  std::u32string head = chat::CodePoints(line);
  auto mark = [](char32_t ch) {
    return ch == '*' || ch == '.' || ch == ':' || ch == '!' || ch == U'«' || ch == U'»' || ch == '"' || ch == '\'' ||
           ch == ' ';
  };
  while (!head.empty() && mark(head.front())) head.erase(head.begin());
  while (!head.empty() && mark(head.back())) head.pop_back();
  // Root-locale uppercasing lets lowercase Cyrillic match.
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(chat::ToUTF8(head));
  upper.toUpper(icu::Locale::getRoot());
  std::string h;
  upper.toUTF8String(h);
  auto begins = [&h](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
      if (std::string_view(h).starts_with(w)) return true;
    return false;
  };
  FactVerdict v;
  // If no verdict word is found, the whole trimmed text is kept and the verdict is disputed.
  if (begins({"НЕВЕРНО", "ЛОЖЬ", "FALSE"})) v.Verdict = "false";
  else if (begins({"ВЕРНО", "ПРАВДА", "TRUE"})) v.Verdict = "true";
  else if (begins({"СПОРНО", "DISPUTED"})) v.Verdict = "disputed";
  else return {"disputed", all};
  // The first line less its first word and the dashes and colons after it.
  std::u32string remainder = chat::CodePoints(line);
  // The first word of the line is dropped, then any leading dots, colons, dashes and spaces.
  size_t sp = 0;
  while (sp < remainder.size() && !chat::IsSpace(remainder[sp])) ++sp;
  remainder.erase(0, sp);
  auto lead = [](char32_t ch) { return ch == '.' || ch == ':' || ch == U'—' || ch == '-' || ch == ' '; };
  while (!remainder.empty() && lead(remainder.front())) remainder.erase(remainder.begin());
  std::string tail = trimmed(chat::ToUTF8(remainder));
  rest = trimmed(rest);
  // With nothing left on the first line, only the following lines remain.
  v.Explanation = tail.empty() ? rest : trimmed(tail + " " + rest);
  return v;
}

// The prompt is split into words of letters, digits and "_". A reference matches when any word
// starts with one of its keys, so "котик" matches the key "кот". References without images are
// skipped.
std::vector<Reference> matchReferences(std::string_view prompt, const std::vector<Reference>& refs) {
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t ch : chat::CodePoints(normalizeWord(prompt))) {
    if (letterOrDigit(ch) || ch == '_') {
      word.push_back(ch);
    } else if (!word.empty()) {
      words.push_back(chat::ToUTF8(word));
      word.clear();
    }
  }
  // Keeps the last word when the prompt ends without a separator.
  if (!word.empty()) words.push_back(chat::ToUTF8(word));
  std::vector<Reference> out;
  for (const Reference& r : refs) {
    if (r.Images.empty()) continue;
    std::vector<std::string> keys = r.Words;
    std::string name = normalizeWord(r.Name);
    // The normalised name becomes a key only when it is longer than two code points and has no
    // space or tab.
    if (CountCodePoints(name) > 2 && name.find_first_of(" \t") == std::string::npos) keys.push_back(name);
    bool hit = false;
    for (const std::string& w : words) {
      // r.Words are compared as stored, without normalizeWord.
      for (const std::string& k : keys) hit = hit || (!k.empty() && w.starts_with(k));
    }
    if (hit) out.push_back(r);
  }
  return out;
}

// With matches, a preface lists each reference's label, photo count and note, then the
// instruction, then the request. The style is appended in every case.
std::string drawPrompt(std::string_view prompt, std::string_view style, const std::vector<Reference>& refs) {
  std::string out;
  if (!refs.empty()) {
    out = "На приложенных картинках: ";
    for (size_t i = 0; i < refs.size(); ++i) {
      const Reference& r = refs[i];
      if (i > 0) out += "; ";
      std::string label = r.Name;
      // A blank name falls back to the first non-blank word, or to an empty label.
      if (TrimUnicodeSpace(label).empty()) {
        label.clear();
        for (const std::string& w : r.Words) {
          if (!TrimUnicodeSpace(w).empty()) {
            label = w;
            break;
          }
        }
      }
      // For example "Кот (картинок: 1)".
      out += fmt::format("{} (картинок: {})", label, r.Images.size());
      if (!r.Note.empty()) out += " — " + r.Note;
    }
    out += ". Нарисуй их узнаваемыми, сохрани внешность с этих картинок, но сцену, позу и фон бери из запроса.\n\nЗапрос: ";
  }
  out += prompt;
  std::string s = trimmed(style);
  if (!s.empty()) out += "\n\nСтиль и правила: " + s;
  return out;
}

}  // namespace qelm::dade
