// The donation goal of the "donations" plugin: its state for the window,
// its progress for the goal pages, the collected sum, the reactions of the
// goal pages to a settings change, and the designs with their looks.
#include <cmath>
#include <filesystem>

#include "applog/log.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "donations/format.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/tempdir.h"
#include "services/donate/service.h"

namespace qelm::donate {

namespace fs = std::filesystem;

namespace {

// Builds a snapshot that carries only a message type; every other field keeps its default, so the
// idle state goes out with an empty title, zeros and active false.
goalcore::ProgressSnapshot controlMessage(std::string_view type) {
  goalcore::ProgressSnapshot s;
  s.Type = std::string(type);
  return s;
}

// Returns the saved look of design id, or an empty object when none is saved or the saved value is
// not an object, so callers can compare and merge without further checks.
ordered_json storedLook(const FileConfig& c, const std::string& id) {
  auto it = c.Goal.Looks.find(id);
  return it != c.Goal.Looks.end() && it->is_object() ? *it : ordered_json::object();
}

// The fields the look editor offers for a look, adjusted by the design.
std::vector<goalfields::Field> shownFields(const Design& d, const ordered_json& look) {
  std::vector<goalfields::Field> out;
  for (auto& f : goalfields::Visible(look)) {
    // goalTitle and cur are never offered here, so SetGoalLookField, which looks keys up in this
    // list, refuses them as unknown settings. Each remaining field takes the design's spec for its
    // name when one exists.
    if (f.Name == "goalTitle" || f.Name == "cur") continue;
    if (auto it = d.Specs.find(f.Name); it != d.Specs.end()) goalfields::Adjust(f, it->second);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Serialises the window's goal state with a fixed key order; current and target pass through
// Number before they are stored.
void to_json(ordered_json& j, const GoalState& g) {
  j = ordered_json{{"source", g.Source},       {"title", g.Title},     {"current", Number(g.Current)},
                   {"target", Number(g.Target)}, {"currency", g.Currency}, {"active", g.Active},
                   {"connected", g.Connected}, {"provider", g.Provider}, {"error", g.Error}};
}

// The look sent to the editor; groups comes from goalfields::Groups and is the same for every
// design and look.
void to_json(ordered_json& j, const GoalLook& l) {
  j = ordered_json{{"design", l.Info}, {"fields", l.Fields}, {"groups", goalfields::Groups()}, {"values", l.Values}};
}

// Builds the effective look: the design defaults, overlaid by stored values whose keys exist in
// the defaults. A stored key the defaults lack is dropped, and for a key whose spec lists options,
// a value outside the list keeps the default. With defaults {runnerPos: "center"} and options
// center/top/bottom, a stored "left" leaves "center". DevKeys are erased last, so they never reach
// the result even when the defaults hold them.
ordered_json MergedLook(const Design& d, const ordered_json& stored) {
  // A design without an object of defaults starts from an empty object, which makes every stored
  // key fail the contains check below.
  ordered_json out = d.Defaults.is_object() ? d.Defaults : ordered_json::object();
  if (stored.is_object()) {
    for (const auto& [k, v] : stored.items()) {
      if (!out.contains(k)) continue;
      if (auto it = d.Specs.find(k); it != d.Specs.end() && !it->second.Options.empty()) {
        const auto& opts = it->second.Options;
        if (std::find(opts.begin(), opts.end(), goalfields::Plain(v)) == opts.end()) continue;
      }
      out[k] = v;
    }
  }
  for (const auto& k : d.DevKeys) out.erase(k);
  return out;
}

// Falls back from the configured design to the built-in bar-h, and if even bar-h is not found, to
// a design holding only that id and name, so a caller always gets a design.
Design Service::activeDesign(const FileConfig& c) {
  if (auto d = designs_.byID(c.Goal.Design)) return *d;
  if (auto d = designs_.byID("bar-h")) return *d;
  return Design{.ID = "bar-h", .Name = "bar-h"};
}

std::vector<Design> Service::Designs() { return designs_.list(); }

// widget_ and running_ are copied under mu_ first, and the state is built from the copies without
// the lock. An unreadable config gives a default FileConfig rather than an error.
GoalState Service::GetGoalState() {
  auto loaded = config();
  FileConfig c = loaded ? *loaded : FileConfig{};
  WidgetState w;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    w = widget_;
    running = running_;
  }
  GoalState g;
  g.Source = c.Goal.Source;
  g.Title = c.Goal.Title;
  g.Currency = c.Goal.Currency;
  if (c.Goal.Source == "widget") {
    g.Provider = w.provider;
    g.Connected = w.connected;
    g.Error = w.err;
    // The error order is fixed: a stopped plugin wins over a missing widget link, which wins over
    // the widget's own error copied above.
    if (!running) g.Error = "Плагин выключен: включите его, чтобы получать сумму цели.";
    else if (c.Goal.WidgetURL.empty()) g.Error = "Вставьте ссылку виджета цели.";
    // Only with a snapshot do widget numbers replace the zeros; a configured title or currency
    // still takes precedence over the widget's.
    if (w.has) {
      if (g.Title.empty()) g.Title = w.progress.Title;
      g.Current = w.progress.Current;
      g.Target = w.progress.Target;
      g.Active = w.progress.Active;
      if (g.Currency.empty()) g.Currency = w.progress.Currency;
    }
  } else {
    // The local goal is active only with a positive target, so a target of 0 gives active false;
    // it counts as connected exactly while the plugin runs.
    g.Current = c.Goal.Collected;
    g.Target = c.Goal.Target;
    g.Active = c.Goal.Target > 0;
    g.Connected = running;
    if (!running) g.Error = "Плагин выключен: новые донаты не добавляются к сумме.";
  }
  return g;
}

// Returns nothing when the config cannot be read, so publishGoal then skips the hub. With the
// widget source, a missing snapshot becomes the idle control message, and a present one is copied
// under mu_ and retyped as a progress update.
std::optional<goalcore::ProgressSnapshot> Service::progress() {
  auto c = config();
  if (!c) return std::nullopt;
  if (c->Goal.Source == "widget") {
    std::lock_guard lock(mu_);
    if (!widget_.has) return controlMessage(goalcore::kIdleState);
    goalcore::ProgressSnapshot s = widget_.progress;
    s.Type = std::string(goalcore::kProgressUpdate);
    return s;
  }
  // The local snapshot is rebuilt from the config on each call; unit and source are fixed strings.
  // With collected 12.35 and target 10000 it encodes as the cached message the tests compare.
  goalcore::ProgressSnapshot s;
  s.Type = std::string(goalcore::kProgressUpdate);
  s.Title = c->Goal.Title;
  s.Current = c->Goal.Collected;
  s.Target = c->Goal.Target;
  s.Unit = "currency";
  s.Currency = c->Goal.Currency;
  s.Active = c->Goal.Target > 0;
  s.Source = "donation";
  return s;
}

// Publishing also caches the progress for pages that connect later; the window state is broadcast
// as donate:goal even when there is no progress to publish.
void Service::publishGoal() {
  if (auto p = progress()) goals_.publish(ordered_json(*p));
  broadcast("donate:goal", json(ordered_json(GetGoalState())));
}

// Compares the old and new config. A design change tells every page not showing the new design to
// reload; a change of the new design's stored look, the title or the currency sends configUpdate
// to all pages, while stored looks of other designs are not compared. The goal source is reapplied
// only while running, and the progress is always republished last.
void Service::goalReactions(bool running, const FileConfig& old, const FileConfig& next) {
  const std::string& design = next.Goal.Design;
  if (old.Goal.Design != design)
    goals_.notify(ordered_json(controlMessage(goalcore::kReload)), [design](const std::string& d) { return d != design; });
  if (storedLook(old, design) != storedLook(next, design) || old.Goal.Title != next.Goal.Title ||
      old.Goal.Currency != next.Goal.Currency)
    goals_.notify(ordered_json(controlMessage(goalcore::kConfigUpdate)), {});
  if (running && (old.Goal.Source != next.Goal.Source || old.Goal.WidgetURL != next.Goal.WidgetURL))
    applyGoalSource(next.Goal);
  publishGoal();
}

// Rejects NaN, infinities and negatives before touching the config; the stored value is rounded to
// kopecks, so 12.345 is saved as 12.35.
qelm::Status Service::SetGoalCollected(double amount) {
  if (!std::isfinite(amount) || amount < 0) return Fail("сумма не может быть отрицательной");
  return update([amount](FileConfig& c) -> qelm::Status {
    c.Goal.Collected = donations::RoundKopecks(amount);
    return {};
  });
}

// ---- designs ----

Result<Design> Service::ImportDesign(const std::string& rawPath) {
  // The source is first copied or unpacked into a temporary folder, where its root is located and
  // the manifest, id, page and design are checked; the designs folder is touched only after all of
  // that passes.
  if (designs_.Dir().empty()) return Fail("папка оформлений не настроена");
  // Surrounding spaces are trimmed, so a pasted path with trailing blanks still resolves.
  std::string path(TrimSpace(rawPath));
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return Failf("{}: {}", path, ec ? ec.message() : "no such file or directory");
  auto work = platform::TempDir::Make("qelm-goal-design-");
  if (!work) return Fail("не удалось создать временную папку");
  const std::string& tmpl = work->Path();
  fs::path p(path);
  // Directories are copied and files with a .zip extension in any letter case are unpacked; any
  // other file is refused.
  if (fs::is_directory(st)) {
    if (auto c = copyDesignTree(path, tmpl); !c) return Fail(c.error());
  } else if (AsciiLower(p.extension().string()) == ".zip") {
    if (auto c = unzipDesign(path, tmpl); !c) return Fail(c.error());
  } else {
    return Fail("выберите .zip или папку с оформлением");
  }
  auto root = locateDesignRoot(tmpl);
  if (!root) return Fail(root.error());
  auto manifestText = platform::ReadFile((fs::path(*root) / "goal.manifest.json").string());
  if (!manifestText) return Fail(manifestText.error());
  auto manifest = ParseJSON(*manifestText);
  if (!manifest) return FailWrap("goal.manifest.json повреждён", manifest.error());
  // The id comes from the manifest's id field, or when that is blank from the source name without
  // extension, so Sakura.zip with an empty manifest gives "Sakura", which designID turns into
  // "sakura".
  std::string rawID = std::string(TrimSpace(JSONReader(*manifest).Str("id")));
  if (rawID.empty()) rawID = p.filename().replace_extension().string();
  auto id = designID(rawID);
  if (!id) return Fail(id.error());
  // Built-in ids are checked after designID has normalised the id, so "Bar-H" in a manifest also
  // collides with bar-h.
  if (IsBuiltinID(*id))
    return Failf("id {} занят встроенным оформлением: поменяйте id в goal.manifest.json", Quote(*id));
  auto page = platform::ReadFile((fs::path(*root) / "index.html").string());
  if (!page) return Fail(page.error());
  if (auto c = checkDesignPage(*page); !c) return Fail(c.error());
  // The design is read from the temporary copy only to validate it; the result is discarded.
  if (auto d = readDesign(server::FolderRoot(*root), *id, false); !d) return Fail(d.error());

  // The new copy is made beside the old one and swapped in by renames, so a
  // failed copy leaves the earlier import served as it was.
  if (auto m = platform::MkdirAll(designs_.Dir(), 0755); !m) return Fail(m.error());
  // staging and retired get random suffixes and names starting with a dot; staging is removed when
  // a step fails and retired once the swap succeeds.
  fs::path target = fs::path(designs_.Dir()) / *id;
  fs::path staging = fs::path(designs_.Dir()) / (".staging-" + *id + "-" + platform::RandomSuffix(8));
  fs::path retired = fs::path(designs_.Dir()) / (".old-" + *id + "-" + platform::RandomSuffix(8));
  // The copy into staging goes through opts_.designCopyFault, which the tests use to make the copy
  // of index.html fail.
  if (auto c = copyDesignTree(*root, staging.string(), opts_.designCopyFault); !c) {
    (void)platform::RemoveAll(staging.string());
    return Fail(c.error());
  }
  bool hadOld = fs::exists(target, ec);
  if (hadOld) {
    // The old folder is moved aside before staging takes its name; if this move fails, staging is
    // dropped and the old design stays in place.
    fs::rename(target, retired, ec);
    if (ec) {
      (void)platform::RemoveAll(staging.string());
      return Failf("{}: {}", target.string(), ec.message());
    }
  }
  // If staging cannot take the target name, the old folder is moved back to it.
  fs::rename(staging, target, ec);
  if (ec) {
    if (hadOld) fs::rename(retired, target, ec);
    (void)platform::RemoveAll(staging.string());
    return Failf("{}: {}", target.string(), ec.message());
  }
  if (hadOld) (void)platform::RemoveAll(retired.string());
  // The design list is invalidated before notifying, so pages showing the imported id reload onto
  // the new copy and the read-back below sees it.
  designs_.invalidate();
  std::string imported = *id;
  goals_.notify(ordered_json(controlMessage(goalcore::kReload)),
                [imported](const std::string& d) { return d == imported; });
  auto d = designs_.byID(*id);
  if (!d) return Failf("оформление {} не прочиталось после импорта", Quote(*id));
  return *d;
}

// designID normalises the id first, so "SAKURA_1" removes sakura_1. Built-in and unknown ids are
// refused before any file is deleted.
qelm::Status Service::RemoveDesign(const std::string& rawID) {
  auto id = designID(rawID);
  if (!id) return Fail(id.error());
  if (IsBuiltinID(*id)) return Fail("встроенное оформление удалить нельзя");
  if (!designs_.byID(*id)) return Failf("оформление {} не найдено", Quote(*id));
  if (auto r = platform::RemoveAll((fs::path(designs_.Dir()) / *id).string()); !r) return r;
  designs_.invalidate();
  std::string removed = *id;
  // After the folder is gone, the config drops the design's stored look and, if it was the active
  // design, falls back to bar-h.
  return update([removed](FileConfig& c) -> qelm::Status {
    c.Goal.Looks.erase(removed);
    if (c.Goal.Design == removed) c.Goal.Design = "bar-h";
    return {};
  });
}

// ---- looks ----

Result<GoalLook> Service::GoalFields(const std::string& designID) {
  // Values is the merged look and Fields is derived from those values, so both describe the same
  // look.
  auto d = designs_.byID(designID);
  if (!d) return Failf("оформление {} не найдено", Quote(designID));
  auto c = config();
  if (!c) return Fail(c.error());
  GoalLook out;
  out.Info = *d;
  out.Values = MergedLook(*d, storedLook(*c, d->ID));
  out.Fields = shownFields(*d, out.Values);
  return out;
}

// The field list is built from the design defaults alone, so whether a key can be set never
// depends on what is already stored. Parse turns the text into the value to store, or an error,
// before the config is touched.
qelm::Status Service::SetGoalLookField(const std::string& designID, const std::string& key, const std::string& text) {
  auto d = designs_.byID(designID);
  if (!d) return Failf("оформление {} не найдено", Quote(designID));
  std::optional<goalfields::Field> field;
  for (auto& f : shownFields(*d, MergedLook(*d, ordered_json::object())))
    if (f.Name == key) field = f;
  if (!field) return Failf("у оформления нет настройки {}", Quote(key));
  auto value = field->Parse(text);
  if (!value) return Fail(value.error());
  std::string id = d->ID;
  return update([&](FileConfig& c) -> qelm::Status {
    // A missing look, or a stored look that is not an object, is replaced by an empty object
    // before the key is set; the design's own ID is used as the key, not the id passed in.
    if (!c.Goal.Looks.contains(id) || !c.Goal.Looks[id].is_object()) c.Goal.Looks[id] = ordered_json::object();
    c.Goal.Looks[id][key] = *value;
    return {};
  });
}

// Erases the whole stored look, so GoalFields falls back to the defaults; the id is not checked
// against the known designs.
qelm::Status Service::ResetGoalLook(const std::string& designID) {
  return update([&](FileConfig& c) -> qelm::Status {
    c.Goal.Looks.erase(designID);
    return {};
  });
}

}  // namespace qelm::donate
