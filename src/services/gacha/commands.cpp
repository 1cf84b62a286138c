// The card game's chat commands: an overview, the viewer's collections and
// dust, and dusting and crafting a card by name.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "applog/log.h"
#include "core/chat/rules.h"
#include "core/chat/text.h"
#include "services/gacha/commands.h"
#include "services/gacha/service.h"

namespace qelm::gacha {

using chat::Trim;

namespace {

// Errors whose text is meant for the viewer as it stands.
constexpr std::string_view kViewerText = "gacha.viewer";

// Tags the text with kViewerText so chatFailureReply sends it to chat word for word. It is
// returned as std::unexpected, so a Result-returning function can return it directly.
std::unexpected<Error> viewerFail(std::string text) {
  return std::unexpected(Error(std::string(kViewerText), std::move(text)));
}

// viewerID fails with this text when the message's user id is blank after trimming, and chat shows
// it as it stands.
constexpr std::string_view kNoViewer = "не удалось определить зрителя";
// What chat sees of a failure whose details are the streamer's business.
constexpr std::string_view kUnavailable = "гача сейчас недоступна, попробуйте позже";

// ID is both the kind that gachaCommandReply dispatches on and the key of the per-kind cooldown.
// CraftingOnly commands are skipped while crafting is off.
struct CommandKind {
  std::string ID;
  CommandSpec Spec;
  bool CraftingOnly = false;
};

// Normalizes first, so a spec missing from the file arrives enabled with its default trigger and
// cooldown. The completion announcement is not listed because no trigger runs it.
std::vector<CommandKind> commandsToInstall(const FileConfig& cfg) {
  CommandsConfig c = normalizeCommands(cfg.Commands);
  return {{"info", c.Info, false},
          {"stats", c.Stats, false},
          {"dustBalance", c.DustBalance, true},
          {"dust", c.Dust, true},
          {"craft", c.Craft, true}};
}

// An empty normalized name yields an empty string rather than a bare "!".
std::string commandWord(const CommandSpec& s) {
  std::string name = chat::NormalizeCommandName(s.Trigger);
  return name.empty() ? std::string() : "!" + name;
}

// Unreserved characters stay, everything else is percent-encoded.
std::string pathSegmentEscape(std::string_view s) {
  // Works byte by byte over UTF-8, so each Cyrillic letter of a login becomes two %XX escapes. The
  // cast to unsigned char keeps std::isalnum's argument non-negative. Example: "a b" becomes
  // "a%20b".
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> viewerID(const chat::Incoming& msg) {
  std::string id = Trim(msg.UserID);
  if (id.empty()) return viewerFail(std::string(kNoViewer));
  return id;
}

// Falls back to the login when the user field is blank; the result may still be empty.
std::string viewerName(const chat::Incoming& msg) {
  std::string name = Trim(msg.User);
  return name.empty() ? Trim(msg.Login) : name;
}

}  // namespace

// ---- pure helpers ----

std::string compactRarityCounts(const std::map<std::string, int64_t>& counts, const FileConfig& cfg) {
  // An empty map gives an empty string, so formatStatsReply adds no parentheses. Configured
  // rarities come first in their settings order, named by Name or else ID; leftover keys follow in
  // map order. Counts of zero or less are dropped in both loops.
  if (counts.empty()) return {};
  std::vector<std::string> parts;
  std::set<std::string> known;
  for (const auto& r : cfg.Rarities) {
    known.insert(r.ID);
    auto it = counts.find(r.ID);
    if (it == counts.end() || it->second <= 0) continue;
    parts.push_back(fmt::format("{} {}", r.Name.empty() ? r.ID : r.Name, it->second));
  }
  // Rarities no longer in the settings, by key, so replies stay stable.
  for (const auto& [key, n] : counts)
    if (!known.contains(key) && n > 0) parts.push_back(fmt::format("{} {}", key, n));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The key is trimmed and lowercased. An id matches when lowercased, a name when trimmed and
// lowercased, and the first collection in list order wins. Failures are plain errors, so
// chatFailureReply decides what chat sees.
Result<Collection> findCollectionByNameOrID(const std::vector<Collection>& cols, std::string_view text) {
  std::string key = chat::TrimLower(text);
  if (key.empty()) return Fail("collection is required");
  for (const auto& c : cols)
    if (chat::Lower(c.ID) == key || chat::TrimLower(c.Name) == key) return c;
  return Failf("unknown collection {}", Quote(key));
}

Result<Item> findItemByNameOrID(std::string_view text, const Collection& col) {
  std::string key = chat::TrimLower(text);
  if (key.empty()) return Fail("item is required");
  for (const auto& it : col.Items)
    if (chat::Lower(it.ID) == key || chat::TrimLower(it.Name) == key) return it;
  return Failf("unknown item {}", Quote(key));
}

// First tries "collection card", splitting at the first space only, and accepts it only when both
// halves resolve. Otherwise the whole text is a card name searched in every collection, which is
// how names with spaces work. Example: "другая кружка ЧАЯ" gives collection other, card tea2.
// "Кружка чая" fails the split, then matches in two collections.
Result<ItemTarget> resolveItemTarget(const std::vector<Collection>& cols, std::string_view args) {
  std::string text = Trim(args);
  if (text.empty()) return viewerFail("укажите предмет");
  if (auto sp = text.find(' '); sp != std::string::npos) {
    std::string first = text.substr(0, sp), rest = Trim(text.substr(sp + 1));
    if (!rest.empty()) {
      if (auto col = findCollectionByNameOrID(cols, first)) {
        if (auto item = findItemByNameOrID(rest, *col)) return ItemTarget{*col, *item};
      }
    }
  }
  // Any split failure lands here, including a known collection with an unknown card, so "другая
  // нет" ends as not found.
  std::vector<ItemTarget> matches;
  for (const auto& c : cols)
    if (auto item = findItemByNameOrID(text, c)) matches.push_back({c, *item});
  if (matches.empty()) return viewerFail("предмет не найден");
  if (matches.size() > 1) return viewerFail("уточните коллекцию: !распылить коллекция предмет");
  return matches.front();
}

// Matches substrings, so prefixes such as "gateway /v1/gacha/dust: " don't stop a match. Mapped
// failures come back tagged as viewer text; anything else returns unchanged.
Error chatMutationError(const Error& err) {
  const std::string& t = err.Message();
  if (t.find("only duplicates") != std::string::npos) return Error(std::string(kViewerText), "распылить можно только дубликаты");
  if (t.find("not enough dust") != std::string::npos) return Error(std::string(kViewerText), "не хватает пыли");
  if (t.find("crafting is disabled") != std::string::npos)
    return Error(std::string(kViewerText), "распыление и сбор выключены");
  return err;
}

// ---- the service's side ----

std::string Service::chatFailureReply(const Error& err) {
  // Viewer-tagged errors go out as they are, and so do messages starting with a listed rule text.
  // Everything else is logged, recorded via setError and replaced in chat by kUnavailable, which
  // keeps details such as the settings path out of chat.
  if (err.Is(kViewerText)) return err.Message();
  // The exchange's own rule texts name nothing but the streamer's cards.
  const std::string& t = err.Message();
  for (std::string_view rule : {"item is not owned", "unknown item ", "unknown collection ", "dust value for rarity ",
                                "craft cost for rarity ", "item is required"})
    if (t.starts_with(rule)) return t;
  applog::Warn("gacha chat command failed", {{"error", t}});
  setError(t);
  return std::string(kUnavailable);
}

// One stamp per command kind, shared by every viewer. The stamp moves only on an allowed call, so
// lines during the cooldown don't extend it. Example with 15 s: allowed at 0, refused at 10,
// allowed at 15. Nothing here clears commandCooldowns_, so stamps outlive a stop and start.
bool Service::commandCooldownOK(const std::string& kind, int64_t cooldownSec) {
  auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  auto it = commandCooldowns_.find(kind);
  if (it != commandCooldowns_.end() && now - it->second < std::chrono::seconds(cooldownSec)) return false;
  commandCooldowns_[kind] = now;
  return true;
}

void Service::clearCommands() {
  // Taking the handles out under the lock leaves commandHandles_ empty before any of them is
  // destroyed.
  std::vector<core::Subscription> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(commandHandles_);
  }
  taken.clear();  // unregisters, outside the lock
}

// Clears the old registrations first, so a settings save can call this again to replace them. The
// settings read now decide which commands exist, while each handler reloads the settings for every
// line.
void Service::installCommands() {
  clearCommands();
  if (!bus_) return;
  FileConfig cfg = configOrCurrent();
  std::vector<core::Subscription> handles;
  // Handlers hold only a weak pointer, so registrations don't keep the service alive; once the
  // service is gone, a handler returns without replying.
  std::weak_ptr<Service> weak = weak_from_this();
  for (const auto& k : commandsToInstall(cfg)) {
    // Skipped commands are not registered at all, so their words get no reply rather than a
    // refusal.
    if (!k.Spec.Enabled || (k.CraftingOnly && !cfg.Crafting.Enabled)) continue;
    std::string name = chat::NormalizeCommandName(k.Spec.Trigger);
    if (name.empty()) continue;
    handles.push_back(bus_->RegisterCommand(
        name, [weak, kind = k.ID, cooldown = k.Spec.CooldownSec](chat::Incoming msg, std::string args) {
          auto self = weak.lock();
          if (!self) return;
          // A zero cooldown skips the check and writes no stamp. A line refused by the cooldown
          // gets no reply.
          if (cooldown > 0 && !self->commandCooldownOK(kind, cooldown)) return;
          auto reply = self->gachaCommandReply(kind, args, msg);
          self->replyChat(msg, reply ? *reply : self->chatFailureReply(reply.error()));
        }));
  }
  std::unique_lock lock(mu_);
  commandHandles_ = std::move(handles);
}

// Reads the settings anew for every line, so a missing or broken file fails here.
Result<std::string> Service::gachaCommandReply(const std::string& kind, std::string_view args,
                                               const chat::Incoming& msg) {
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  if (kind == "info") return formatInfoReply(*cfg);
  if (kind == "stats") return formatStatsReply(msg, *cfg);
  if (kind == "dustBalance") return formatDustReply(msg, *cfg);
  if (kind == "dust") return mutateFromChat(args, true, msg, *cfg);
  if (kind == "craft") return mutateFromChat(args, false, msg, *cfg);
  return Fail("unknown command");
}

// Each collection is named by its trimmed name or else its id, and one with neither is skipped.
// Crafting commands are advertised only while crafting is on, and the catalog link only when one
// exists. Example with crafting off and no gateway: "Гача: Пример. Крутите наградами канала.
// !коллекция — ваша статистика."
std::string Service::formatInfoReply(const FileConfig& cfg) {
  CommandsConfig cmds = normalizeCommands(cfg.Commands);
  std::vector<std::string> names;
  for (const auto& c : cfg.Collections) {
    std::string n = Trim(c.Name);
    if (n.empty()) n = c.ID;
    if (!n.empty()) names.push_back(n);
  }
  std::string out = names.empty() ? "Гача пока без коллекций."
                                  : fmt::format("Гача: {}. Крутите наградами канала.", fmt::join(names, ", "));
  if (cmds.Stats.Enabled) out += fmt::format(" {} — ваша статистика.", commandWord(cmds.Stats));
  if (cfg.Crafting.Enabled) {
    if (cmds.DustBalance.Enabled) out += fmt::format(" {} — пыль.", commandWord(cmds.DustBalance));
    if (cmds.Dust.Enabled) out += fmt::format(" {} [коллекция] предмет — распылить дубликат.", commandWord(cmds.Dust));
    if (cmds.Craft.Enabled) out += fmt::format(" {} [коллекция] предмет — собрать.", commandWord(cmds.Craft));
  }
  if (std::string link = viewerCatalogURL(); !link.empty()) out += " Каталог: " + link;
  return clipChat(out);
}

Result<std::string> Service::formatStatsReply(const chat::Incoming& msg, const FileConfig& cfg) {
  auto id = viewerID(msg);
  if (!id) return Fail(id.error());
  std::string name = viewerName(msg);
  std::vector<std::string> segments;
  for (const auto& c : cfg.Collections) {
    auto view = GetUserCollection(*id, c.ID);
    // A collection whose view fails is left out rather than failing the reply.
    if (!view) continue;
    std::string title = Trim(c.Name);
    if (title.empty()) title = c.ID;
    // owned counts distinct cards that have copies, while byRarity sums copies. Example: two
    // copies of one common card give "1/12" and "(Обычная 2)".
    int64_t owned = 0;
    std::map<std::string, int64_t> byRarity;
    for (const auto& it : view->Items) {
      if (it.Qty <= 0) continue;
      ++owned;
      byRarity[it.Rarity] += it.Qty;
    }
    std::string seg = fmt::format("{} {}/{}", title, owned, view->Items.size());
    if (cfg.Crafting.Enabled) seg += fmt::format(", пыль {}", view->Dust);
    if (std::string counts = compactRarityCounts(byRarity, cfg); !counts.empty()) seg += " (" + counts + ")";
    segments.push_back(std::move(seg));
  }
  if (segments.empty()) return clipChat(name + ": коллекций нет.");
  return clipChat(fmt::format("{}: {}.", name, fmt::join(segments, "; ")));
}

Result<std::string> Service::formatDustReply(const chat::Incoming& msg, const FileConfig& cfg) {
  if (!cfg.Crafting.Enabled) return viewerFail("распыление выключено");
  auto id = viewerID(msg);
  if (!id) return Fail(id.error());
  std::vector<std::string> entries;
  for (const auto& c : cfg.Collections) {
    auto view = GetUserCollection(*id, c.ID);
    // A failing collection is skipped; with none left, the reply is a fixed zero balance.
    if (!view) continue;
    std::string title = Trim(c.Name);
    if (title.empty()) title = c.ID;
    entries.push_back(fmt::format("{} — {}", title, view->Dust));
  }
  if (entries.empty()) return std::string("Пыль: 0.");
  return clipChat(fmt::format("Пыль: {}.", fmt::join(entries, "; ")));
}

// dust selects dusting over crafting. The amount shown comes from the current settings, or 0 when
// the rarity has no price, while the balance comes from the view mutateCollection returns.
// Example: crafting a 20-dust card at 45 dust answers "−20 пыли, баланс 25".
Result<std::string> Service::mutateFromChat(std::string_view args, bool dust, const chat::Incoming& msg,
                                            const FileConfig& cfg) {
  if (!cfg.Crafting.Enabled) return viewerFail("распыление и сбор выключены");
  auto id = viewerID(msg);
  if (!id) return Fail(id.error());
  auto target = resolveItemTarget(cfg.Collections, args);
  if (!target) return Fail(target.error());
  auto view = mutateCollection(*id, target->Col.ID, target->Card.ID, dust);
  if (!view) return std::unexpected(chatMutationError(view.error()));
  int64_t balance = view->Dust;
  if (dust) {
    int64_t value = dustValue(cfg.Crafting, target->Card.Rarity).value_or(0);
    return clipChat(fmt::format("Распылено {}. +{} пыли, баланс {}.", target->Card.Name, value, balance));
  }
  int64_t cost = craftCost(cfg.Crafting, target->Card.Rarity).value_or(0);
  return clipChat(fmt::format("Собрано {}. \u2212{} пыли, баланс {}.", target->Card.Name, cost, balance));
}

std::string Service::viewerCatalogURL() const {
  GatewayFn gw;
  std::function<std::string()> channel;
  {
    std::shared_lock lock(mu_);
    gw = gatewayURL_;
    channel = channelLogin_;
  }
  if (!gw || !channel) return {};
  auto [url, token] = gw();
  std::string base = Trim(url);
  if (base.empty() || Trim(token).empty()) return {};
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string login = chat::ChannelLogin(channel());
  if (base.empty() || login.empty()) return {};
  return base + "/c/" + pathSegmentEscape(login);
}

// The options' send hook takes priority over the bus. Clipping runs before the emptiness check, so
// a whitespace-only reply sends nothing. A send failure is only stored in lastError_.
void Service::replyChat(const chat::Incoming& msg, const std::string& text) {
  if (!bus_ && !opts_.send) return;
  std::string t = clipChat(text);
  if (t.empty()) return;
  chat::SendRequest req{.As = "auto", .Kind = "message", .Text = t, .ReplyToID = msg.ID, .ReplyToUser = msg.User};
  auto ctx = Context::Background();
  auto st = opts_.send ? opts_.send(ctx, req) : bus_->Send(ctx, req);
  if (!st) {
    std::unique_lock lock(mu_);
    lastError_ = st.error().Message();
  }
}

// Commands are normalized first, so settings without a completion section still announce with the
// default chat text.
void Service::announceCollectionComplete(std::string_view user, std::string_view collection, const FileConfig& cfg) {
  CommandsConfig cmds = normalizeCommands(cfg.Commands);
  if (cmds.Complete.Enabled) announceChat(renderCompleteTemplate(cmds.Complete.Chat, user, collection));
}

}  // namespace qelm::gacha
