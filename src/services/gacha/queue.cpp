// The durable pull queue: channel-point redemptions and donations become
// jobs in the database; the worker makes their pulls once each, keeps one
// presentation per pull, waits until a gacha page in OBS has played every
// one of them and only then fulfils the redemption on Twitch.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/chat/text.h"
#include "donations/format.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "storage/redemption_store.h"
#include "twitch/client.h"

namespace qelm::gacha {

namespace {

using chat::Trim;

// Marks a failure that retrying cannot cure; its text is the cause's.
struct Permanent {};
// Keeps the cause's message and the cause itself, and adds the Permanent mark that makes
// redemptionRetry block the job.
Error permanentRedemptionError(const Error& cause) { return Error::WithCause(cause.Message(), cause).WithDetail(Permanent{}); }
Error permanentRedemptionError(std::string text) { return Error(std::move(text)).WithDetail(Permanent{}); }

// Returned when the channel captured at start no longer matches the current reward channel.
constexpr std::string_view kChannelChanged = "Twitch channel changed; restart gacha";

int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The reward as stored in a job's payload, so the job can be worked later without asking Twitch
// again.
ordered_json redemptionJSON(const twitch::Redemption& r) {
  return ordered_json{{"id", r.ID},
                      {"userId", r.UserID},
                      {"userLogin", r.UserLogin},
                      {"userName", r.UserName},
                      {"userInput", r.UserInput},
                      {"status", r.Status},
                      {"rewardId", r.RewardID},
                      {"rewardTitle", r.RewardTitle},
                      {"rewardCost", r.RewardCost},
                      {"redeemedAt", r.RedeemedAt}};
}

// Case-insensitive comparison through chat::Lower of both sides.
bool equalFold(std::string_view a, std::string_view b) { return chat::Lower(a) == chat::Lower(b); }

}  // namespace

// ---- wake-ups ----

void Wake::Send() {
  {
    std::lock_guard lock(mu);
    // pending is set under the lock, so a Send that comes before the worker starts waiting is not
    // lost: the next Wait returns at once.
    pending = true;
  }
  cv.notify_all();
}

// Returns true if woken by Send within d. pending is cleared either way, so several Sends before
// one Wait give one wake-up.
bool Wake::Wait(const Context& ctx, std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  bool woke = ctx.WaitFor(cv, lock, d, [&] { return pending; });
  pending = false;
  return woke;
}

// ---- the payload ----

std::string EncodeRedemptionPayload(const RedemptionPayload& p) {
  return EncodeJSON(ordered_json{{"reward", redemptionJSON(p.Reward)}, {"collection", ordered_json(p.Collection)}});
}

Result<RedemptionPayload> DecodeRedemptionPayload(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return FailWrap("decode redemption payload", parsed.error());
  JSONReader r(*parsed);
  RedemptionPayload p;
  if (r.Expect(JSONKind::Object)) {
    twitch::ReadJSON(r.Obj("reward"), p.Reward);
    ReadJSON(r.Obj("collection"), p.Collection);
  }
  // A payload that is not an object, or misses fields, fails through the reader's collected error.
  if (!r.Ok()) return Fail("decode redemption payload: " + r.Err());
  return p;
}

// Returns whether the failure blocks the job and the delay before the next try. The delay is 1s
// shifted by attempts clamped to 0..6 and capped at 60s: 0 attempts wait 1s, 3 wait 8s, 6 or more
// wait 60s. Permanent failures block; Twitch API errors wait at least Retry-After and block on 4xx
// except 408 and 429; any other error retries.
std::pair<bool, std::chrono::milliseconds> redemptionRetry(const Error& failure, int64_t attempts) {
  using std::chrono::milliseconds;
  int64_t shift = std::clamp<int64_t>(attempts, 0, 6);
  milliseconds delay = std::min(milliseconds(1000LL << shift), milliseconds(60000));
  if (failure.As<Permanent>()) return {true, delay};
  if (const auto* api = failure.As<twitch::apiError>()) {
    delay = std::max(delay, std::chrono::duration_cast<milliseconds>(api->RetryAfter));
    int code = api->StatusCode;
    return {code >= 400 && code <= 499 && code != 408 && code != 429, delay};
  }
  return {false, delay};
}

// ---- start and stop ----

void Service::startRedemptionWorker() {
  // Each start gets fresh wake-ups and a new cancelable context; reconcileRetries_ is cleared so
  // rewards blocked in an earlier run are asked again.
  auto jobs = std::make_shared<Wake>();
  auto reconcile = std::make_shared<Wake>();
  Context ctx = Context::Background().WithCancel();
  {
    std::lock_guard op(reconcileOp_);
    reconcileRetries_.clear();
  }
  std::unique_lock lock(mu_);
  redemptionJobs_ = jobs;
  reconcileWake_ = reconcile;
  redemptionCancel_ = ctx;
  // The thread holds its own copies of the wake-ups, so they outlive the reset in
  // stopRedemptionWorker.
  worker_ = core::StartThread([this, ctx, jobs, reconcile] { runWorker(ctx, jobs, reconcile); });
}

// Takes the state under mu_, then cancels and joins outside it: the worker takes mu_ itself, so
// joining under the lock could wait forever.
void Service::stopRedemptionWorker() {
  std::optional<Context> cancel;
  std::jthread worker;
  {
    std::unique_lock lock(mu_);
    cancel = std::exchange(redemptionCancel_, std::nullopt);
    worker = std::move(worker_);
    // With redemptionJobs_ reset, enqueueRedemption drops new redemptions and wakeWorker does
    // nothing.
    redemptionJobs_.reset();
    reconcileWake_.reset();
  }
  // Never started, or already stopped: nothing to cancel.
  if (!cancel) return;
  cancel->Cancel();
  if (worker.joinable()) worker.join();
}

void Service::runWorker(Context ctx, std::shared_ptr<Wake> jobs, std::shared_ptr<Wake> reconcile) {
  // Reconciliation shares the worker's context and is joined before runWorker returns, so stopping
  // waits for both threads.
  std::jthread reconciliation = core::StartThread([this, ctx, reconcile] { runReconciliation(ctx, reconcile); });
  while (!ctx.Done()) {
    // Runs once at start, then after each wake-up or after opts_.tick.
    processRedemptions(ctx);
    jobs->Wait(ctx, opts_.tick);
  }
  reconciliation.join();
}

void Service::runReconciliation(Context ctx, std::shared_ptr<Wake> wake) {
  while (!ctx.Done()) {
    reconcileRedemptions(ctx);
    wake->Wait(ctx, opts_.reconcileEvery);
  }
}

void Service::wakeWorker() {
  std::shared_ptr<Wake> w;
  {
    std::shared_lock lock(mu_);
    // Copies the pointer under a shared lock and sends outside it.
    w = redemptionJobs_;
  }
  if (w) w->Send();
}

void Service::wakeReconciliation() {
  std::shared_ptr<Wake> w;
  {
    std::shared_lock lock(mu_);
    w = reconcileWake_;
  }
  if (w) w->Send();
}

// A clock set in the options replaces the system clock.
Time Service::now() const { return opts_.clock ? opts_.clock() : Clock::now(); }

void Service::checkpoint(std::string_view point, const storage::RedemptionJob* job, int64_t index) {
  if (opts_.checkpoint) opts_.checkpoint(point, job, index);
}

void Service::redemptionError(std::string_view id, std::string_view stage, const Error& failure) {
  applog::Warn("gacha redemption failed", {{"redemption_id", std::string(id)}, {"stage", std::string(stage)},
                                           {"error", failure.Message()}});
  // The status keeps the last failure as "reward ID (stage): message".
  setError(fmt::format("reward {} ({}): {}", id, stage, failure.Message()));
}

// ---- receiving ----

void Service::enqueueRedemption(const twitch::Redemption& r) {
  {
    std::shared_lock lock(mu_);
    // Redemptions arriving while the worker is stopped are dropped.
    if (!redemptionJobs_) return;
  }
  if (auto st = persistRedemption(r); !st) {
    redemptionError(r.ID, "receive", st.error());
    return;
  }
  wakeWorker();
}

qelm::Status Service::persistRedemption(const twitch::Redemption& r) {
  // A canceled redemption succeeds without a job, before any other check.
  if (equalFold(Trim(r.Status), "canceled")) return {};
  std::string channel;
  Time since{};
  {
    std::shared_lock lock(mu_);
    channel = redemptionChannel_;
    since = redemptionSince_;
  }
  if (channel.empty() || channel != rewardChannel()) return Fail(std::string(kChannelChanged));
  auto at = ParseRFC3339(Trim(r.RedeemedAt));
  if (!at) return Fail("reward timestamp missing or invalid; update gateway before reconciling");
  // Redemptions made before redemptionSince_ are ignored silently.
  if (*at < since) return {};
  if (Trim(r.ID).empty() || Trim(r.UserID).empty()) return Fail("redemption id and Twitch user id are required");
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  auto bound = bindingForReward(cfg->Collections, r.RewardID);
  // A reward bound to no collection is not the game's and is ignored.
  if (!bound) return {};
  storage::RedemptionJob job;
  job.Channel = channel;
  job.ID = r.ID;
  // The payload keeps the collection as configured now, and the pulls are made against this copy
  // even if the settings change.
  job.Payload = EncodeRedemptionPayload({r, bound->first});
  job.Collection = bound->first.ID;
  job.Spins = bound->second;
  if (!db_) return Fail("database is not open");
  return db_->SaveRedemption(job);
}

// ---- working the jobs ----

void Service::processRedemptions(const Context& ctx) {
  // redemptionOp_ lets one run work the jobs at a time.
  std::lock_guard op(redemptionOp_);
  std::string channel;
  {
    std::shared_lock lock(mu_);
    channel = redemptionChannel_;
  }
  // With the channel changed or no database the jobs are left untouched.
  if (channel.empty() || channel != rewardChannel() || !db_) return;
  auto jobs = db_->PendingRedemptions(channel, now());
  if (!jobs) {
    redemptionError("", "load", jobs.error());
    return;
  }
  for (const auto& job : *jobs) {
    if (ctx.Done()) return;
    auto st = processRedemption(ctx, job);
    // Cancellation records no failure, so the job is retried unchanged after the next start.
    if (st || ctx.Done()) continue;
    auto [blocked, delay] = redemptionRetry(st.error(), job.Attempts);
    // The retry time is saved, or the job marked blocked, before the failure is logged.
    if (auto saved = db_->FailRedemption(job, st.error().Message(), now() + delay, blocked); !saved)
      redemptionError(job.ID, "save retry", saved.error());
    redemptionError(job.ID, "process", st.error());
  }
}

qelm::Status Service::processRedemption(const Context& ctx, const storage::RedemptionJob& job) {
  auto payload = DecodeRedemptionPayload(job.Payload);
  if (!payload) return Fail(permanentRedemptionError(payload.error()));
  const twitch::Redemption& reward = payload->Reward;
  // The viewer's name falls back from display name to login to user id.
  std::string name = Trim(reward.UserName);
  if (name.empty()) name = Trim(reward.UserLogin);
  if (name.empty()) name = reward.UserID;
  // Pulls start after job.Completed: with Spins 3 and Completed 1 only pulls 2 and 3 are made.
  for (int64_t i = job.Completed + 1; i <= job.Spins; ++i) {
    if (job.Channel != rewardChannel()) return Fail(permanentRedemptionError(std::string(kChannelChanged)));
    if (ctx.Done()) return ctx.Err();
    auto r = spinRedemption(job.Collection, reward.UserID, name, i, job.Spins, &job, &payload->Collection);
    if (!r) return Fail(r.error());
  }
  if (ctx.Done()) return ctx.Err();
  auto played = preparePresentations(job, *payload);
  if (!played) return Fail(played.error());
  // Success without finishing: the job stays open until every presentation has played, and
  // AnimationPlayed wakes the worker.
  if (!*played) return {};
  // Donation jobs carry no status, so they finish here without asking Twitch; so do rewards no
  // longer unfulfilled.
  if (!equalFold(Trim(reward.Status), "unfulfilled")) {
    checkpoint("finish", &job, job.Spins);
    return db_->FinishRedemption(job);
  }
  // The channel is checked again just before fulfilling on Twitch.
  if (job.Channel != rewardChannel()) return Fail(permanentRedemptionError(std::string(kChannelChanged)));
  if (!bus_) return Fail(permanentRedemptionError("chat bus is required to fulfill rewards"));
  checkpoint("fulfil", &job, job.Spins);
  // A Twitch failure is returned as it is, so redemptionRetry can read its status code and
  // Retry-After.
  if (auto st = bus_->FulfillRedemption(ctx.WithTimeout(opts_.twitchTimeout), reward.RewardID, reward.ID); !st)
    return st;
  checkpoint("finish", &job, job.Spins);
  return db_->FinishRedemption(job);
}

Result<bool> Service::preparePresentations(const storage::RedemptionJob& job, const RedemptionPayload& payload) {
  auto list = db_->RedemptionPresentations(job);
  if (!list) return Fail(list.error());
  // All played only when there is one presentation per pull and each is marked played; this is
  // decided before missing payloads are built below.
  bool allPlayed = static_cast<int64_t>(list->size()) == job.Spins &&
                   std::all_of(list->begin(), list->end(), [](const auto& p) { return p.Played; });
  for (const auto& p : *list) {
    // Only presentations without a payload are built, so each is saved and broadcast once.
    if (!p.Payload.empty()) continue;
    auto cfg = loadConfig();
    if (!cfg) return Fail(cfg.error());
    const Collection& col = payload.Collection;
    auto found = std::find_if(col.Items.begin(), col.Items.end(), [&](const Item& it) { return it.ID == p.ItemID; });
    // An item missing from the stored collection is rebuilt from the presentation's own id, name
    // and rarity.
    Item item = found != col.Items.end() ? *found : Item{p.ItemID, p.ItemName, p.Rarity};
    SpinResult r = enrichSpinResult(p.User, p.UserID, p.CreatedAt, p.Index, job.Spins, *cfg, col, item);
    r.AnimationID = p.AnimationID;
    StyleSpec style = styleByID(r.Style);
    // The style's size is used only when both sides are positive; otherwise the page size.
    r.Width = style.Width > 0 && style.Height > 0 ? style.Width : kPageWidth;
    r.Height = style.Width > 0 && style.Height > 0 ? style.Height : kPageHeight;
    // Catalogue styles and the reel reveal need the viewer's owned items.
    if (style.Catalog || Trim(r.Reveal) == "reel") {
      auto owned = db_->ListOwnedGachaItemIDs(p.UserID, job.Collection);
      if (!owned) return Fail(owned.error());
      r.Catalog = buildCatalog(collectionItems(col), *owned);
    }
    checkpoint("presentation", &job, p.Index);
    if (auto st = db_->SavePresentation(p.HistoryID, EncodeJSON(ordered_json(r))); !st) return Fail(st.error());
    broadcast("gacha:result", ordered_json(r));
  }
  return allPlayed;
}

// ---- reconciliation ----

void Service::reconcileRedemptions(const Context& ctx) {
  // reconcileOp_ lets one reconciliation run at a time and guards reconcileRetries_.
  std::lock_guard op(reconcileOp_);
  if (!bus_) return;
  auto cfg = loadConfig();
  if (!cfg) {
    redemptionError("", "reconcile config", cfg.error());
    return;
  }
  // The collection is copied, so normalizing does not change cfg.
  for (Collection col : cfg->Collections) {
    normalizeCollection(col);
    for (const auto& binding : col.Rewards) {
      const std::string& reward = binding.RewardID;
      // A new reward gets a default entry: not blocked and due at once.
      auto& retry = reconcileRetries_[reward];
      if (retry.blocked || now() < retry.after) continue;
      std::string cursor;
      std::set<std::string> seen;
      for (;;) {
        auto page = bus_->GetRedemptions(ctx.WithTimeout(opts_.twitchTimeout), reward, "UNFULFILLED", cursor);
        if (!page) {
          // Cancellation ends the run without counting a failure.
          if (ctx.Done()) return;
          auto [blocked, delay] = redemptionRetry(page.error(), retry.attempts);
          // The next try waits by the failure's retry rule with one more attempt counted.
          retry = {blocked, now() + delay, retry.attempts + 1};
          redemptionError(reward, "reconcile", page.error());
          break;
        }
        for (const auto& r : page->Redemptions)
          if (r.RewardID == reward && equalFold(r.Status, "UNFULFILLED")) enqueueRedemption(r);
        if (page->After.empty()) {
          // A run that reaches the last page clears the reward's failure count.
          reconcileRetries_.erase(reward);
          break;
        }
        // A cursor seen before would repeat pages forever, so paging stops.
        if (!seen.insert(page->After).second) {
          redemptionError(reward, "reconcile", Error("repeated pagination cursor"));
          break;
        }
        cursor = page->After;
      }
    }
  }
}

// ---- the overlay's answers ----

Result<std::vector<json>> Service::PendingAnimations(const std::string& style) {
  std::string channel;
  bool running = false;
  {
    std::shared_lock lock(mu_);
    channel = redemptionChannel_;
    running = running_;
  }
  // Empty while stopped or after a channel change; stored payloads that do not parse are skipped.
  if (!running || channel.empty() || channel != rewardChannel() || !db_) return std::vector<json>{};
  auto list = db_->PendingPresentations(channel, style);
  if (!list) return Fail(list.error());
  std::vector<json> out;
  for (const auto& text : *list)
    if (auto v = ParseJSON(text)) out.push_back(std::move(*v));
  return out;
}

Result<bool> Service::AnimationPlayed(const std::string& animationID) {
  std::string channel;
  {
    std::shared_lock lock(mu_);
    channel = redemptionChannel_;
  }
  if (channel.empty() || channel != rewardChannel() || !db_) return false;
  auto changed = db_->AcknowledgePresentation(channel, animationID);
  if (!changed) return Fail(changed.error());
  // Only a changed presentation wakes the worker, which may then fulfil the job.
  if (*changed) {
    checkpoint("acknowledged", nullptr, 0);
    wakeWorker();
  }
  return *changed;
}

// ---- donations ----

void Service::SetDonations(std::shared_ptr<donations::DonationSource> source) {
  std::unique_lock lock(mu_);
  donations_ = std::move(source);
}

void Service::subscribeDonations() {
  std::shared_ptr<donations::DonationSource> source;
  {
    std::shared_lock lock(mu_);
    // Nothing to do without a source or with a subscription already held.
    if (!donations_ || donationSub_) return;
    source = donations_;
  }
  std::weak_ptr<Service> weak = weak_from_this();
  // The callback holds a weak pointer: it does not keep the service alive, and donations arriving
  // after it is gone are dropped.
  auto sub = source->Subscribe([weak](const donations::Donation& d) {
    if (auto s = weak.lock()) s->enqueueDonation(d);
  });
  std::unique_lock lock(mu_);
  donationSub_ = std::move(sub);
}

void Service::unsubscribeDonations() {
  core::Subscription sub;
  {
    std::unique_lock lock(mu_);
    // Moved out under the lock and reset outside it.
    sub = std::move(donationSub_);
  }
  sub.Reset();
}

void Service::enqueueDonation(const donations::Donation& d) {
  if (auto st = persistDonation(d); !st) {
    redemptionError(d.ID, "donation", st.error());
    return;
  }
  wakeWorker();
}

// Whole pulls the amount buys at the price, on whole kopecks: one kopeck is
// added first, so 99.99 at 100 buys one pull and 99.98 none.
int64_t donationPulls(double amountMain, const DonationRule& rule) {
  if (!rule.Enabled || rule.Price <= 0 || amountMain <= 0 || !std::isfinite(amountMain)) return 0;
  auto kopecks = static_cast<int64_t>(std::llround(amountMain * 100)) + 1;
  auto price = static_cast<int64_t>(std::llround(rule.Price * 100));
  if (price <= 0) return 0;
  // Capped at MaxSpins: 250.00 at price 100 gives 25001 / 10000 = 2 pulls, and a cap of 1 makes it
  // 1.
  return std::min<int64_t>(rule.MaxSpins, kopecks / price);
}

qelm::Status Service::persistDonation(const donations::Donation& d) {
  std::string channel;
  {
    std::shared_lock lock(mu_);
    channel = redemptionChannel_;
  }
  if (channel.empty() || channel != rewardChannel()) return Fail(std::string(kChannelChanged));
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  std::optional<std::pair<std::string, std::string>> donor;
  // One job per collection whose donation rule buys at least one pull; the id
  // "donation:ID:collection" keeps them apart.
  for (Collection col : cfg->Collections) {
    normalizeCollection(col);
    if (!col.Donation) continue;
    int64_t pulls = donationPulls(d.AmountMain, *col.Donation);
    if (pulls <= 0) continue;
    // The donor is resolved once, only when some collection gives pulls.
    if (!donor) donor = resolveDonor(d.User);
    twitch::Redemption r;
    r.ID = "donation:" + d.ID + ":" + col.ID;
    r.UserID = donor->first;
    r.UserName = donor->second;
    r.UserInput = d.Message;
    r.RewardTitle = "Донат " + donations::FormatAmount(d.Amount, d.Currency);
    r.RedeemedAt = FormatJSONTime(d.CreatedAt);
    storage::RedemptionJob job;
    job.Channel = channel;
    job.ID = r.ID;
    job.Payload = EncodeRedemptionPayload({r, col});
    job.Collection = col.ID;
    job.Spins = pulls;
    if (!db_) return Fail("database is not open");
    // The first failed save ends the loop; jobs saved for earlier collections stay.
    if (auto st = db_->SaveRedemption(job); !st) return st;
  }
  return {};
}

std::pair<std::string, std::string> Service::resolveDonor(std::string_view user) {
  std::string name = Trim(user);
  std::string key = name;
  // A leading "@" is dropped and the key lowered, so "@Ann" matches the login "ann".
  if (!key.empty() && key.front() == '@') key.erase(0, 1);
  key = chat::Lower(key);
  if (bus_ && !key.empty()) {
    for (const auto& c : bus_->Chatters()) {
      // Chatters without an id cannot own cards and are skipped.
      if (c.ID.empty()) continue;
      if (chat::Lower(c.Login) == key || chat::Lower(c.DisplayName) == key)
        return {c.ID, c.DisplayName.empty() ? c.Login : c.DisplayName};
    }
  }
  if (db_ && !key.empty()) {
    // Viewers known from earlier pulls are matched by their stored name.
    if (auto collectors = db_->ListGachaCollectors()) {
      for (const auto& c : *collectors)
        if (chat::Lower(c.User) == key) return {c.UserID, c.User};
    }
  }
  // Without a name every such donation goes to one fixed anonymous donor; otherwise the id is
  // "donor:" plus the key and the name is kept as given.
  if (key.empty()) return {"donor:аноним", "Аноним"};
  return {"donor:" + key, name};
}

}  // namespace qelm::gacha
