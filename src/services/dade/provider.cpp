// The JSON exchange with the AI services and the error record their
// failures become.
#include "services/dade/provider.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/base64.h"
#include "core/chat/text.h"
#include "core/json_reader.h"
#include "core/percent.h"
#include "core/text.h"
#include "net/http.h"

namespace qelm::dade {

namespace {

// Limit on the message part of ProviderError::Error, counted in characters.
constexpr size_t kMaxShownMessage = 300;  // code points
// Limit on a raw answer body used as a message, counted in bytes by cutBytes.
constexpr size_t kMaxRawMessage = 200;    // bytes

// Streamer-facing label of a kind. kOther and any unknown kind share the last, generic one.
std::string_view labelOf(std::string_view kind) {
  if (kind == pkind::kModeration) return "нейросеть отказалась (модерация)";
  if (kind == pkind::kAuth) return "ключ не подошёл";
  if (kind == pkind::kMoney) return "на счёте не хватает денег";
  if (kind == pkind::kLimit) return "слишком много запросов, подождите";
  if (kind == pkind::kNetwork) return "нет связи с сервисом";
  return "ошибка сервиса";
}

// Plain case-sensitive substring test; kindForStatus lowercases first.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [s](std::string_view w) { return s.find(w) != s.npos; });
}

// At most max bytes of s, backed off to the start of a character so the
// stored text stays valid UTF-8.
std::string cutBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  // A byte of the form 10xxxxxx continues a character, so the loop stops at a lead byte and the
  // cut drops that whole character. Example: "!" then 150 "ж" (2 bytes each) with max 200. Byte
  // 200 is the second byte of the 100th letter, so the result is 199 bytes.
  return std::string(s.substr(0, end));
}

bool httpScheme(std::string_view url) {
  std::string lower = AsciiLower(url.substr(0, std::min<size_t>(url.size(), 8)));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

// ---- records ----

std::string RefImage::dataURL() const { return "data:" + MIME + ";base64," + Base64Encode(Data); }

json ModelInfoJSON(const ModelInfo& m) {
  return json{{"id", m.ID}, {"name", m.Name}, {"price", m.Price}, {"imageOnly", m.ImageOnly},
              {"imageInput", m.ImageInput}};
}

// ---- errors ----

std::string ProviderError::Error() const {
  std::string label(labelOf(Kind));
  std::string msg = trimmed(Message);
  // A blank or whitespace-only message gives the label alone. The check runs on the trimmed text,
  // so surrounding white space never reaches the streamer.
  if (msg.empty()) return label;
  // Example: 301 letters become the first 300 plus "…"; exactly 300 stay whole.
  if (chat::CodePoints(msg).size() > kMaxShownMessage) msg = chat::CutCodePoints(msg, kMaxShownMessage) + "…";
  return label + ": " + msg;
}

qelm::Error ProviderError::AsError() const {
  // The error's message is the full sentence from Error(). The record rides along as its detail,
  // for AsProviderError and OwnProviderError to recover.
  return qelm::Error(std::string(kProviderErrorKind), Error()).WithDetail(*this);
}

const ProviderError* AsProviderError(const qelm::Error& err) { return err.As<ProviderError>(); }

const ProviderError* OwnProviderError(const qelm::Error& err) {
  // Checking the kind of err itself first means a wrapper around a provider error does not count,
  // even when As could find the record deeper in the chain.
  if (err.Kind() != kProviderErrorKind) return nullptr;
  return err.As<ProviderError>();
}

std::unexpected<qelm::Error> FailProvider(std::string provider, std::string_view kind, int status,
                                          std::string message) {
  // Builds the record and returns it already wrapped as a failed result.
  return std::unexpected(
      ProviderError{std::move(provider), std::string(kind), status, std::move(message)}.AsError());
}

// The order settles overlaps: moderation words first, then 401 or 403, then 402 or money words,
// then 429. So 429 with "exceeded your current quota" is money, and 401 with "Safety system" is
// moderation. Network is never returned here; only Do produces it.
std::string kindForStatus(int status, std::string_view message) {
  // Lowercased so "CONTENT_POLICY" or "Insufficient" match the lowercase word lists.
  std::string m = LowerUnicode(message);
  if (containsAny(m, {"moderation", "safety", "content_policy", "content policy", "flagged"}))
    return std::string(pkind::kModeration);
  if (status == 401 || status == 403) return std::string(pkind::kAuth);
  if (status == 402 || containsAny(m, {"insufficient", "quota", "billing"})) return std::string(pkind::kMoney);
  if (status == 429) return std::string(pkind::kLimit);
  return std::string(pkind::kOther);
}

// The first non-empty source among error.message, error as a string, detail as a string, and the
// top-level message. When none applies, or the body is not a JSON object, the trimmed body cut to
// 200 bytes is used.
std::string errorMessage(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (parsed && parsed->is_object()) {
    JSONReader r(*parsed);
    JSONReader error = r.Member("error");
    JSONReader detail = r.Member("detail");
    std::string message = r.Str("message");
    // r.Ok() gates every choice: a top-level message of another type sends the whole body to the
    // raw fallback, as ProviderErrorMessage expects.
    if (r.Ok()) {
      if (error.Present()) {
        if (error.IsObject()) {
          JSONReader e(*error.Value());
          std::string m = e.Str("message");
          e.Str("type");
          // An error object whose message is empty or not a string is passed over, and the later
          // sources are tried.
          if (e.Ok() && !m.empty()) return m;
        }
        if (error.IsString() && !error.Value()->get_ref<const std::string&>().empty())
          return error.Value()->get<std::string>();
      }
      if (detail.IsString() && !detail.Value()->get_ref<const std::string&>().empty())
        return detail.Value()->get<std::string>();
      if (!message.empty()) return message;
    }
  }
  // Example: "  <html>Bad gateway</html>\n" gives "<html>Bad gateway</html>"; an empty body gives
  // "".
  return cutBytes(TrimUnicodeSpace(body), kMaxRawMessage);
}

// ---- picture data ----

Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // Surrounding white space is trimmed, then every CR and LF inside is dropped so wrapped base64
  // decodes.
  for (char c : TrimUnicodeSpace(text)) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Padded standard base64 is tried first, as it arrived.
  if (auto padded = Base64Decode(clean)) return padded;
  // Without padding: only a text with no "=" of its own, completed to
  // whole groups (a lone last character stays invalid).
  Result<std::string> raw = Fail("illegal base64 data");
  // A length of 1 modulo 4 leaves one character, only 6 bits, which no padding can turn into a
  // byte. Example: "YWI" (3 characters) gets one "=", giving "YWI=" and then "ab". A text that
  // already holds "=" and failed is not repaired.
  if (clean.find('=') == std::string::npos && clean.size() % 4 != 1) {
    std::string completed = clean + std::string((4 - clean.size() % 4) % 4, '=');
    raw = Base64Decode(completed);
  }
  if (raw) return raw;
  // The failure keeps the decoder's error as its cause. When padding was not attempted, that cause
  // is the "illegal base64 data" error set above.
  return std::unexpected(qelm::Error::WithCause("картинка повреждена: " + raw.error().Message(), raw.error()));
}

Result<DataURL> decodeDataURL(std::string_view text) {
  // Only data addresses are accepted; a web address of a picture fails here.
  if (!text.starts_with("data:")) return Fail("картинка пришла не в виде данных");
  std::string_view rest = text.substr(5);
  size_t comma = rest.find(',');
  // The media part must end in ";base64", so a plain "data:image/png,..." is rejected rather than
  // read as text.
  if (comma == rest.npos || !rest.substr(0, comma).ends_with(";base64")) return Fail("картинка повреждена");
  auto data = decodeBase64(rest.substr(comma + 1));
  if (!data) return std::unexpected(data.error());
  std::string_view type = rest.substr(0, comma);
  // MIME is everything before ";base64", parameters included. "image/jpeg;name=a.jpg;base64,"
  // gives "image/jpeg;name=a.jpg", and "data:;base64," gives "".
  type.remove_suffix(std::string_view(";base64").size());
  return DataURL{std::move(*data), std::string(type)};
}

// ---- helpers ----

std::string trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    // Blankness is judged on the trimmed value, but the value is returned untrimmed: {"", " x "}
    // gives " x ".
    if (!TrimUnicodeSpace(v).empty()) return std::string(v);
  }
  return {};
}

// Everything outside the unreserved set is escaped, so a "/" or ":" in a model ID cannot add path
// structure.
std::string pathSegment(std::string_view s) { return PercentEncode(s, "-._~"); }

std::string joinURL(std::string_view base, std::string_view path) {
  return std::string(TrimTrailing(base, '/')) + std::string(path);
}

bool blockedFinishReason(std::string_view reason) {
  // std::less<> lets contains look up a string_view without building a string.
  static const std::set<std::string, std::less<>> kBlocked = {
      "SAFETY", "PROHIBITED_CONTENT", "IMAGE_SAFETY", "BLOCKLIST", "SPII", "RECITATION", "IMAGE_PROHIBITED_CONTENT"};
  return kBlocked.contains(reason);
}

// ---- the exchange ----

HeaderMap bearerHeader(const std::string& key) {
  HeaderMap h;
  // An empty key sends no Authorization header at all, not an empty Bearer.
  if (!key.empty()) h["Authorization"] = "Bearer " + key;
  return h;
}

Status httpJSON::Do(const Context& ctx, std::string_view method, const std::string& url, const HeaderMap* headers,
                    const json* body, const Decoder* out) const {
  net::HTTPRequest req;
  req.method = std::string(method);
  req.url = url;
  // The body is encoded before the scheme check, but nothing is sent until http.Do.
  if (body != nullptr) req.body = EncodeJSON(*body);
  // Addresses of the streamer's own servers come from the settings: refuse
  // every scheme but the two of the web before anything is sent.
  if (!httpScheme(url)) return Failf("адрес {} должен начинаться с http:// или https://", Quote(url));
  if (body != nullptr) req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Accept", "application/json");
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      // Headers with empty values are skipped, so callers may pass an optional header unset.
      if (!value.empty()) req.SetHeader(name, value);
    }
  }
  req.followRedirects = true;  // the client follows http and https only
  req.maxBody = kMaxAnswer;
  req.truncateBody = true;  // beyond the cap nothing is read, and that is no error
  // Without a shared client the limit is kDefaultClientTimeout (180 s); a shared client carries
  // its own, 300 s unless set otherwise.
  req.timeout = client ? client->timeout : kDefaultClientTimeout;
  const net::HTTPClient& http = client && client->http ? *client->http : net::HTTPClient::Default();

  // The transfer's own limit is the caller's deadline when that comes
  // first, and then it may fire a moment before the context sees itself
  // done: that time-out is the caller's too.
  bool deadlineFirst = ctx.Deadline().has_value() && ctx.Remaining() < req.timeout;
  // deadlineFirst is taken before the call because Remaining shrinks while the transfer runs.
  auto resp = http.Do(ctx, req);
  if (!resp) {
    // Cancellation, or a time-out caused by the caller's own deadline, reads as the service not
    // answering in time. Any other transport error keeps its own message. Both become network
    // failures with status 0.
    bool late = ctx.Done() || (deadlineFirst && resp.error().Is(net::kind::kTimeout));
    std::string msg = late ? "сервис не ответил вовремя" : resp.error().Message();
    return FailProvider(provider, pkind::kNetwork, 0, std::move(msg));
  }
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    // Any status outside 2xx is judged from the body's explanation together with the status.
    std::string msg = errorMessage(resp->body);
    std::string kind = kindForStatus(resp->statusCode, msg);
    return FailProvider(provider, kind, resp->statusCode, std::move(msg));
  }
  // Without a decoder, a 2xx answer succeeds unparsed.
  if (out == nullptr) return {};
  auto parsed = ParseJSON(resp->body);
  // Bad JSON and a decoder's refusal both become kOther failures with status 0, with the reader's
  // message appended.
  if (!parsed) return FailProvider(provider, pkind::kOther, 0, "непонятный ответ: " + parsed.error().Message());
  if (auto st = (*out)(*parsed); !st)
    return FailProvider(provider, pkind::kOther, 0, "непонятный ответ: " + st.error().Message());
  return {};
}

}  // namespace qelm::dade
