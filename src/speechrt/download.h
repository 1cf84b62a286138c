#pragma once
// Downloads and archives of the speech runtime: one pinned file fetched over
// HTTP with a cap, progress and its SHA-256 checked in the same pass; an
// archive installed into a folder through a temporary folder beside it, so
// a failed install never leaves a half-written target; and zip, wheel,
// tar.gz and tar.bz2 archives walked while refusing entries that would land
// outside the destination.
//
//   speechrt::Fetcher f{.Max = 1 << 30, .Progress = [&](int64_t n) { done += n; }};
//   auto st = f.Into(ctx, download, speechDir, speechDir + "/engine", speechrt::ExtractAll);
//
// Everything runs on the caller's thread; Progress is called there too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/http.h"

namespace qelm::speechrt {

// The default cap of a download and of each unpacked file: 200 MiB.
inline constexpr int64_t kDefaultMax = 200LL * 1024 * 1024;

// The text of a download whose digest differs from its pin.
inline constexpr std::string_view kChecksumMismatch = "файл повреждён или подменён (не совпала контрольная сумма)";

// One file to fetch.
struct Download {
  std::string URL;
  std::string SHA256;  // 64 lower-case hex digits; empty: not pinned
  int64_t Size = 0;    // what to report as still to download; never enforced
};

// Reads up to n bytes into buf; 0 at the end.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;
// One archive entry: its cleaned name, its mode (a link carries S_IFLNK and
// its content is the link's target text) and its content.
using Visitor = std::function<Status(const std::string& name, unsigned mode, const Reader& content)>;
// Unpacks the archive file into dest, a folder that does not exist yet.
using Extractor =
    std::function<Status(const std::string& archive, const std::string& name, const std::string& dest, int64_t limit)>;

struct Fetcher {
  // The HTTP client; empty: the process's default client.
  std::optional<net::HTTPClient> Client;
  // The whole download must end within this (the engine's own time-out).
  std::chrono::milliseconds Timeout{std::chrono::hours(2)};
  // Byte cap of the download (and of each unpacked file in Into); 0 or
  // less: 200 MiB.
  int64_t Max = 0;
  // Called with each chunk's size as it is written.
  std::function<void(int64_t)> Progress;

  int64_t Cap() const { return Max > 0 ? Max : kDefaultMax; }

  // Downloads the address into the file (created or truncated). Fails with
  // "ответ %d" for a status other than 200, "файл больше %d МБ" over the cap
  // and the checksum text for a pinned digest that differs; the file is left
  // where it is on failure.
  Status Get(const Context& ctx, const Download& d, const std::string& path) const;

  // Downloads into a fresh ".download-*" folder (0700) in parent, unpacks
  // with the extractor and only then puts the result in target's place. On
  // any failure the old target stays as it was; the temporary folder is
  // always removed.
  Status Into(const Context& ctx, const Download& d, const std::string& parent, const std::string& target,
              const Extractor& extract) const;
};

// Walks the archive; the name (not the path) decides the format by its
// exact ending: ".zip"/".whl", ".tar.gz", ".tar.bz2", else "неизвестный
// архив %s". Entries whose names would leave the destination, folders,
// links with a path in their target and other types are skipped.
Status WalkArchive(const std::string& path, const std::string& name, const Visitor& visit);

// The entry-name rule: "\" as "/", cleaned lexically; nullopt when the
// result is ".", "..", starts with "../" or with "/".
std::optional<std::string> CleanEntryName(std::string_view name);

// Writes every entry under dest (links as links).
Status ExtractAll(const std::string& archive, const std::string& name, const std::string& dest, int64_t limit);

// Lifts a single top-level folder: its content becomes dest itself.
Extractor StripTop(Extractor inner);

// Creates the file (and its folders) with 0755 when mode has an execute bit,
// else 0644, and copies the reader into it. More than limit bytes fail with
// "файл больше %d МБ" rather than leave a cut file behind.
Status WriteFile(const std::string& path, unsigned mode, const Reader& content, int64_t limit);

// Puts the folder from in target's place (same volume). The old target is
// moved aside, not removed, until the new one is in: a move that fails puts
// it back, so a failed install never loses a working one.
Status ReplaceFolder(const std::string& from, const std::string& target);

// True when the path exists and is not a folder.
bool FileExists(const std::string& path);

// "файл больше %d МБ" for a cap in bytes.
std::string TooLargeText(int64_t cap);

}  // namespace qelm::speechrt
