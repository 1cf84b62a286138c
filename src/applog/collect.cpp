/*
 * Gathers a logs folder into one text for the streamer to share. LogFiles picks the non-empty
 * files, crash.log first and then the qelm*.log files oldest first. Collect reads them in that
 * order, puts a named banner above each and redacts it, then keeps only the end of the text when a
 * byte limit is given.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "applog/log.h"
#include "platform/platform.h"

namespace qelm::applog {

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string path;
  fs::file_time_type mod;
  int age;  // 0 for qelm.log, n for qelm.n.log: orders files of equal time
};

// The rotation number inside "qelm.<n>.log": "qelm.3.log" gives 3, while "qelm.log" or any name
// with a non-digit in the middle gives 0.
int RotationNumber(std::string_view name) {
  // qelm.<n>.log
  std::string_view mid = name.substr(4, name.size() - 8);
  if (mid.size() < 2 || mid[0] != '.') return 0;
  int n = 0;
  for (char c : mid.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Result<std::vector<std::string>> LogFiles(const std::string& logsDir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(logsDir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    // A missing folder means no logs yet, not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return Failf("read logs folder {}: {}", logsDir, ec.message());
  }
  // Sorting by name first makes the later stable sort place files of equal time and number in a
  // fixed order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  std::vector<std::string> out;
  std::vector<Item> logs;
  for (const auto& e : entries) {
    std::error_code sec;
    auto st = e.status(sec);
    if (sec || fs::is_directory(st)) continue;
    auto size = e.file_size(sec);
    // Files that cannot be examined or are empty are left out.
    if (sec || size == 0) continue;
    auto mod = e.last_write_time(sec);
    if (sec) continue;
    std::string name = e.path().filename().string();
    if (name == "crash.log") {
      out.push_back(e.path().string());
    } else if (name.size() >= 8 && name.starts_with("qelm") && name.ends_with(".log")) {
      logs.push_back({e.path().string(), mod, RotationNumber(name)});
    }
  }
  std::stable_sort(logs.begin(), logs.end(), [](const Item& a, const Item& b) {
    if (a.mod != b.mod) return a.mod < b.mod;
    // At equal times the higher number goes first, as qelm.2.log holds older lines than qelm.1.log
    // and qelm.log.
    return a.age > b.age;
  });
  for (auto& l : logs) out.push_back(std::move(l.path));
  return out;
}

Result<std::string> Collect(const std::string& logsDir, std::string_view header, std::int64_t limit) {
  auto files = LogFiles(logsDir);
  if (!files) return Fail(files.error());
  std::string joined;
  bool any = false;
  for (const auto& path : *files) {
    auto text = platform::ReadFile(path);
    // A file that cannot be read is skipped.
    if (!text) continue;
    if (any) joined.push_back('\n');
    any = true;
    joined += "===== " + fs::path(path).filename().string() + " =====\n";
    joined += Redact(*text);
  }
  std::string out(header);
  if (!any) return out + "\nЛоги пока пусты.\n";
  // With a limit of 300 and 1000 joined bytes, only the last 300 are kept, and the part up to the
  // first newline is then dropped so no cut line is left. A limit of 0 or below keeps everything.
  if (limit > 0 && static_cast<std::int64_t>(joined.size()) > limit) {
    std::string_view tail(joined);
    tail.remove_prefix(joined.size() - static_cast<size_t>(limit));
    if (size_t nl = tail.find('\n'); nl != std::string_view::npos) tail.remove_prefix(nl + 1);
    joined = "… (начало обрезано, полные логи в папке логов)\n" + std::string(tail);
  }
  return out + "\n" + joined;
}

}  // namespace qelm::applog
