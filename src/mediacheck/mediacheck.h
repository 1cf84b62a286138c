#pragma once
// Media chosen for an overlay: readable stored names for imported files,
// and a check, before the stream, that a picture, sound or video will load
// in an OBS browser source (and why not).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "net/http.h"

namespace qelm::mediacheck {

// The transliterated, lower-case form of a file's name without folder and
// extension: a-z, 0-9 and single "-", at most 40 characters; may be empty.
std::string Slug(std::string_view name);
// The generated stored name with "--" and the slug of the imported file's
// name put before its extension; unchanged when the slug is empty.
std::string WithOriginalName(std::string_view generated, std::string_view original);

// The verdict of one check.
struct Result {
  std::string Level = "ok";  // "ok", "warn" or "bad"
  std::string Problem;       // why, for "warn" and "bad"
  std::string Source;        // "file", "url", or "" for an empty reference
  std::string Type;          // "image", "audio", "video", "text" or ""
  std::string ContentType;   // media type without parameters
  int64_t Size = 0;          // full size in bytes when known
  std::string Name;          // a file name for display
};
void to_json(ordered_json& j, const Result& r);
void to_json(json& j, const Result& r);

// The time limit of one check, over every request it makes.
inline constexpr std::chrono::seconds kCheckTimeout{6};
// The most content bytes a check reads.
inline constexpr size_t kHeadBytes = 4096;
// Links above this size get a warning.
inline constexpr int64_t kLargeLink = 25ll << 20;

class Checker {
 public:
  // baseURL is the local server's address ("http://127.0.0.1:8080");
  // without a client the process-wide one is used.
  explicit Checker(std::string baseURL, std::optional<net::HTTPClient> client = std::nullopt);

  // ref is a path on the local server ("/media/x.png") or an http(s) link;
  // kind is what the slot expects: "image", "sound", "video", "visual", or
  // anything else for any media. Never fails: every problem is a Result.
  Result Check(const Context& ctx, std::string_view ref, std::string_view kind) const;

 private:
  std::string base_;
  std::optional<net::HTTPClient> client_;
};

}  // namespace qelm::mediacheck
