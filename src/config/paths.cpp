/*
 * Builds the fixed layout of folders and files under one data root, and creates the folders a
 * first run needs. Resolve finds the root in the user's configuration folder and hands it to
 * PathsUnder, which only joins strings. EnsureLayout is the only step here that touches the disk.
 */
#include "config/paths.h"

#include "platform/datadir.h"
#include "platform/platform.h"

namespace qelm::config {

// Settings files sit in ConfigDir, overlay folders in OverlayDir, and TTSDir directly under root.
// For example, AppJSON is root joined with config and app.json, and DBFile is root joined with
// data and app.db.
Paths PathsUnder(const std::string& root) {
  using platform::Join;
  Paths p;
  p.Root = root;
  p.ConfigDir = Join(root, "config");
  p.DataDir = Join(root, "data");
  p.MediaDir = Join(root, "media");
  p.OverlayDir = Join(root, "overlays");
  p.ChatOverlaysDir = Join(p.OverlayDir, "chat");
  p.GachaOverlaysDir = Join(p.OverlayDir, "gacha");
  p.GoalOverlaysDir = Join(p.OverlayDir, "goal");
  p.CounterAssetsDir = Join(p.OverlayDir, "counters");
  p.FontsDir = Join(p.OverlayDir, "fonts");
  p.OverlaySizesJSON = Join(p.ConfigDir, "overlay-sizes.json");
  p.AppJSON = Join(p.ConfigDir, "app.json");
  p.GachaJSON = Join(p.ConfigDir, "gacha.json");
  p.ChatJSON = Join(p.ConfigDir, "chat.json");
  p.DonateJSON = Join(p.ConfigDir, "donate.json");
  p.DonateStatsJSON = Join(p.ConfigDir, "donate-stats.json");
  p.CreditsJSON = Join(p.ConfigDir, "credits.json");
  p.CreditsDir = Join(p.OverlayDir, "credits");
  p.AchievementsJSON = Join(p.ConfigDir, "achievements.json");
  p.AchievementsDir = Join(p.OverlayDir, "achievements");
  p.DadeJSON = Join(p.ConfigDir, "dade.json");
  p.AnnounceJSON = Join(p.ConfigDir, "announce.json");
  p.AnnounceState = Join(p.ConfigDir, "announce-state.json");
  p.DadeDir = Join(p.OverlayDir, "dade");
  p.CounterLog = Join(p.ConfigDir, "counter-log.json");
  p.CountersJSON = Join(p.ConfigDir, "counters.json");
  p.CounterValues = Join(p.ConfigDir, "counter-values.json");
  p.TTSDir = Join(root, "tts");
  p.DBFile = Join(p.DataDir, "app.db");
  return p;
}

Result<Paths> Resolve() {
  auto base = platform::UserConfigDir();
  // A failure to find the user's configuration folder is passed on unchanged; no other root is
  // tried.
  if (!base) return Fail(base.error());
  return PathsUnder(platform::Join(*base, kDataFolderName));
}

Status Paths::EnsureLayout() const {
  // The root is made first, through MakePrivateDir rather than MkdirAll with 0755. Any failure
  // returns at once and leaves the later folders uncreated.
  if (auto s = platform::MakePrivateDir(Root); !s) return s;
  for (const std::string* dir : {&ConfigDir, &DataDir, &MediaDir, &ChatOverlaysDir, &GachaOverlaysDir}) {
    if (auto s = platform::MkdirAll(*dir, 0755); !s) return s;
  }
  return {};
}

}  // namespace qelm::config
