// Publishing to the gateway's site: in one pass the catalogue with holder
// counts and rarity and the streamer's progress, the icon pictures whose
// content changed, and the progress of the viewers whose counters changed
// (or of all of them). While the site is hidden, or the plugin is not
// enabled, only the catalogue goes out, marked hidden.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "net/http.h"
#include "platform/platform.h"
#include "services/achievements/catalog.h"
#include "services/achievements/page.h"
#include "services/achievements/service.h"
#include "services/common/weakly.h"
#include "storage/db.h"

namespace qelm::achievements {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStreamer = "#streamer";
constexpr std::string_view kAchievementsMetric = "achievements";
// Error kind for a pass that did nothing because gateway credentials or the database were missing;
// SyncCloudNow turns it into a user-facing message.
constexpr std::string_view kSkipped = "cloud sync skipped";
// Gateway answers are capped at 1 MiB (1 << 20 bytes); longer bodies are truncated rather than
// failed.
constexpr size_t kMaxAnswer = 1 << 20;
// Viewers per POST: 450 eligible viewers go out as 200, 200 and 50.
constexpr size_t kViewerBatch = 200;
// Even when nobody requests one, a full resend falls due 21600 seconds (six hours) after the last
// full one.
constexpr auto kFullEvery = std::chrono::seconds(21600);

// Only the names the icon import makes are ever read from the asset folder
// and sent: anything else there is not ours to publish.
std::string iconContentType(std::string_view file) {
  // The extension after the last dot is lowercased, so "Icon.PNG" maps to image/png; a name with
  // no dot or an unknown extension gets the generic binary type.
  auto dot = file.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos)
    for (char c : file.substr(dot)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

// SHA-256 as 64 lowercase hex characters, compared with cloudIcons_ to tell whether an icon's
// bytes changed since they were last sent.
std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : d) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// Seconds are floored, so the site gets whole-second times.
std::string wholeSeconds(Time t) { return FormatDBTime(std::chrono::floor<std::chrono::seconds>(t)); }

bool blank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

}  // namespace

void to_json(ordered_json& j, const CloudStatus& s) {
  j = ordered_json::object();
  // The object stays empty until the first pass that completes sets lastSyncAt.
  if (!s.LastSyncAt.empty()) j["lastSyncAt"] = s.LastSyncAt;
}

// ---- marks and state ----

void Service::markCloudDirty(const std::string& subject) {
  // The streamer's progress goes out with the catalogue on every pass, so only viewer subjects are
  // queued; an empty subject is ignored.
  if (subject.empty() || subject == kStreamer) return;
  std::lock_guard lock(mu_);
  cloudDirty_.insert(subject);
}

void Service::markCloudFull() {
  std::lock_guard lock(mu_);
  cloudFull_ = true;
}

void Service::markCloudSynced() {
  std::string at = wholeSeconds(now());
  std::lock_guard lock(mu_);
  cloudLastSync_ = std::move(at);
}

achievements::CloudStatus Service::CloudStatus() {
  std::lock_guard lock(mu_);
  return {cloudLastSync_};
}

std::pair<std::string, std::string> Service::gatewayCreds() {
  GatewayFn fn;
  {
    std::lock_guard lock(mu_);
    // The callback is copied under mu_ and called outside it, so mu_ is not held while it runs;
    // either part left empty after trimming makes a pass skip.
    fn = gateway_;
  }
  if (!fn) return {};
  auto [url, token] = fn();
  return {std::string(TrimUnicodeSpace(url)), std::string(TrimUnicodeSpace(token))};
}

bool Service::cloudSiteHidden() {
  std::function<bool()> fn;
  {
    std::lock_guard lock(mu_);
    fn = siteHidden_;
  }
  // With no callback the site counts as shown.
  return fn ? fn() : false;
}

// ---- the loop and the requests for a pass ----

void Service::StartCloudSync() {
  // cloudLoopMu_ serialises starting and stopping. The running loop is stopped before a new one is
  // spawned, and marking full makes the new loop's first pass send every viewer.
  std::lock_guard one(cloudLoopMu_);
  cloudLoop_.Stop();
  cloudLoop_.Reopen();
  markCloudFull();
  std::weak_ptr<Service> weak = weak_from_this();
  cloudLoop_.Spawn(plugin::Weakly(weak, &Service::cloudLoop));
}

void Service::StopCloudSync() {
  std::lock_guard one(cloudLoopMu_);
  cloudLoop_.Stop();
}

// Runs one pass at once, then one after each cloudEvery interval until the sleep is cut short or
// the context is done.
void Service::cloudLoop(const Context& ctx) {
  // Errors are dropped: the next tick tries again.
  (void)syncCloud(ctx);
  while (ctx.SleepFor(opts_.cloudEvery) && !ctx.Done()) (void)syncCloud(ctx);
}

void Service::RequestCloudSync() {
  std::weak_ptr<Service> weak = weak_from_this();
  // The background pass waits on cloudBusy_ for any running pass rather than overlapping it.
  cloudRequests_.Spawn(plugin::Weakly(weak, &Service::syncCloud));
}

std::pair<achievements::CloudStatus, qelm::Status> Service::SyncCloudNow() {
  // Forces a full pass and runs it on the caller's thread; a skipped pass is reported as the
  // gateway not being connected.
  markCloudFull();
  qelm::Status st = syncCloud(Context::Background());
  if (!st && st.error().Kind() == kSkipped) st = Fail("сервер QELM не подключён");
  return {CloudStatus(), st};
}

// ---- one pass ----

qelm::Status Service::syncCloud(const Context& ctx) {
  auto [url, token] = gatewayCreds();
  // Credentials are read again by cloudJSON for every request, so a change mid-pass takes effect
  // on the next request.
  if (url.empty() || token.empty() || !src_.DB) return Fail(Error(std::string(kSkipped), std::string(kSkipped)));
  {
    // cloudBusy_ admits one pass at a time; others wait on cloudFree_ in waits of up to an hour,
    // rechecking the flag, and a done context gives up with its error.
    std::unique_lock lock(mu_);
    while (cloudBusy_) {
      ctx.WaitFor(cloudFree_, lock, 1h, [&] { return !cloudBusy_; });
      if (ctx.Done()) return ctx.Err();
    }
    cloudBusy_ = true;
  }
  // The guard clears the flag and wakes the waiters on every return path, failures included.
  struct Release {
    Service* s;
    ~Release() {
      {
        std::lock_guard lock(s->mu_);
        s->cloudBusy_ = false;
      }
      s->cloudFree_.notify_all();
    }
  } release{this};

  auto cfg = config();
  if (!cfg) return Fail(cfg.error());
  EvalContext ec = newEvalContext();
  const bool hidden = cloudSiteHidden();
  ordered_json catalog = cloudCatalog(ec, hidden);
  // The catalogue is sent first on every pass, hidden or not.
  if (auto r = cloudJSON(ctx, "PUT", "/v1/achievements/catalog", &catalog); !r) return Fail(r.error());
  if (hidden) {
    // The first pass after the site shows the achievements again sends
    // every viewer: what changed meanwhile was never sent.
    markCloudFull();
    markCloudSynced();
    return {};
  }
  // An icon failure returns before syncViewers swaps out cloudDirty_, so the queued subjects wait
  // for the next pass.
  if (auto st = syncIcons(ctx, *cfg); !st) return st;
  if (auto st = syncViewers(ctx); !st) return st;
  markCloudSynced();
  return {};
}

ordered_json Service::cloudCatalog(EvalContext& ec, bool hidden) {
  // rarityBase fills ec.counts and ec.viewers, which are read below. Achievements with an unknown
  // metric are left out, and only viewer ones get holders and rarity; the rest send zeros.
  rarityBase(ec);
  ordered_json list = ordered_json::array();
  for (const auto& a : ec.cfg.Achievements) {
    auto m = metricByID(a.Metric);
    if (!m) continue;
    ordered_json j{{"id", a.ID},           {"name", a.Name}, {"description", a.Description},
                   {"icon", a.Icon},       {"tier", a.Tier}, {"for", m->For}};
    if (a.Secret) j["secret"] = true;
    j["enabled"] = a.Enabled;
    if (!m->Unit.empty()) j["unit"] = m->Unit;
    j["threshold"] = a.Threshold;
    int64_t holders = 0;
    double rarity = 0;
    if (m->For == "viewer") {
      if (auto it = ec.counts->find(a.ID); it != ec.counts->end()) holders = it->second;
      rarity = rarityOf(ec, a.ID);
    }
    j["holders"] = holders;
    j["rarity"] = rarity;
    list.push_back(std::move(j));
  }
  ordered_json out{{"achievements", std::move(list)}, {"viewers", ec.viewers}};
  out["streamer"] = progressOf(ec, std::string(kStreamer), "streamer", values(ec, std::string(kStreamer)).first);
  if (hidden) out["hidden"] = true;
  return out;
}

ordered_json Service::progressOf(EvalContext& ec, const std::string& subject, std::string_view kind,
                                 MetricValues v) {
  std::map<std::string, Time> held;
  if (auto grants = src_.DB->AchGrants(subject))
    for (const auto& g : *grants) held.emplace(g.AchievementID, g.GrantedAt);
  double others = 0;
  for (const auto& a : ec.cfg.Achievements)
    if (a.Metric != kAchievementsMetric && held.contains(a.ID)) ++others;
  v[std::string(kAchievementsMetric)] = others;

  ordered_json items = ordered_json::array();
  for (const auto& a : ec.cfg.Achievements) {
    auto m = metricByID(a.Metric);
    if (!m || m->For != kind) continue;
    auto it = v.find(a.Metric);
    double value = it == v.end() ? 0 : it->second;
    auto g = held.find(a.ID);
    std::string grantedAt = g == held.end() ? "" : wholeSeconds(g->second);
    if (value == 0 && grantedAt.empty()) continue;
    ordered_json item{{"id", a.ID}};
    if (value != 0) item["value"] = value;
    if (!grantedAt.empty()) item["grantedAt"] = std::move(grantedAt);
    items.push_back(std::move(item));
  }
  return items;
}

qelm::Status Service::syncIcons(const Context& ctx, const FileConfig& cfg) {
  // Each distinct "img:" file that passes validIconFile is considered once per pass; unreadable or
  // empty files are skipped, and a file goes out only when its digest differs from the one last
  // sent.
  std::set<std::string> seen;
  for (const auto& a : cfg.Achievements) {
    if (!a.Icon.starts_with("img:")) continue;
    std::string file = a.Icon.substr(4);
    if (!validIconFile(file) || !seen.insert(file).second) continue;
    auto data = platform::ReadFile(assetsDir_ + "/" + file);
    if (!data || data->empty()) continue;
    std::string digest = sha256Hex(*data);
    {
      std::lock_guard lock(mu_);
      if (auto it = cloudIcons_.find(file); it != cloudIcons_.end() && it->second == digest) continue;
    }
    ordered_json body{{"file", file}, {"contentType", iconContentType(file)}, {"data", Base64Encode(*data)}};
    if (auto r = cloudJSON(ctx, "PUT", "/v1/achievements/icons", &body); !r) return Fail(r.error());
    // The digest is recorded only after the upload succeeds, so on failure the current icon and
    // the rest stay unsent and are retried on the next pass.
    std::lock_guard lock(mu_);
    cloudIcons_[file] = std::move(digest);
  }
  std::lock_guard lock(mu_);
  // Entries for files no longer referenced are dropped, so an icon that is added back is sent
  // again.
  std::erase_if(cloudIcons_, [&](const auto& kv) { return !seen.contains(kv.first); });
  return {};
}

qelm::Status Service::syncViewers(const Context& ctx) {
  const Time t = now();
  bool full = false;
  std::set<std::string> taken;
  {
    std::lock_guard lock(mu_);
    // A pass is full when one was requested or six hours have passed. The dirty set is taken
    // whole, so marks made during the pass gather for the next one.
    full = cloudFull_ || t - cloudFullAt_ >= kFullEvery;
    taken.swap(cloudDirty_);
  }
  // A pass that fails sends its subjects again next time, and a full one
  // stays owed.
  auto restore = [&](Error err) -> qelm::Status {
    std::lock_guard lock(mu_);
    cloudDirty_.insert(taken.begin(), taken.end());
    if (full) cloudFull_ = true;
    return Fail(std::move(err));
  };

  std::vector<storage::AchViewer> chosen;
  std::optional<BulkData> bulk;
  // A full pass reads every viewer plus the gacha and donation bulk data before it starts. An
  // incremental pass looks up each dirty subject; lookups that fail or find nothing are dropped,
  // not restored.
  if (full) {
    auto all = src_.DB->AchViewers();
    if (!all) return restore(all.error());
    auto read = cloudBulk();
    if (!read) return restore(read.error());
    chosen = std::move(*all);
    bulk = std::move(*read);
  } else if (!taken.empty()) {
    for (const auto& subject : taken) {
      auto found = src_.DB->AchViewerBySubject(subject);
      if (found && *found) chosen.push_back(std::move(**found));
    }
  } else {
    // Nothing is owed, so the pass ends without a request.
    return {};
  }
  EvalContext ec = newEvalContext(std::move(bulk));

  ordered_json batch = ordered_json::array();
  // The batch is moved into the body and a fresh array started before the request, so it is empty
  // after either outcome.
  auto send = [&]() -> qelm::Status {
    ordered_json body{{"viewers", std::move(batch)}};
    batch = ordered_json::array();
    if (auto r = cloudJSON(ctx, "POST", "/v1/achievements/viewers", &body); !r) return Fail(r.error());
    return {};
  };
  for (const auto& viewer : chosen) {
    // Known only by name: the site keys viewers by their Twitch id.
    if (blank(viewer.UserID)) continue;
    // Cancelling between viewers restores the taken subjects; batches already sent are sent again
    // next time.
    if (ctx.Done()) return restore(ctx.Err().error());
    ordered_json one{{"viewerId", viewer.UserID}};
    if (!viewer.Login.empty()) one["login"] = viewer.Login;
    if (!viewer.Name.empty()) one["name"] = viewer.Name;
    one["items"] = progressOf(ec, viewer.Subject, "viewer", values(ec, viewer.Subject).first);
    batch.push_back(std::move(one));
    if (batch.size() == kViewerBatch)
      if (auto st = send(); !st) return restore(st.error());
  }
  if (!batch.empty())
    if (auto st = send(); !st) return restore(st.error());
  // Only a full pass that completes clears the flag and restarts the six-hour clock, measured from
  // the pass's start time t.
  if (full) {
    std::lock_guard lock(mu_);
    cloudFull_ = false;
    cloudFullAt_ = t;
  }
  return {};
}

// Gacha rows are grouped by user id and sorted by row ID within each user; rows without a user id
// are dropped. Donation totals are keyed by Key, and a repeated key keeps the last row.
Result<BulkData> Service::cloudBulk() {
  BulkData out;
  auto rows = src_.DB->ListAllGachaHistory();
  if (!rows) return Fail(rows.error());
  for (auto& row : *rows)
    if (!row.UserID.empty()) out.gacha[row.UserID].push_back(std::move(row));
  for (auto& [id, pulls] : out.gacha)
    std::sort(pulls.begin(), pulls.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  auto totals = src_.DB->DonationTotalsByKey();
  if (!totals) return Fail(totals.error());
  for (auto& t : *totals) out.dons[t.Key] = std::move(t);
  return out;
}

Result<std::string> Service::cloudJSON(const Context& parent, std::string_view method, std::string_view path,
                                       const ordered_json* body) {
  auto [url, token] = gatewayCreds();
  if (url.empty() || token.empty()) return Fail(Error(std::string(kSkipped), std::string(kSkipped)));
  while (!url.empty() && url.back() == '/') url.pop_back();
  net::HTTPRequest req{.method = std::string(method), .url = url + std::string(path)};
  // A gateway that never answers must not hold the pass, and with it every
  // later pass, for good.
  req.timeout = opts_.gatewayLimit;
  req.maxBody = kMaxAnswer;
  req.truncateBody = true;
  req.SetHeader("Authorization", "Bearer " + token);
  if (body) {
    req.body = EncodeJSON(*body);
    req.SetHeader("Content-Type", "application/json");
  }
  // When set, gatewaySend stands in for the network: it gets the method, path and body, and
  // success returns an empty answer.
  if (opts_.gatewaySend) {
    if (auto st = opts_.gatewaySend(method, path, req.body); !st) return Fail(st.error());
    return std::string();
  }
  // The context's deadline is also bounded by gatewayLimit. A non-2xx answer fails with the path
  // and the trimmed body, or with the status line when the body is blank.
  auto resp = net::HTTPClient::Default().Do(parent.WithTimeout(opts_.gatewayLimit), req);
  if (!resp) return Fail(resp.error());
  if (resp->statusCode >= 200 && resp->statusCode <= 299) return std::move(resp->body);
  std::string text(TrimUnicodeSpace(resp->body));
  return Failf("gateway {}: {}", path, text.empty() ? resp->status : text);
}

}  // namespace qelm::achievements
