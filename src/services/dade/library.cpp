// The pictures Dade drew: a request's file, the readable name it is saved
// under, and the gallery of the current stream.
#include <fmt/format.h>

#include "core/chat/text.h"
#include "core/localtime.h"
#include "platform/platform.h"
#include "services/dade/service.h"
#include "storage/db.h"

namespace qelm::dade {

using namespace std::chrono_literals;

namespace {

constexpr auto kGalleryBefore = 12h;
constexpr std::string_view kImagePrefix = "/overlay/dade/img/";

// The text from the last dot after the last slash or backslash.
std::string extensionOfName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

}  // namespace

void to_json(ordered_json& j, const GalleryItem& g) {
  j = ordered_json{{"id", g.ID},   {"user", g.User},          {"prompt", g.Prompt},
                   {"url", g.URL}, {"at", FormatJSONTime(g.At)}, {"canShow", g.CanShow}};
}

std::string cleanName(std::string_view text, size_t n) {
  std::u32string cps = chat::CodePoints(text);
  if (cps.size() > n) cps.resize(n);
  for (char32_t& ch : cps) {
    bool control = ch <= 0x1F || (ch >= 0x7F && ch <= 0x9F);
    if (control || std::u32string_view(U"<>:\"/\\|?*").find(ch) != std::u32string_view::npos) ch = U' ';
  }
  std::string joined;
  for (const std::string& piece : chat::SplitSpace(chat::ToUTF8(cps))) {
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  size_t b = joined.find_first_not_of(". "), e = joined.find_last_not_of(". ");
  return b == std::string::npos ? "" : joined.substr(b, e - b + 1);
}

std::string exportName(const storage::DadeRequestRow& row) {
  Time at = row.CreatedAt;
  std::string date = core::LocalDate(at);
  auto sinceMidnight = std::chrono::duration_cast<std::chrono::minutes>(at - core::LocalMidnight(date)).count();
  std::string out = fmt::format("{} {:02}-{:02}", date, core::LocalHour(at), ((sinceMidnight % 60) + 60) % 60);
  if (std::string user = cleanName(row.User, 40); !user.empty()) out += " " + user;
  if (std::string prompt = cleanName(row.Prompt, 80); !prompt.empty()) out += " — " + prompt;
  return out + extensionOfName(row.Image);
}

Result<std::string> Service::ImagePath(int64_t id) {
  if (!db_) return Fail("база недоступна");
  auto row = db_->DadeRequest(id);
  if (!row) return std::unexpected(row.error());
  if (!validImageName(row->Image)) return Fail("у запроса нет картинки");
  return imagesDir_ + "/" + row->Image;
}

Result<std::pair<std::string, std::string>> Service::ImageFile(int64_t id) {
  if (!db_) return Fail("база недоступна");
  auto row = db_->DadeRequest(id);
  if (!row || row->Image.empty() || row->Image.find_first_of("/\\") != std::string::npos)
    return Fail("у этого запроса нет картинки");
  std::string path = imagesDir_ + "/" + row->Image;
  auto there = platform::Exists(path);
  if (!there || !*there) return Fail("файл картинки не найден: " + row->Image);
  return std::make_pair(path, exportName(*row));
}

Result<std::vector<GalleryItem>> Service::Gallery() {
  std::vector<GalleryItem> out;
  if (!db_) return out;
  auto rows = db_->DadeImagesSince(streamFrom().first - kGalleryBefore);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows)
    out.push_back({.ID = r.ID, .User = r.User, .Prompt = r.Prompt, .URL = std::string(kImagePrefix) + r.Image,
                   .At = r.CreatedAt, .CanShow = r.Status == "shown" && r.Source != "schedule"});
  return out;
}

}  // namespace qelm::dade
