#pragma once
// The data folder: every folder and file the core places, under one root.
#include <string>

#include "core/error.h"

namespace qelm::config {

inline constexpr const char* kDataFolderName = "Korvalis";

struct Paths {
  std::string Root;
  std::string ConfigDir;
  std::string DataDir;
  std::string MediaDir;
  std::string OverlayDir;
  std::string ChatOverlaysDir;
  std::string GachaOverlaysDir;
  std::string GoalOverlaysDir;
  std::string CounterAssetsDir;
  std::string FontsDir;
  std::string OverlaySizesJSON;
  std::string AppJSON;
  std::string GachaJSON;
  std::string ChatJSON;
  std::string DonateJSON;
  std::string DonateStatsJSON;
  std::string CreditsJSON;
  std::string CreditsDir;
  std::string AchievementsJSON;
  std::string AchievementsDir;
  std::string DadeJSON;
  std::string AnnounceJSON;
  std::string AnnounceState;
  std::string DadeDir;
  std::string CounterLog;
  std::string CountersJSON;
  std::string CounterValues;
  std::string TTSDir;
  std::string DBFile;

  // Creates the folders the first run needs; the features create the rest
  // when they first write there.
  Status EnsureLayout() const;
};

// The layout under root (no checks, nothing created).
Paths PathsUnder(const std::string& root);
// The layout under Korvalis in the user's configuration folder.
Result<Paths> Resolve();

}  // namespace qelm::config
