// Publishing to the gateway: the catalogue, the card pictures and the
// drops, in a loop from start-up to shut-down; and one viewer's collection
// read and changed there.
#include "services/gacha/publish.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/base64.h"
#include "core/chat/text.h"
#include "core/task_group.h"
#include "core/timefmt.h"
#include "net/http.h"
#include "platform/platform.h"
#include "services/gacha/media.h"
#include "services/gacha/service.h"
#include "storage/db.h"
#include "storage/gacha_store.h"

namespace qelm::gacha {

using chat::Trim;

namespace {

// This is the upper bound on a gateway answer's body, passed as maxBody with truncation turned on.
constexpr size_t kMaxAnswer = 16 * 1024 * 1024;
// One flushAwards call sends at most this many awards; the rest wait for a later call.
constexpr int kAwardBatch = 100;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // Only s is lowered, so prefix must already be lowercase. For example, "DATA:" matches the
  // prefix "data:".
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Everything after the first comma is trimmed and base64-decoded; the header before it is not
// checked. A missing comma, an empty payload or a failed decode all give the same error.
Result<std::string> decodeDataURI(std::string_view value) {
  auto comma = value.find(',');
  if (comma == std::string_view::npos) return Fail("invalid data uri");
  std::string payload = Trim(value.substr(comma + 1));
  if (payload.empty()) return Fail("invalid data uri");
  auto raw = Base64Decode(payload);
  if (!raw) return Fail("invalid data uri");
  return raw;
}

// The bytes begin like one of the four picture formats.
bool looksLikePicture(std::string_view d) {
  // The WEBP case needs at least 12 bytes because its tag sits at offset 8, after the RIFF header.
  return d.starts_with("\x89PNG\r\n\x1a\n") || d.starts_with("\xff\xd8\xff") || d.starts_with("GIF87a") ||
         d.starts_with("GIF89a") || (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP");
}

std::string nowRFC3339() { return FormatDBTime(std::chrono::system_clock::now()); }

// One picture to upload: where its bytes come from.
struct AssetSource {
  // key is "itemID:slot", which identifies one picture across the whole catalogue.
  std::string key, itemID, slot, value, file;  // file: resolved path, or ""
};

// A view is copied into the local store under the ids it names, so an answer that is not the
// asked viewer's view of the asked collection (an acknowledgement, another viewer's view) must
// not be taken for one: it would wipe or misfile that viewer's cards locally.
Result<UserCollection> readGatewayView(const std::string& body, const std::string& userID,
                                       const std::string& collectionID) {
  auto v = ParseJSON(body);
  if (!v) return Fail(v.error());
  auto view = ReadAs<UserCollection>(*v);
  if (!view) return Fail(view.error());
  // The ids are compared after trimming, so surrounding whitespace in the answer does not cause a
  // mismatch.
  if (Trim(view->UserID) != userID || Trim(view->Collection) != collectionID)
    return Failf("gateway answer is not the collection {} of viewer {}", Quote(collectionID), Quote(userID));
  return view;
}

}  // namespace

void to_json(ordered_json& j, const CloudStatus& s) {
  j = ordered_json{{"configured", s.Configured}};
  // lastSyncAt is left out entirely until a sync has succeeded.
  if (!s.LastSyncAt.empty()) j["lastSyncAt"] = s.LastSyncAt;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  // Each of the 32 digest bytes becomes two lowercase hex characters, giving 64 in all.
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// Builds the catalogue sent to the gateway. Each collection loses cardBack, rewardId, rewards and
// donation, and each item loses its image and raw assets.
ordered_json stripCatalogForCloud(const std::vector<Collection>& collections) {
  ordered_json out = ordered_json::array();
  for (const auto& c : collections) {
    ordered_json j = c;
    for (const char* k : {"cardBack", "rewardId", "rewards", "donation"}) j.erase(k);
    ordered_json items = ordered_json::array();
    for (const auto& it : collectionItems(c)) {
      ordered_json ij = it;
      ij.erase("image");
      ij.erase("assets");
      ordered_json assets = ordered_json::object();
      for (const auto& [slotRaw, valueRaw] : it.Assets) {
        std::string slot = Trim(slotRaw), value = Trim(valueRaw);
        if (slot.empty() || value.empty()) continue;
        // Inline data and values over 1024 characters are replaced by the slot name, so {"front":
        // "data:..."} becomes {"front": "front"}. The bytes themselves travel through syncAssets.
        assets[slot] = (startsWithNoCase(value, "data:") || value.size() > 1024) ? slot : value;
      }
      // Items with no usable asset carry no "assets" key at all.
      if (!assets.empty()) ij["assets"] = std::move(assets);
      items.push_back(std::move(ij));
    }
    j["items"] = std::move(items);
    out.push_back(std::move(j));
  }
  return out;
}

// For a data URI, the type runs up to the first ';' or ','. For example,
// "DATA:Image/PNG;base64,..." gives "image/png", and a non-image type gives octet-stream.
std::string assetContentType(std::string_view raw) {
  std::string v = Trim(raw);
  if (startsWithNoCase(v, "data:")) {
    std::string_view rest = std::string_view(v).substr(5);
    auto end = rest.find(';');
    if (end == std::string_view::npos) end = rest.find(',');
    std::string type = chat::Lower(rest.substr(0, end));
    return type.starts_with("image/") ? type : "application/octet-stream";
  }
  auto dot = v.rfind('.');
  // A slash after the last dot means the dot belongs to a folder name, as in "a.b/c", so there is
  // no extension.
  if (dot == std::string::npos || v.find_first_of("/\\", dot) != std::string::npos) return "application/octet-stream";
  std::string ext = chat::Lower(std::string_view(v).substr(dot));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

Result<std::string> readCloudAssetData(std::string_view mediaDir, std::string_view raw) {
  std::string v = Trim(raw);
  // Data URIs are decoded without the signature check; only file values must begin with picture
  // bytes.
  if (startsWithNoCase(v, "data:")) return decodeDataURI(v);
  // The extension is checked before the path is resolved, so a non-picture name is rejected
  // without touching the disk.
  if (assetContentType(v) == "application/octet-stream") return Failf("{} is not a picture", Quote(v));
  auto path = localMediaAssetPath(mediaDir, v);
  if (!path) return Fail(path.error());
  auto data = platform::ReadFile(*path);
  if (!data) return Fail(data.error());
  if (!looksLikePicture(*data)) return Failf("{} is not a picture", Quote(v));
  return data;
}

// ---- the service's side ----

std::pair<std::string, std::string> Service::gatewayCreds() const {
  GatewayFn fn;
  {
    std::shared_lock lock(mu_);
    // The provider is copied under the shared lock and called after the lock is released.
    fn = gatewayURL_;
  }
  // An unset provider gives two empty strings, which gatewayConfigured reads as not configured.
  if (!fn) return {};
  auto [url, token] = fn();
  return {Trim(url), Trim(token)};
}

bool Service::gatewayConfigured() const {
  auto [url, token] = gatewayCreds();
  return !url.empty() && !token.empty();
}

Result<std::string> Service::cloudJSON(const Context& parent, std::string_view method, std::string_view path,
                                       const std::optional<ordered_json>& body) {
  auto [url, token] = gatewayCreds();
  if (url.empty() || token.empty()) return Fail("gateway is not configured");
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Both the context and the request itself are limited by gatewayLimit.
  Context ctx = parent.WithTimeout(opts_.gatewayLimit);
  net::HTTPRequest req{.method = std::string(method), .url = url + std::string(path)};
  req.timeout = opts_.gatewayLimit;
  req.maxBody = kMaxAnswer;
  req.truncateBody = true;
  req.SetHeader("Authorization", "Bearer " + token);
  // A body is attached only for non-GET methods; a body passed with GET is ignored.
  if (body && method != "GET") {
    req.body = EncodeJSON(*body);
    req.SetHeader("Content-Type", "application/json");
  }
  auto resp = net::HTTPClient::Default().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->statusCode >= 200 && resp->statusCode <= 299) return std::move(resp->body);
  std::string text = Trim(resp->body);
  // The error names the path and the trimmed body, or the status text when the body is blank.
  return Failf("gateway {}: {}", path, text.empty() ? resp->status : text);
}

Result<UserCollection> Service::cloudGetCollection(const std::string& userID, const std::string& collectionID) {
  auto body = cloudJSON(Context::Background(), "GET",
                        "/v1/gacha/collection?viewerId=" + net::QueryEscape(userID) +
                            "&collectionId=" + net::QueryEscape(collectionID));
  if (!body) return Fail(body.error());
  // The answer is accepted only if it is the asked viewer's view of the asked collection.
  return readGatewayView(*body, userID, collectionID);
}

Result<UserCollection> Service::cloudMutate(std::string_view path, const std::string& userID,
                                            const std::string& collectionID, const std::string& itemID) {
  // The same view check applies to the POST answer, since a mutation's reply is later cached under
  // the ids it names.
  auto body = cloudJSON(Context::Background(), "POST", path,
                        ordered_json{{"viewerId", userID}, {"collectionId", collectionID}, {"itemId", itemID}});
  if (!body) return Fail(body.error());
  return readGatewayView(*body, userID, collectionID);
}

// Rebuilds a gateway view from the local config, keeping only positive quantities. If the config
// fails to load or the collection is unknown, the view comes back unchanged. A blank user name
// falls back to the user id.
std::optional<UserCollection> Service::withLocalCatalog(std::optional<UserCollection> view) {
  if (!view) return view;
  auto cfg = loadConfig();
  if (!cfg) return view;
  const Collection* col = findCollection(*cfg, view->Collection);
  if (!col) return view;
  std::map<std::string, int64_t> qty;
  for (const auto& it : view->Items)
    if (it.Qty > 0) qty[Trim(it.ID)] = it.Qty;
  std::string userID = Trim(view->UserID), user = Trim(view->User);
  return buildUserCollection(userID, user.empty() ? userID : user, qty, view->Dust, *cfg, *col);
}

// The gateway's view replaces the local inventory, minus zero or negative quantities. The store's
// result is ignored, and nothing happens without a database.
void Service::cacheUserCollection(const UserCollection& view) {
  if (!db_) return;
  std::map<std::string, int64_t> qty;
  for (const auto& it : view.Items)
    if (it.Qty > 0) qty[Trim(it.ID)] = it.Qty;
  (void)db_->ReplaceGachaInventory(view.UserID, view.Collection, qty, view.Dust);
}

CloudStatus Service::cloudStatus() {
  // gatewayConfigured runs before cloud_->mu is taken, so the provider is never called under that
  // lock.
  CloudStatus s{gatewayConfigured(), {}};
  std::lock_guard lock(cloud_->mu);
  s.LastSyncAt = cloud_->lastSyncAt;
  return s;
}

qelm::Status Service::flushAwards(const Context& ctx) {
  // awardsMu serialises flushes so two concurrent calls cannot list and send the same unsynced
  // batch.
  std::lock_guard one(cloud_->awardsMu);
  // With no database or no gateway, this reports success and the awards stay queued.
  if (!db_ || !gatewayConfigured()) return {};
  auto awards = db_->ListUnsyncedGachaAwards(kAwardBatch);
  if (!awards) return Fail(awards.error());
  if (awards->empty()) return {};
  ordered_json list = ordered_json::array();
  std::vector<int64_t> ids;
  for (const auto& a : *awards) {
    list.push_back(ordered_json{{"historyId", a.HistoryID},
                                {"viewerId", a.UserID},
                                {"viewerName", a.User},
                                {"collectionId", a.Collection},
                                {"itemId", a.ItemID},
                                {"itemName", a.ItemName},
                                {"rarity", a.Rarity}});
    ids.push_back(a.HistoryID);
  }
  if (auto r = cloudJSON(ctx, "POST", "/v1/gacha/awards", ordered_json{{"awards", std::move(list)}}); !r)
    return Fail(r.error());
  // Rows are marked synced only after the gateway accepted them; a failed POST leaves them to be
  // sent again.
  return db_->MarkGachaAwardsSynced(ids);
}

void Service::flushAwardsLater() {
  std::weak_ptr<Service> weak = weak_from_this();
  // The task holds only a weak pointer and does nothing once the Service is gone. Its errors are
  // only logged.
  cloud_->flushes.Spawn([weak](const Context& ctx) {
    if (auto s = weak.lock()) {
      if (auto st = s->flushAwards(ctx); !st) applog::Warn("gacha awards report failed", {{"error", st.error().Message()}});
    }
  });
}

qelm::Status Service::syncAssets(const Context& ctx, const FileConfig& cfg, bool force) {
  std::vector<AssetSource> sources;
  std::set<std::string> seen;
  // Gathers one source for each distinct itemID:slot across all collections, and the first
  // occurrence wins. A file value is dropped when it does not resolve or has no picture extension.
  for (const auto& c : cfg.Collections)
    for (const auto& it : collectionItems(c))
      for (const auto& [slotRaw, valueRaw] : it.Assets) {
        std::string slot = Trim(slotRaw), value = Trim(valueRaw);
        if (slot.empty() || value.empty()) continue;
        std::string key = it.ID + ":" + slot;
        // A repeated key is skipped even if it points at a different value.
        if (!seen.insert(key).second) continue;
        AssetSource src{key, it.ID, slot, value, {}};
        if (!startsWithNoCase(value, "data:")) {
          auto path = localMediaAssetPath(mediaDir_, value);
          if (!path || assetContentType(value) == "application/octet-stream") continue;
          src.file = *path;
        }
        sources.push_back(std::move(src));
      }
  std::optional<Error> first;
  std::set<std::string> current;
  for (const auto& src : sources) {
    // An unchanged file keeps its digest: it is not read again unless the
    // upload is forced or its last upload failed.
    std::optional<std::tuple<int64_t, int64_t>> stamp;
    std::string known;
    if (!src.file.empty()) {
      struct stat st {};
      // A missing or non-regular file is skipped without being marked current, so its uploaded
      // hash is dropped at the end.
      if (::stat(src.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The stamp is the modification time in nanoseconds plus the size. A cached digest is reused
      // only when both match.
      stamp = std::make_tuple(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                              static_cast<int64_t>(st.st_size));
      std::lock_guard lock(cloud_->mu);
      auto d = cloud_->digests.find(src.file);
      if (d != cloud_->digests.end() && std::get<0>(d->second) == std::get<0>(*stamp) &&
          std::get<1>(d->second) == std::get<1>(*stamp))
        known = std::get<2>(d->second);
      // Without force, if the cached digest equals this key's last uploaded hash, the file is
      // neither read nor uploaded.
      if (!force && !known.empty()) {
        auto h = cloud_->syncedAssetHash.find(src.key);
        if (h != cloud_->syncedAssetHash.end() && h->second == known) {
          current.insert(src.key);
          continue;
        }
      }
    }
    auto data = readCloudAssetData(mediaDir_, src.value);
    // Unreadable or empty data is skipped and not marked current.
    if (!data || data->empty()) continue;
    // The key is marked current before the upload, so a failed upload keeps the old hash entry
    // instead of erasing it.
    current.insert(src.key);
    std::string hash = sha256Hex(*data);
    {
      std::lock_guard lock(cloud_->mu);
      // The digest is cached even if the upload below fails, so an unchanged file is not hashed
      // again.
      if (stamp) cloud_->digests[src.file] = {std::get<0>(*stamp), std::get<1>(*stamp), hash};
      if (!force) {
        auto h = cloud_->syncedAssetHash.find(src.key);
        // Data URIs have no stamp, so they are decoded and hashed on every pass; their upload is
        // skipped only when the hash matches.
        if (h != cloud_->syncedAssetHash.end() && h->second == hash) continue;
      }
    }
    auto r = cloudJSON(ctx, "PUT", "/v1/gacha/assets",
                       ordered_json{{"itemId", src.itemID},
                                    {"slot", src.slot},
                                    {"contentType", assetContentType(src.value)},
                                    {"data", Base64Encode(*data)}});
    if (r) {
      std::lock_guard lock(cloud_->mu);
      cloud_->syncedAssetHash[src.key] = hash;
    } else if (!first) {
      first = r.error();
      setError("gacha catalog sync: " + r.error().Message());
    }
  }
  {
    std::lock_guard lock(cloud_->mu);
    // Hashes for keys no longer in the catalogue are dropped, so an asset that is added back later
    // is uploaded again.
    std::erase_if(cloud_->syncedAssetHash, [&](const auto& kv) { return !current.contains(kv.first); });
  }
  if (first) return Fail(*first);
  return {};
}

qelm::Status Service::syncCatalog(const Context& ctx, bool force, bool& skipped) {
  // An unconfigured gateway is not an error; callers use skipped to tell that case from a real
  // sync.
  skipped = !gatewayConfigured();
  if (skipped) return {};
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  std::function<bool()> hiddenFn;
  {
    std::shared_lock lock(mu_);
    hiddenFn = siteHidden_;
  }
  ordered_json catalog = ordered_json{{"rarities", cfg->Rarities},
                                      {"crafting", cfg->Crafting},
                                      {"collections", stripCatalogForCloud(cfg->Collections)}};
  // The hidden flag is added only when the site provider says true; otherwise the key is absent.
  if (hiddenFn && hiddenFn()) catalog["hidden"] = true;
  if (auto r = cloudJSON(ctx, "PUT", "/v1/gacha/catalog", catalog); !r) {
    setError("gacha catalog sync: " + r.error().Message());
    return Fail(r.error());
  }
  // Assets are synced only after the catalogue PUT has succeeded.
  return syncAssets(ctx, *cfg, force);
}

qelm::Status Service::syncCloud(const Context& ctx, bool force) {
  // opMu serialises whole syncs. Awards are flushed even when the catalogue failed, and the
  // catalogue's error is the one returned first.
  std::lock_guard op(cloud_->opMu);
  bool skipped = false;
  auto catalog = syncCatalog(ctx, force, skipped);
  auto awards = flushAwards(ctx);
  // When skipped, the result is success with no timestamp and no broadcast.
  if (skipped) return {};
  if (!catalog) return catalog;
  if (!awards) {
    setError("gacha catalog sync: " + awards.error().Message());
    return awards;
  }
  // The timestamp is recorded only when both the catalogue and the awards succeeded.
  std::string at = nowRFC3339();
  {
    std::lock_guard lock(cloud_->mu);
    cloud_->lastSyncAt = at;
  }
  broadcast("gacha:cloud", ordered_json(CloudStatus{false, at}));
  return {};
}

// Waits for the periodic deadline, a debounce deadline or a runNow request, whichever comes first.
// Debounced runs are forced; periodic and runNow runs are not. Because next starts at now, a sync
// runs right after start.
void Service::cloudLoop(std::stop_token stop, Context ctx) {
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested() && !ctx.Done()) {
    bool force = false, run = false;
    {
      std::unique_lock lock(cloud_->mu);
      auto until = next;
      // The timed wait ends at the earlier of the periodic and debounce deadlines.
      if (cloud_->debounceAt && *cloud_->debounceAt < until) until = *cloud_->debounceAt;
      cloud_->wake.wait_until(lock, stop, until, [&] {
        auto now = std::chrono::steady_clock::now();
        return cloud_->runNow || now >= next || (cloud_->debounceAt && now >= *cloud_->debounceAt);
      });
      if (stop.stop_requested()) return;
      auto now = std::chrono::steady_clock::now();
      if (cloud_->debounceAt && now >= *cloud_->debounceAt) {
        cloud_->debounceAt.reset();
        force = run = true;
      } else if (cloud_->runNow || now >= next) {
        run = true;
      }
      // next advances only once it has passed, so a runNow request does not delay the periodic
      // schedule.
      if (now >= next) next = now + opts_.cloudEvery;
      // runNow is cleared even when the debounce drove the run, because the forced run covers that
      // request.
      cloud_->runNow = false;
    }
    // A wake with nothing due goes back to waiting.
    if (!run) continue;
    // The sync runs without cloud_->mu held, so requests can still be queued while it is in
    // progress.
    if (auto st = syncCloud(ctx, force); !st)
      applog::Warn("gacha cloud sync failed", {{"error", st.error().Message()}});
  }
}

void Service::StartCloudSync() {
  // Any running loop is stopped first, so at most one loop thread exists at a time.
  StopCloudSync();
  Context ctx = Context::Background().WithCancel();
  std::lock_guard lock(cloud_->mu);
  cloud_->loopCtx = ctx;
  cloud_->runNow = false;
  // The thread captures this, so StopCloudSync must run before the Service goes away.
  cloud_->loop = core::StartThread([this, ctx](std::stop_token stop) { cloudLoop(stop, ctx); });
}

void Service::StopCloudSync() {
  // The thread is moved out under the lock and joined outside it, since the loop itself needs
  // cloud_->mu.
  std::jthread loop;
  {
    std::lock_guard lock(cloud_->mu);
    // Cancelling the context first cuts short a gateway request that is in flight.
    cloud_->loopCtx.Cancel();
    cloud_->debounceAt.reset();
    cloud_->runNow = false;
    loop = std::move(cloud_->loop);
  }
  if (loop.joinable()) {
    loop.request_stop();
    cloud_->wake.notify_all();
    loop.join();
  }
}

// Asks for one unforced sync as soon as the loop wakes.
void Service::RequestCloudSync() {
  {
    std::lock_guard lock(cloud_->mu);
    cloud_->runNow = true;
  }
  cloud_->wake.notify_all();
}

void Service::requestCloudSync() {
  {
    std::lock_guard lock(cloud_->mu);
    // Each call pushes the deadline back, so a burst of calls becomes one forced sync,
    // cloudDebounce after the last call.
    cloud_->debounceAt = std::chrono::steady_clock::now() + opts_.cloudDebounce;
  }
  cloud_->wake.notify_all();
}

}  // namespace qelm::gacha
