// The pictures Dade drew: a request's file, the readable name it is saved
// under, and the gallery of the current stream.
#include <fmt/format.h>

#include <filesystem>

#include "core/base64.h"
#include "core/chat/text.h"
#include "core/localtime.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "services/dade/service.h"
#include "storage/db.h"

namespace qelm::dade {

using namespace std::chrono_literals;

namespace {

// How far before the current stream's start Gallery reaches back for images.
constexpr auto kGalleryBefore = 12h;
// Prefix of every GalleryItem URL; the stored image file name is appended unchanged.
constexpr std::string_view kImagePrefix = "/overlay/dade/img/";
// A stream with no end time whose last sighting is older than this counts as ended at that
// sighting (see streamEnd).
constexpr auto kLastSeenStale = 24h;
// A folder whose probes keep failing would otherwise be probed for ever.
constexpr int kMaxCandidates = 1000;

// The text from the last dot after the last slash or backslash.
std::string extensionOfName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot before the last separator belongs to a folder, not the file. So "dir.x/file" gives "",
  // "a.tar.gz" gives ".gz", and a name with no dot gives "".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

// Gallery card of one request. It may be shown only when its status is "shown" and it did not come
// from the schedule.
GalleryItem itemOf(const storage::DadeRequestRow& r) {
  return {.ID = r.ID, .User = r.User, .Prompt = r.Prompt, .URL = std::string(kImagePrefix) + r.Image,
          .At = r.CreatedAt, .CanShow = r.Status == "shown" && r.Source != "schedule"};
}

}  // namespace

void to_json(ordered_json& j, const GalleryStream& g) {
  j = ordered_json{{"key", g.Key},
                   {"streamId", g.StreamID},
                   {"title", g.Title},
                   {"startedAt", FormatJSONTime(g.StartedAt)},
                   {"endedAt", FormatJSONTime(g.EndedAt)},
                   {"live", g.Live},
                   {"images", g.Images}};
}

// The time the stream is taken to end, and whether it is still live. An explicit end wins. With
// none, a last sighting more than 24 h old closes the stream there; otherwise it runs until now.
// Example: no EndedAt and last seen 30 h ago gives (LastSeenAt, false); last seen 2 h ago gives
// (now, true).
std::pair<Time, bool> streamEnd(const storage::StreamRow& s, Time now) {
  if (!IsZero(s.EndedAt)) return {s.EndedAt, false};
  if (!IsZero(s.LastSeenAt) && s.LastSeenAt < now - kLastSeenStale) return {s.LastSeenAt, false};
  return {now, true};
}

// Groups rows, in their given order, into one entry per stream or, for images outside every
// stream, one per local day. Groups appear in the order of their first image, and each keeps its
// images in row order.
std::vector<GalleryStream> groupByStream(const std::vector<storage::DadeRequestRow>& rows,
                                         const std::vector<storage::StreamRow>& streams, Time now) {
  std::vector<GalleryStream> out;
  std::map<std::string, size_t> index;
  for (const auto& r : rows) {
    GalleryStream g;
    for (const auto& s : streams) {
      auto [end, live] = streamEnd(s, now);
      // The first stream in list order whose span holds the image claims it. Both ends are
      // inclusive, so an image at the exact boundary of two streams goes to whichever is listed
      // first.
      if (s.StartedAt <= r.CreatedAt && r.CreatedAt <= end) {
        g = {.Key = fmt::format("s{}", s.ID), .StreamID = s.ID, .Title = s.Title, .StartedAt = s.StartedAt,
             .EndedAt = s.EndedAt, .Live = live};
        break;
      }
    }
    // No stream matched: the key is "d" plus the local date, the group starts at that day's local
    // midnight, and it has no stream ID or title.
    if (g.Key.empty()) {
      std::string date = core::LocalDate(r.CreatedAt);
      g = {.Key = "d" + date, .StartedAt = core::LocalMidnight(date)};
    }
    // index maps a key to its slot in out, so a key seen again adds to the existing group instead
    // of opening a second one.
    auto [it, fresh] = index.try_emplace(g.Key, out.size());
    if (fresh) out.push_back(std::move(g));
    out[it->second].Images.push_back(itemOf(r));
  }
  return out;
}

// The first path in folder that Exists reports free: number 1 is name itself, later numbers are
// "base (n)ext". Example: "cat.png", then "cat (2).png", then "cat (3).png". Numbering starts at
// from (at least 1) and stops before from + kMaxCandidates. A probe that errors counts as taken.
Result<std::string> freeName(const std::string& folder, const std::string& name, int from) {
  std::string ext = extensionOfName(name);
  std::string base = name.substr(0, name.size() - ext.size());
  for (int n = std::max(from, 1); n < from + kMaxCandidates; ++n) {
    std::string cand = platform::Join(folder, n == 1 ? name : fmt::format("{} ({}){}", base, n, ext));
    auto there = platform::Exists(cand);
    if (there && !*there) return cand;
  }
  return Failf("нет свободного имени для {} в {}", Quote(name), folder);
}

// Copies in 64 KiB blocks until a read returns zero bytes. If the target cannot be created, the
// function returns before the removal step, so an existing file there is never deleted. Once the
// target is made, any read, write or close error deletes it.
Status copyFile(const std::string& source, const std::string& target) {
  auto in = platform::File::OpenRead(source);
  if (!in) return Fail(in.error());
  auto out = platform::File::CreateNew(target, 0644);
  if (!out) return Fail(out.error());
  Status st;
  std::string buf(1 << 16, '\0');
  while (st) {
    auto n = in->Read(buf.data(), buf.size());
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    st = out->Write(std::string_view(buf.data(), *n));
  }
  auto closed = out->Close();
  // The close result counts only when copying went well, so the first error is the one reported.
  if (st) st = closed;
  // Half a picture under a readable name would pass for the picture.
  if (!st) (void)platform::Remove(target);
  return st;
}

void to_json(ordered_json& j, const GalleryItem& g) {
  j = ordered_json{{"id", g.ID},   {"user", g.User},          {"prompt", g.Prompt},
                   {"url", g.URL}, {"at", FormatJSONTime(g.At)}, {"canShow", g.CanShow}};
}

// Makes text fit for a file name. It is cut to n code points first, so the result can end up
// shorter than n. Control characters (C0, DEL, C1) and the characters Windows forbids in names
// become spaces. Runs of white space collapse to one space, and dots and spaces are stripped at
// both ends. Example: " a/b..  " becomes "a b".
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
  // Text made only of dots and spaces gives "", and exportName then leaves that part out.
  return b == std::string::npos ? "" : joined.substr(b, e - b + 1);
}

// Readable name: the local date, "HH-MM", the user, " — ", the prompt, then the stored image's
// extension, e.g. "… 14-05 viewer — red fox.png". A user or prompt that cleans to nothing is left
// out with its separator.
std::string exportName(const storage::DadeRequestRow& row) {
  Time at = row.CreatedAt;
  std::string date = core::LocalDate(at);
  auto sinceMidnight = std::chrono::duration_cast<std::chrono::minutes>(at - core::LocalMidnight(date)).count();
  // Minutes are the minutes since local midnight modulo 60. The added 60 and the second modulo
  // keep the value in 0..59 even when the difference is negative.
  std::string out = fmt::format("{} {:02}-{:02}", date, core::LocalHour(at), ((sinceMidnight % 60) + 60) % 60);
  if (std::string user = cleanName(row.User, 40); !user.empty()) out += " " + user;
  if (std::string prompt = cleanName(row.Prompt, 80); !prompt.empty()) out += " — " + prompt;
  return out + extensionOfName(row.Image);
}

// Checks the name with validImageName but, unlike ImageFile, does not check that the file exists.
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
  // A failed lookup, an empty name, or a name holding a slash or backslash is reported as "no
  // picture". This keeps the path inside imagesDir_.
  if (!row || row->Image.empty() || row->Image.find_first_of("/\\") != std::string::npos)
    return Fail("у этого запроса нет картинки");
  std::string path = imagesDir_ + "/" + row->Image;
  auto there = platform::Exists(path);
  if (!there || !*there) return Fail("файл картинки не найден: " + row->Image);
  // The source path and the name its copy is saved under.
  return std::make_pair(path, exportName(*row));
}

Result<std::vector<GalleryItem>> Service::Gallery() {
  std::vector<GalleryItem> out;
  // Without a database the gallery is empty rather than an error.
  if (!db_) return out;
  // Images since the start from streamFrom minus kGalleryBefore, as items in the order the query
  // returns them.
  auto rows = db_->DadeImagesSince(streamFrom().first - kGalleryBefore);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) out.push_back(itemOf(r));
  return out;
}

Result<std::vector<GalleryStream>> Service::Archive() {
  if (!db_) return std::vector<GalleryStream>{};
  // Every stored image, grouped by the streams ListStreams returns; images outside those streams
  // fall into day groups.
  auto rows = db_->DadeImages(0);
  if (!rows) return std::unexpected(rows.error());
  auto streams = db_->ListStreams(2000);
  if (!streams) return std::unexpected(streams.error());
  return groupByStream(*rows, *streams, now_());
}

std::string Service::refsDir() const {
  // Reference photos live in "dade-refs" next to the configuration file.
  return platform::Join(std::filesystem::path(configPath_).parent_path().string(), "dade-refs");
}

Result<std::string> Service::ReferenceDataURL(const std::string& name) {
  // Only the import's own names: nothing else in or outside the folder.
  if (!validPhotoName(name)) return Fail("неверное имя файла");
  auto bytes = platform::ReadFile(platform::Join(refsDir(), name));
  if (!bytes) return Fail(bytes.error());
  // The media type is chosen by the ".png" ending alone; every other valid name is sent as JPEG.
  std::string mime = name.ends_with(".png") ? "image/png" : "image/jpeg";
  return "data:" + mime + ";base64," + Base64Encode(*bytes);
}

// Copies each requested image into folder under its export name, creating the folder first. It
// stops at the first failure and returns how many were copied before it, together with that error.
// On success the count equals ids.size().
std::pair<int64_t, qelm::Status> Service::CopyImages(const std::vector<int64_t>& ids, const std::string& folder) {
  if (auto st = platform::MkdirAll(folder, 0755); !st) return {0, st};
  int64_t copied = 0;
  for (int64_t id : ids) {
    auto file = ImageFile(id);
    if (!file) return {copied, Fail(file.error())};
    // The file is created exclusively: a name taken between the probe and
    // the creation moves on to the next free one.
    qelm::Status st;
    for (int from = 1, tries = 0; tries < 8; ++tries) {
      auto target = freeName(folder, file->second, from);
      if (!target) {
        st = Fail(target.error());
        break;
      }
      st = copyFile(file->first, *target);
      auto there = platform::Exists(*target);
      // Stops on success, or on a failure that left no file at the target (copyFile removed its
      // partial copy, or existence is unknown). Only a failure with the target present, meaning
      // the name was taken, tries again from the next number. After 8 such tries the last error
      // stands.
      if (st || !there || !*there) break;
      ++from;
    }
    if (!st) return {copied, st};
    ++copied;
  }
  return {copied, {}};
}

}  // namespace qelm::dade
