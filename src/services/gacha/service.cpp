/*
 * Implements the gacha service: helpers that turn a drawn card into the overlay's JSON, the
 * weighted draw, start and stop, reading and saving gacha.json, package styles, and pulls. A pull
 * runs Spin → spinRedemption → loadConfig → pickItem → pickItemWith → uniform, then stores the
 * row, builds a SpinResult through enrichSpinResult and broadcasts "gacha:result". running_,
 * lastError_, cfg_ and the channel state live under mu_. The lock is released before any bus, hub,
 * store or file call. spinRedemption refuses to pull until Start has set running_, and Stop undoes
 * Start's steps in roughly reverse order.
 */
#include "services/gacha/service.h"

#include "services/gacha/package.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/chat/text.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "storage/db.h"
#include "storage/gacha_store.h"
#include "storage/redemption_store.h"

namespace qelm::gacha {

namespace {

using chat::Trim;

// The single page declared here is the one OverlaySize and Manifest answer with.
constexpr std::string_view kManifestJSON = R"({
  "name": "gacha",
  "overlays": [{"id": "gacha", "label": "Гача", "path": "/overlay/gacha", "width": 960, "height": 540}]
})";

const core::PluginManifest& manifest() {
  // Parsed once on first use; C++ makes this static initialisation thread-safe.
  static const core::PluginManifest m = core::ParsePluginManifest(kManifestJSON).value();
  return m;
}

}  // namespace

// Counts code points, not bytes, so Cyrillic text is not cut short. Example: 600 code points keep
// the first 489, trimmed, plus "…", which is 490 at most.
std::string clipChat(std::string_view text) {
  std::string t = Trim(text);
  std::u32string cps = chat::CodePoints(t);
  if (cps.size() <= 490) return t;
  return Trim(chat::ToUTF8(cps.substr(0, 489))) + "…";
}

// ---- records ----

void to_json(ordered_json& j, const CatalogItem& c) {
  // Assets are written only when present; "owned" is always written last.
  j = ordered_json{{"id", c.ID}, {"name", c.Name}, {"rarity", c.Rarity}};
  if (!c.Assets.empty()) {
    ordered_json a = ordered_json::object();
    for (const auto& [k, v] : c.Assets) a[k] = v;
    j["assets"] = std::move(a);
  }
  j["owned"] = c.Owned;
}

// Optional fields are left out when empty, zero or false, so a rarity order of 0 never appears.
// user, collection, overlay, item and createdAt are always present.
void to_json(ordered_json& j, const SpinResult& r) {
  j = ordered_json::object();
  if (!r.AnimationID.empty()) j["animationId"] = r.AnimationID;
  j["user"] = r.User;
  if (!r.UserID.empty()) j["userId"] = r.UserID;
  j["collection"] = r.Collection;
  if (!r.CollectionName.empty()) j["collectionName"] = r.CollectionName;
  if (!r.Style.empty()) j["style"] = r.Style;
  if (!r.Reveal.empty()) j["reveal"] = r.Reveal;
  if (!r.Enter.empty()) j["enter"] = r.Enter;
  if (!r.Exit.empty()) j["exit"] = r.Exit;
  if (!r.Fields.empty()) {
    ordered_json f = ordered_json::object();
    for (const auto& [k, v] : r.Fields) f[k] = v;
    j["fields"] = std::move(f);
  }
  j["overlay"] = r.Overlay;
  j["item"] = r.Item_;
  if (!r.RarityName.empty()) j["rarityName"] = r.RarityName;
  if (!r.RarityColor.empty()) j["rarityColor"] = r.RarityColor;
  if (r.RarityOrder != 0) j["rarityOrder"] = r.RarityOrder;
  if (r.IsNew) j["isNew"] = true;
  if (r.CollectionComplete) j["collectionComplete"] = true;
  if (!r.CompleteText.empty()) j["completeText"] = r.CompleteText;
  if (!r.Catalog.empty()) j["catalog"] = r.Catalog;
  j["createdAt"] = r.CreatedAt;
  if (r.SpinIndex != 0) j["spinIndex"] = r.SpinIndex;
  if (r.SpinTotal != 0) j["spinTotal"] = r.SpinTotal;
  if (r.Width != 0) j["width"] = r.Width;
  if (r.Height != 0) j["height"] = r.Height;
}

// ---- helpers over collections ----

Item collectionItem(const Collection& c, const Item& item) {
  // Only "cards" collections with a non-blank card back change the item. The copy's "back" asset
  // is overwritten with that back, and the caller's item stays untouched.
  std::string back = Trim(c.CardBack);
  if (c.Style != "cards" || back.empty()) return item;
  Item out = item;
  out.Assets["back"] = back;
  return out;
}

std::vector<Item> collectionItems(const Collection& c) {
  std::vector<Item> out;
  out.reserve(c.Items.size());
  for (const auto& it : c.Items) out.push_back(collectionItem(c, it));
  return out;
}

// Entries with a blank id are skipped, and ownership is tested with the trimmed id. The entry
// keeps the untrimmed id, and repeated ids each get an entry.
std::vector<CatalogItem> buildCatalog(const std::vector<Item>& items, const std::set<std::string>& owned) {
  std::vector<CatalogItem> out;
  for (const auto& it : items) {
    std::string id = Trim(it.ID);
    if (id.empty()) continue;
    out.push_back({it.ID, it.Name, it.Rarity, it.Assets, owned.contains(id)});
  }
  return out;
}

// Trimmed, non-blank, first occurrence only, in collection order.
std::vector<std::string> catalogItemIDs(const std::vector<Item>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& it : items) {
    std::string id = Trim(it.ID);
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

bool catalogComplete(const std::set<std::string>& owned, const std::vector<Item>& items) {
  auto ids = catalogItemIDs(items);
  // A collection with no usable ids can never count as complete.
  if (ids.empty()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return owned.contains(id); });
}

// True only on the transition. With ids {a,b} and owned {a}, drawing b gives true. Drawing a gives
// false because it is already owned. A set that was already complete gives false.
bool collectionJustCompleted(const std::set<std::string>& owned, std::string_view itemID,
                             const std::vector<Item>& items) {
  std::string id = Trim(itemID);
  if (id.empty() || owned.contains(id)) return false;
  if (catalogComplete(owned, items)) return false;
  std::set<std::string> after = owned;
  after.insert(id);
  return catalogComplete(after, items);
}

std::string collectionDisplayName(const Collection& c) {
  std::string name = Trim(c.Name);
  return name.empty() ? Trim(c.ID) : name;
}

// One left-to-right pass, so substituted text is never rescanned. A user name containing
// "{collection}" stays literal. The fallback is used when the trimmed template is empty.
std::string renderCompleteTemplate(std::string_view tmpl, std::string_view user, std::string_view collection,
                                   std::string_view fallback) {
  std::string t = Trim(tmpl);
  if (t.empty()) t = std::string(fallback);
  std::string out;
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 6, "{user}") == 0) {
      out += user;
      i += 6;
    } else if (t.compare(i, 12, "{collection}") == 0) {
      out += collection;
      i += 12;
    } else {
      out += t[i++];
    }
  }
  return out;
}

// Matches the trimmed id exactly. A blank name or colour falls back to the derived title or
// colour. An unknown rarity gets order 0, which to_json then omits.
std::tuple<std::string, std::string, int64_t> rarityDisplay(const std::vector<Rarity>& rarities,
                                                             std::string_view raw) {
  std::string id = Trim(raw);
  for (const auto& r : rarities) {
    if (r.ID != id) continue;
    std::string name = Trim(r.Name), color = Trim(r.Color);
    return {name.empty() ? titleRarity(id) : name, color.empty() ? defaultRarityColor(id) : color, r.Order};
  }
  return {titleRarity(id), defaultRarityColor(id), 0};
}

SpinResult enrichSpinResult(std::string_view user, std::string_view userID, std::string_view createdAt,
                            int64_t spinIndex, int64_t spinTotal, const FileConfig& cfg, const Collection& col,
                            const Item& item) {
  SpinResult r;
  r.Item_ = collectionItem(col, item);
  std::tie(r.Style, r.Reveal) = NormalizeStyleReveal(col.Style, col.Reveal);
  std::tie(r.Enter, r.Exit) = NormalizeEnterExit(col.Enter, col.Exit);
  std::tie(r.RarityName, r.RarityColor, r.RarityOrder) = rarityDisplay(cfg.Rarities, item.Rarity);
  r.Fields = col.OverlayFields;
  r.Overlay = migrateOverlay(cfg.Overlay);
  r.User = std::string(user);
  r.UserID = std::string(userID);
  r.Collection = col.ID;
  r.CollectionName = col.Name;
  r.CreatedAt = std::string(createdAt);
  r.SpinIndex = spinIndex;
  r.SpinTotal = spinTotal;
  return r;
}

// Draws on a normalised copy, so the caller's collection is untouched. The pointers taken below
// stay valid because neither c nor groups changes after grouping.
Result<Item> pickItemWith(const Collection& in, const std::function<uint64_t(uint64_t)>& uniform) {
  Collection c = in;
  normalizeCollection(c);
  // Groups by rarity, cards in collection order.
  std::vector<std::pair<std::string, std::vector<const Item*>>> groups;
  for (const auto& it : c.Items) {
    std::string rarity = Trim(it.Rarity);
    // Cards without a rarity can never be drawn.
    if (rarity.empty()) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == rarity; });
    if (g == groups.end()) {
      groups.emplace_back(rarity, std::vector<const Item*>{});
      g = std::prev(groups.end());
    }
    g->second.push_back(&it);
  }
  std::vector<std::pair<int64_t, const std::vector<const Item*>*>> weighted;
  int64_t sum = 0;
  for (const auto& [rarity, items] : groups) {
    auto w = c.RarityWeights.find(rarity);
    // A rarity with no weight entry, or a weight of zero or less, is left out of the draw
    // entirely.
    if (w == c.RarityWeights.end() || w->second <= 0) continue;
    if (__builtin_add_overflow(sum, w->second, &sum))
      return Failf("collection {}: rarity weights add up to more than {}", Quote(c.ID),
                   std::numeric_limits<int64_t>::max());
    weighted.emplace_back(w->second, &items);
  }
  // Checked before uniform, which needs n of at least 1.
  if (sum == 0) return Fail("collection has no rollable rarities");
  // r lies in [0, sum). Example: common 70, rare 30, r 85. 85 ≥ 70 leaves r 15, and 15 < 30 picks
  // rare. A second uniform call then picks one card of that group.
  auto r = static_cast<int64_t>(uniform(static_cast<uint64_t>(sum)));
  for (const auto& [w, items] : weighted) {
    if (r < w) return *(*items)[uniform(items->size())];
    r -= w;
  }
  return Fail("collection has no rollable rarities");  // not reached: r < sum
}

// ---- the service ----

std::shared_ptr<Service> Service::New(std::shared_ptr<storage::DB> db, std::shared_ptr<core::Hub> hub,
                                      std::shared_ptr<chat::Bus> bus, std::string configPath, std::string mediaDir,
                                      std::string overlayDir, Options opts) {
  // Built with new because the constructor is private. The shared_ptr is needed for weak_from_this
  // in Start.
  return std::shared_ptr<Service>(new Service(std::move(db), std::move(hub), std::move(bus), std::move(configPath),
                                              std::move(mediaDir), std::move(overlayDir), std::move(opts)));
}

Service::Service(std::shared_ptr<storage::DB> db, std::shared_ptr<core::Hub> hub, std::shared_ptr<chat::Bus> bus,
                 std::string configPath, std::string mediaDir, std::string overlayDir, Options opts)
    : db_(std::move(db)),
      hub_(std::move(hub)),
      bus_(std::move(bus)),
      configPath_(std::move(configPath)),
      mediaDir_(std::move(mediaDir)),
      overlayDir_(std::move(overlayDir)),
      opts_(std::move(opts)) {
  // opts_.seed makes the draws reproducible. Otherwise two random_device values fill the high and
  // low halves.
  uint64_t seed = 0;
  if (opts_.seed) {
    seed = opts_.seed();
  } else {
    std::random_device rd;
    seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  rng_.seed(seed);
}

// Stops only the card task and the worker; it does not call Stop, so the bus is not stopped here.
Service::~Service() {
  stopStreamerCard();
  stopRedemptionWorker();
}

// Setters replace callbacks under the unique lock; readers copy them under the shared lock and
// call them unlocked.
void Service::SetGateway(GatewayFn fn) {
  std::unique_lock lock(mu_);
  gatewayURL_ = std::move(fn);
}
void Service::SetSiteHidden(std::function<bool()> fn) {
  std::unique_lock lock(mu_);
  siteHidden_ = std::move(fn);
}
void Service::SetChannel(std::function<std::string()> fn) {
  std::unique_lock lock(mu_);
  channelLogin_ = std::move(fn);
}

core::PluginManifest Service::Manifest() { return manifest(); }

core::Size Service::OverlaySize(std::string_view pageID) {
  auto p = manifest().Page(pageID);
  // An unknown page gives a default-constructed size.
  return p ? core::Size{p->Width, p->Height} : core::Size{};
}

void Service::broadcast(std::string_view event, const ordered_json& payload) {
  if (hub_) hub_->Broadcast(event, json(payload));
}

void Service::broadcastStatus() {
  if (!hub_) return;
  hub_->Broadcast("service:status", json(Status()));
}

// The lock is dropped before broadcastStatus, because Status takes mu_ again and std::shared_mutex
// is not recursive.
void Service::setError(const std::string& text) {
  {
    std::unique_lock lock(mu_);
    lastError_ = text;
  }
  broadcastStatus();
}

core::ServiceStatus Service::Status() {
  core::ServiceStatus st;
  {
    std::shared_lock lock(mu_);
    st = {"gacha", running_, lastError_};
  }
  // The service's own error wins; the bus's EventSub error shows only when there is none.
  if (st.LastError.empty() && bus_) st.LastError = bus_->EventSubError();
  return st;
}

std::string Service::rewardChannel() const {
  std::function<std::string()> fn;
  {
    std::shared_lock lock(mu_);
    // The callback is copied under the lock and called after it is released, so it never runs with
    // mu_ held.
    fn = channelLogin_;
  }
  std::string ch = fn ? fn() : std::string();
  if (Trim(ch).empty() && bus_) ch = bus_->Channel();
  return chat::ChannelLogin(ch);
}

// Order matters. The redemption boundary and a readable config come first, and running_ is set
// under the lock so a second Start fails. Then come the bus, the channel, the retry of blocked
// jobs, the worker, the subscriptions, commands, donations and the card. Failures after the bus
// started go through Stop.
qelm::Status Service::Start() {
  Time since{};
  if (db_) {
    auto b = db_->RedemptionBoundary();
    if (!b) return Fail(b.error());
    since = *b;
  }
  if (auto c = loadConfig(); !c) {
    setError(c.error().Message());
    return Fail(c.error());
  }
  {
    std::unique_lock lock(mu_);
    if (running_) return Fail("gacha is already running");
    running_ = true;
    redemptionSince_ = since;
    lastError_.clear();
  }
  if (bus_) {
    // On a bus start failure heldBus_ stays false, so nothing later stops a bus this service did
    // not start.
    if (auto st = bus_->Start(); !st) {
      {
        std::unique_lock lock(mu_);
        running_ = false;
        lastError_ = st.error().Message();
      }
      stopRedemptionWorker();
      broadcastStatus();
      return st;
    }
    std::unique_lock lock(mu_);
    heldBus_ = true;
  }
  std::string channel = rewardChannel();
  if (channel.empty()) {
    (void)Stop();
    return Fail("Twitch channel is required for gacha");
  }
  {
    std::unique_lock lock(mu_);
    redemptionChannel_ = channel;
  }
  if (db_) {
    if (auto st = db_->RetryBlockedRedemptions(channel); !st) {
      (void)Stop();
      return st;
    }
  }
  startRedemptionWorker();
  if (bus_) {
    // The callbacks hold a weak pointer, so they do not keep the service alive and do nothing once
    // it is gone.
    std::weak_ptr<Service> weak = weak_from_this();
    auto onRedemption = bus_->OnRedemption([weak](twitch::Redemption r) {
      if (auto s = weak.lock()) s->enqueueRedemption(r);
    });
    auto onReady = bus_->OnGatewayReady([weak] {
      if (auto s = weak.lock()) s->wakeReconciliation();
    });
    std::unique_lock lock(mu_);
    redemptionSub_ = std::move(onRedemption);
    readySub_ = std::move(onReady);
  }
  installCommands();
  subscribeDonations();
  startStreamerCard();
  broadcastStatus();
  return {};
}

qelm::Status Service::Stop() {
  stopStreamerCard();
  clearCommands();
  unsubscribeDonations();
  bool held = false;
  core::Subscription redemption, ready;
  {
    std::unique_lock lock(mu_);
    // Moved out under the lock and reset after it, so unsubscribing never happens with mu_ held.
    // Exchanging heldBus_ means only the first Stop after a Start stops the bus.
    held = std::exchange(heldBus_, false);
    redemption = std::move(redemptionSub_);
    ready = std::move(readySub_);
  }
  redemption.Reset();
  ready.Reset();
  stopRedemptionWorker();
  {
    std::unique_lock lock(mu_);
    // Cleared only after the worker is stopped.
    running_ = false;
  }
  qelm::Status result;
  if (held && bus_) result = bus_->Stop();
  broadcastStatus();
  return result;
}

// ---- settings ----

Result<FileConfig> Service::loadConfig() {
  // Reads the whole file on every call. cfg_ changes only on success, so a bad file leaves the
  // previous settings in place.
  auto text = platform::ReadFile(configPath_);
  if (!text) return FailWrap("read gacha config", text.error());
  auto cfg = ParseConfig(*text);
  if (!cfg) return Fail(cfg.error());
  std::unique_lock lock(mu_);
  cfg_ = *cfg;
  return cfg;
}

qelm::Status Service::writeConfig(const FileConfig& c) {
  std::string text = EncodeJSONFile(ordered_json(c));
  // Without the test hook, the platform's atomic write does the job.
  if (!opts_.beforeReplace) return platform::WriteFileAtomic(configPath_, text, 0644);
  // The same steps with the test's stop between the synced temporary file
  // and the rename.
  std::string dir = configPath_.substr(0, configPath_.find_last_of('/') + 1);
  auto f = platform::File::CreateTemp(dir.empty() ? "." : dir, ".gacha.json.tmp-", 0644);
  if (!f) return Fail(f.error());
  qelm::Status st = f->Write(text);
  if (st) st = f->Sync();
  // A close error is kept only when writing and syncing succeeded, so the first failure is the one
  // reported.
  if (auto closed = f->Close(); st && !closed) st = closed;
  if (st) opts_.beforeReplace();
  if (st) st = platform::Rename(f->Path(), configPath_);
  // Any failure removes the temporary file, and the old gacha.json stays as it was.
  if (!st) (void)platform::Remove(f->Path());
  return st;
}

qelm::Status Service::SaveConfig(const FileConfig& in) {
  // Validation runs before saveMu_, so a bad config never waits for or blocks another save.
  auto next = validateFileConfig(in);
  if (!next) return Fail(next.error());
  std::lock_guard save(saveMu_);
  FileConfig old;
  {
    std::shared_lock lock(mu_);
    old = cfg_;
  }
  // cfg_ has no collections before any successful load, so the file is read to get a real "before"
  // for the change checks below. If that read fails, old stays default.
  if (old.Collections.empty()) {
    if (auto loaded = loadConfig()) old = *loaded;
  }
  if (auto st = writeConfig(*next); !st) return st;
  // Pictures of cards that are gone go with them.
  cleanupOrphanMedia(mediaDir_, *next);
  // Both keys are computed before cfg_ is replaced. A layout change reloads the pages; a
  // typography-only change sends just the new overlay settings.
  const bool layoutChanged = overlayLayoutKey(old) != overlayLayoutKey(*next);
  const bool typographyChanged = overlayTypographyKey(old.Overlay) != overlayTypographyKey(next->Overlay);
  {
    std::unique_lock lock(mu_);
    cfg_ = *next;
  }
  bool running = false;
  {
    std::shared_lock lock(mu_);
    running = running_;
  }
  // Commands are reinstalled only while running, so they pick up the new command settings.
  if (running) installCommands();
  requestCloudSync();
  if (layoutChanged) {
    broadcast("overlay:reload", ordered_json{{"overlay", "gacha"}});
  } else if (typographyChanged) {
    broadcast("gacha:overlay", ordered_json(migrateOverlay(next->Overlay)));
  }
  return {};
}

// ---- styles ----

std::vector<StyleSpec> Service::ListStyles() const {
  // Built-ins come first, so styleByID returns the built-in when a package reuses its id.
  std::vector<StyleSpec> out = Styles();
  for (auto& p : listPackageStyles(overlayDir_)) out.push_back(std::move(p));
  return out;
}

qelm::Status Service::RemoveOverlay(const std::string& raw) {
  auto id = sanitizeOverlayID(raw);
  if (!id) return Fail(id.error());
  // Built-in ids are refused before anything is deleted.
  if (StyleByID(*id)) return Fail("cannot remove a built-in overlay");
  if (Trim(overlayDir_).empty()) return Fail("overlay directory is not configured");
  if (auto st = platform::RemoveAll(overlayDir_ + "/" + *id); !st) return st;
  auto cfg = loadConfig();
  // The folder is already gone; an unreadable config is not reported, and no reload is broadcast.
  if (!cfg) return {};
  bool changed = false;
  for (auto& c : cfg->Collections) {
    // Style names are compared trimmed and lower-cased against the sanitised id.
    if (chat::Lower(Trim(c.Style)) != *id) continue;
    c.Style = "cards";
    c.Reveal.clear();
    c.OverlayFields.clear();
    changed = true;
  }
  qelm::Status saved;
  if (changed) saved = SaveConfig(*cfg);
  broadcast("overlay:reload", ordered_json{{"overlay", "gacha"}});
  return saved;
}

Result<StyleSpec> Service::ImportOverlay(const std::string& source) {
  auto id = importOverlay(overlayDir_, source, opts_.packageFault);
  if (!id) return Fail(id.error());
  broadcast("overlay:reload", ordered_json{{"overlay", "gacha"}});
  return readOverlayStyle(overlayDir_ + "/" + *id, *id);
}

StyleSpec Service::styleByID(std::string_view raw) const {
  std::string id = Trim(raw);
  // Rebuilds the whole list, package folder included, on every call.
  for (auto& s : ListStyles())
    if (s.ID == id) return s;
  return {};
}

ordered_json Service::OverlayPublic() {
  auto cfg = loadConfig();
  // Falls back to default overlay settings when gacha.json cannot be read.
  return OverlayPublicJSON(cfg ? cfg->Overlay : defaultOverlay());
}

std::pair<std::string, int64_t> Service::RarityInfo(std::string_view id) {
  auto cfg = loadConfig();
  if (!cfg) return {titleRarity(id), 0};
  auto [name, color, order] = rarityDisplay(cfg->Rarities, id);
  return {name, order};
}

// ---- the draw and pulls ----

uint64_t Service::uniform(uint64_t n) {
  std::lock_guard lock(rngMu_);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
}

Result<Item> Service::pickItem(const Collection& c) {
  return pickItemWith(c, [this](uint64_t n) { return uniform(n); });
}

// Empty text after clipping sends nothing. opts_.send takes over from the bus, and send errors are
// ignored.
void Service::announceChat(const std::string& text) {
  std::string t = clipChat(text);
  if (t.empty()) return;
  chat::SendRequest req{.As = "auto", .Kind = "message", .Text = t};
  auto ctx = Context::Background();
  if (opts_.send) {
    (void)opts_.send(ctx, req);
  } else if (bus_) {
    (void)bus_->Send(ctx, req);
  }
}

// The overlay text is always set, from the default template when none is configured; chat is
// announced only when enabled.
void Service::applyCollectionComplete(SpinResult& r, std::string_view user, const FileConfig& cfg,
                                      const Collection& col) {
  CommandsConfig cmds = normalizeCommands(cfg.Commands);
  std::string name = collectionDisplayName(col);
  r.CollectionComplete = true;
  r.CompleteText = renderCompleteTemplate(cmds.Complete.Overlay, user, name, kDefaultCompleteOverlay);
  if (cmds.Complete.Enabled) announceChat(renderCompleteTemplate(cmds.Complete.Chat, user, name));
}

// A job passes the stored snapshot, so the collection used is the one it was stored with. Owned
// ids are read before this pull is stored, so IsNew and the completion check reflect the state
// before it.
Result<std::optional<SpinResult>> Service::spinRedemption(std::string_view collectionRaw, std::string_view userRaw,
                                                          std::string_view nameRaw, int64_t spinIndex,
                                                          int64_t spinTotal, const storage::RedemptionJob* job,
                                                          const Collection* snapshot) {
  std::string userID = Trim(userRaw), userName = Trim(nameRaw), collectionID = Trim(collectionRaw);
  if (userID.empty()) return Fail("user id is required");
  if (collectionID.empty()) return Fail("collection is required");
  {
    std::shared_lock lock(mu_);
    if (!running_) return Fail("gacha is not running");
  }
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  Collection col;
  if (snapshot) {
    col = *snapshot;
  } else {
    auto it = std::find_if(cfg->Collections.begin(), cfg->Collections.end(),
                           [&](const Collection& c) { return c.ID == collectionID; });
    if (it == cfg->Collections.end()) return Failf("unknown collection {}", Quote(collectionID));
    col = *it;
  }
  if (userName.empty()) userName = userID;
  auto item = pickItem(col);
  if (!item) return Fail(item.error());
  if (!db_) return Fail("load owned items: database is not open");
  auto owned = db_->ListOwnedGachaItemIDs(userID, col.ID);
  if (!owned) return FailWrap("load owned items", owned.error());

  storage::GachaHistoryRow row;
  if (job) {
    auto rec = db_->InsertRedemptionSpin(*job, spinIndex, userID, userName, item->ID, item->Name, item->Rarity);
    if (!rec) return FailWrap("save history", rec.error());
    // An empty optional means this job's pull was already recorded: no result, no broadcast, no
    // error.
    if (!*rec) return std::optional<SpinResult>();
    row = **rec;
    checkpoint("recorded", job, spinIndex);
  } else {
    auto rec = db_->InsertGachaHistory(userID, userName, col.ID, item->ID, item->Name, item->Rarity);
    if (!rec) return FailWrap("save history", rec.error());
    row = *rec;
  }

  SpinResult r = enrichSpinResult(userName, userID, FormatDBTime(row.CreatedAt), spinIndex, spinTotal, *cfg, col, *item);
  r.IsNew = !owned->contains(Trim(item->ID));
  std::vector<Item> items = collectionItems(col);
  // The completion check uses the raw items; the catalog uses the copies with the card back.
  if (collectionJustCompleted(*owned, item->ID, col.Items)) applyCollectionComplete(r, userName, *cfg, col);
  StyleSpec style = styleByID(r.Style);
  if (style.Width > 0 && style.Height > 0) {
    r.Width = style.Width;
    r.Height = style.Height;
  } else {
    r.Width = kPageWidth;
    r.Height = kPageHeight;
  }
  if (style.Catalog || Trim(r.Reveal) == "reel") {
    r.Catalog = buildCatalog(items, *owned);
    // The catalog was built from ownership before the pull, so the drawn card is marked owned by
    // hand.
    for (auto& e : r.Catalog)
      if (Trim(e.ID) == Trim(item->ID)) e.Owned = true;
  }
  // Only job pulls get an animation id and a stored presentation, saved before the broadcast so a
  // page can replay it.
  if (job) {
    auto anim = db_->PresentationID(row.ID);
    if (!anim) return Fail(anim.error());
    r.AnimationID = *anim;
    checkpoint("presentation", job, spinIndex);
    if (auto st = db_->SavePresentation(row.ID, EncodeJSON(ordered_json(r))); !st) return Fail(st.error());
  }
  broadcast("gacha:result", ordered_json(r));
  flushAwardsLater();
  return std::optional<SpinResult>(std::move(r));
}

// Only viewers in the bus's chatter list can pull, so without a bus every call fails. Count 0
// becomes 1 and 100 becomes 50.
std::pair<std::optional<SpinResult>, qelm::Status> Service::Spin(std::string_view collection,
                                                                 std::string_view userRaw, int64_t count) {
  std::string userID = Trim(userRaw);
  if (userID.empty()) return {std::nullopt, Fail("user id is required")};
  std::optional<chat::Chatter> who;
  if (bus_) {
    for (auto& c : bus_->Chatters())
      if (c.ID == userID) {
        who = c;
        break;
      }
  }
  if (!who) return {std::nullopt, Fail("пользователь не в чате")};
  count = std::clamp<int64_t>(count, 1, 50);
  std::string name = Trim(who->DisplayName);
  if (name.empty()) name = Trim(who->Login);
  if (name.empty()) name = userID;
  std::optional<SpinResult> last;
  // Each pull reloads the config. The first failure ends the loop, returning the last successful
  // result with that error.
  for (int64_t i = 1; i <= count; ++i) {
    auto r = spinRedemption(collection, userID, name, i, count, nullptr, nullptr);
    if (!r) return {std::move(last), Fail(r.error())};
    if (*r) last = std::move(**r);
  }
  return {std::move(last), {}};
}

}  // namespace qelm::gacha
