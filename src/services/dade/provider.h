#pragma once
// What every AI service of the dade plugin looks like to the rest of it:
// the three contracts (texts, pictures, model lists) with their records,
// the one error record a service failure becomes, and httpJSON, the JSON
// exchange every client makes its calls through.
//
//   httpJSON h{client, "openai"};
//   ccResponse out;
//   if (auto st = h.Do(ctx, "POST", base + "/chat/completions", headers, &body, &out); !st)
//     return Fail(st.error());  // a ProviderError, or a request that could not be built
//
// A ProviderError travels as a qelm::Error of kind kProviderErrorKind whose
// detail is the record; AsProviderError finds it along the chain of causes.
// Everything here is free of shared mutable state: clients are plain values
// and may call at once over one shared HTTP client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace qelm::net {
class HTTPClient;
}

namespace qelm::dade {

// ---- contracts ----

struct TextRequest {
  std::string System;  // empty: no instructions
  std::string Prompt;
  int64_t MaxTokens = 0;  // 0 or less: no cap sent where the service allows it
};

struct TextResult {
  std::string Text;  // trimmed, never empty on success
  std::string Model;
  double CostUSD = 0;
  bool CostKnown = false;  // the service reported the price of this very call
};

struct RefImage {
  std::string Data;  // the bytes of a picture file
  std::string MIME;
  std::string dataURL() const;
};

struct ImageRequest {
  std::string Prompt;
  std::string Aspect;  // "16:9", "9:16", another ratio; empty: the service's default
  std::vector<RefImage> References;
};

struct ImageResult {
  std::string Data;
  std::string MIME;
  std::string Model;
  double CostUSD = 0;
  bool CostKnown = false;
};

struct ModelInfo {
  std::string ID;
  std::string Name;
  std::string Price;
  bool ImageOnly = false;
  bool ImageInput = false;
  bool operator==(const ModelInfo&) const = default;
};
// The front end's form: {"id", "name", "price", "imageOnly", "imageInput"}.
json ModelInfoJSON(const ModelInfo& m);

class TextProvider {
 public:
  virtual ~TextProvider() = default;
  virtual Result<TextResult> Text(const Context& ctx, const std::string& model, const TextRequest& req) const = 0;
};

class ImageProvider {
 public:
  virtual ~ImageProvider() = default;
  virtual Result<ImageResult> Image(const Context& ctx, const std::string& model, const ImageRequest& req) const = 0;
};

class ModelLister {
 public:
  virtual ~ModelLister() = default;
  // kind "image": models that draw; anything else: text models.
  virtual Result<std::vector<ModelInfo>> Models(const Context& ctx, const std::string& kind) const = 0;
};

// ---- errors ----

inline constexpr std::string_view kProviderErrorKind = "dade.provider";

// The six kinds of a service failure.
namespace pkind {
inline constexpr std::string_view kModeration = "moderation";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kMoney = "money";
inline constexpr std::string_view kLimit = "limit";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kOther = "other";
}  // namespace pkind

struct ProviderError {
  std::string Provider;  // "openrouter", "openai", "custom", "anthropic", "gemini", "sd"
  std::string Kind;
  int Status = 0;  // the HTTP status of a failed answer; 0 when it was none
  std::string Message;
  // The sentence shown to the streamer: the kind's label, then ": " and the
  // message (cut to 300 characters and "…") when there is one.
  std::string Error() const;
  // As an error value.
  qelm::Error AsError() const;
};

// The ProviderError along err's chain of causes, or nullptr.
const ProviderError* AsProviderError(const qelm::Error& err);
// The ProviderError when err itself is one (not one it wraps), or nullptr.
const ProviderError* OwnProviderError(const qelm::Error& err);

std::unexpected<qelm::Error> FailProvider(std::string provider, std::string_view kind, int status,
                                          std::string message);

// The kind of a failure from its status and the service's words; the words
// of moderation win over any status. Status 0 judges the words alone.
std::string kindForStatus(int status, std::string_view message);
// The explanation an error answer carries, or its trimmed start (200 bytes
// at most, never cut inside a character).
std::string errorMessage(std::string_view body);

// ---- picture data ----

// Standard base64, padded or not; line breaks are ignored.
Result<std::string> decodeBase64(std::string_view text);
// "data:<type>;base64,<data>" → the bytes and the media type.
struct DataURL {
  std::string Data;
  std::string MIME;
};
Result<DataURL> decodeDataURL(std::string_view text);

// ---- shared helpers of the clients ----

// The first value that is not blank (empty or white space only), unchanged.
std::string firstNonBlank(std::initializer_list<std::string_view> values);
// Text with Unicode white space trimmed at both ends.
std::string trimmed(std::string_view s);
// s as one escaped path segment ("a/b c" → "a%2Fb%20c").
std::string pathSegment(std::string_view s);
// base without trailing "/" followed by path.
std::string joinURL(std::string_view base, std::string_view path);

// Whether a Gemini finish reason means a blocked answer (case-sensitive).
bool blockedFinishReason(std::string_view reason);

// ---- the JSON exchange ----

using HeaderMap = std::map<std::string, std::string>;

// "Authorization: Bearer <key>", or no header for an empty key (a server of
// one's own without keys).
HeaderMap bearerHeader(const std::string& key);

// The HTTP client the dade service shares among all its clients, with the
// time limit of one exchange.
struct SharedClient {
  std::shared_ptr<const net::HTTPClient> http;
  std::chrono::milliseconds timeout{300000};
};

inline constexpr std::chrono::milliseconds kDefaultClientTimeout{180000};
inline constexpr std::size_t kMaxAnswer = std::size_t{64} << 20;

// A place to decode a successful answer into: fills the record from the
// parsed value, or fails with the reader's description.
using Decoder = std::function<Status(const json& answer)>;

struct httpJSON {
  std::shared_ptr<const SharedClient> client;  // null: the process's client, 180 s
  std::string provider;

  // One exchange. A body is sent as JSON; out (when given) receives the
  // parsed answer. Only http and https addresses are accepted, redirects
  // included; anything else fails before a request is made.
  Status Do(const Context& ctx, std::string_view method, const std::string& url, const HeaderMap* headers,
            const json* body, const Decoder* out) const;
};

}  // namespace qelm::dade
