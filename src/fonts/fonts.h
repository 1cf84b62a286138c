#pragma once
// Fonts for overlay pages: the families installed on the computer (scanned
// once per process) and the fonts the streamer uploads into the fonts
// folder, offered to every overlay page by one generated style sheet served
// under "/overlay/fonts/".
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "server/http.h"

namespace qelm::fonts {

// One uploaded font: the stored file name and the family overlays use.
struct Uploaded {
  std::string File;
  std::string Family;
  bool operator==(const Uploaded&) const = default;
};
void to_json(ordered_json& j, const Uploaded& u);
void to_json(json& j, const Uploaded& u);

// The answer of the font list: installed families (sorted; null in JSON
// when none was found) and uploaded fonts (sorted by family).
struct List {
  std::vector<std::string> Installed;
  std::vector<fonts::Uploaded> Uploaded;
};
void to_json(ordered_json& j, const List& l);

// Uploads larger than this are refused.
inline constexpr uint64_t kMaxUpload = 30ull << 20;
inline constexpr std::string_view kRoute = "/overlay/fonts/";
inline constexpr std::string_view kErrExtension = "нужен файл шрифта: .ttf, .otf, .woff или .woff2";
inline constexpr std::string_view kErrTooLarge = "файл шрифта больше 30 МБ";
inline constexpr std::string_view kDefaultFamily = "Мой шрифт";

class Store : public std::enable_shared_from_this<Store> {
 public:
  using DirsFn = std::function<std::vector<std::string>()>;
  // dir is the fonts folder; dirs gives the folders the scan walks.
  static std::shared_ptr<Store> New(std::string dir, DirsFn dirs, ClockFn clock = SystemClock());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts the scan of the system folders on a thread of its own.
  void Prefetch();
  // Installed families (waiting for the scan) and uploaded fonts.
  List Fonts();
  // Copies the font file into the fonts folder and records its family.
  Result<Uploaded> Import(const std::string& path);
  // Deletes an uploaded font and its family entry; a valid name that is
  // not there is no error.
  Status Delete(const std::string& file);
  // The style sheet naming every uploaded font.
  std::string CSS();
  // Serves "/overlay/fonts/": the style sheet and the stored font files.
  server::Handler Handler();
  // The next Fonts scans exactly these folders.
  void SetSystemDirs(std::vector<std::string> dirs);

 private:
  Store(std::string dir, DirsFn dirs, ClockFn clock);
  std::vector<std::string> installed();
  std::vector<std::string> installedUntil(const std::stop_token& stop);
  std::vector<Uploaded> uploaded();
  Status setFamily(const std::string& file, const std::string& family);
  std::string storedName(const std::string& slug, const std::string& ext);

  const std::string dir_;
  const ClockFn clock_;
  std::mutex mu_;  // the fields below and every write of families.json
  std::vector<std::string> installed_;
  bool scanned_ = false;
  bool scanning_ = false;
  uint64_t dirsGen_ = 0;  // bumped by SetSystemDirs, so a running scan of old folders does not count
  std::condition_variable scanDone_;
  DirsFn dirs_;
  int64_t lastStamp_ = 0;  // the stamp of the newest stored name
  std::jthread prefetch_;
};

// The system font folders of this computer.
std::vector<std::string> systemDirs();
// Letters, numbers, space, "_", "." and "-" only, single spaces, at most 60
// characters.
std::string CleanFamily(std::string_view s);
// A stored font file name: "^[a-z0-9][a-z0-9._-]{0,100}$", no "..", an
// upload extension.
bool validFile(std::string_view name);
// The family's file-name form: a-z, 0-9 and "-", at most 40 bytes, "font"
// when nothing is left.
std::string slug(std::string_view family);
// The family names in a font file (one per font of a collection); none
// when the file cannot be read as a font.
std::vector<std::string> familiesOf(const std::string& path);
// The installed families under the folders: unique without regard to case
// (the first spelling wins), sorted, without names beginning "." or "@".
std::vector<std::string> scanFamilies(const std::vector<std::string>& dirs, const std::stop_token& stop = {});
// Copies src to dst through dst + ".tmp" renamed into place.
Status copyFile(const std::string& src, const std::string& dst);

}  // namespace qelm::fonts
