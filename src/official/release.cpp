/*
 * Parses, encodes, verifies and validates signed release records. An envelope holds a payload as
 * its exact JSON bytes plus a base64 signature. Verify checks an Ed25519 signature over those
 * bytes before ParseRelease reads them. ValidateRelease then checks the record against the running
 * platform, the version and hash formats, and the gateway origin that OriginOf and BuiltInOrigin
 * derive. The verification key comes from a build-time constant, or, when that is empty, from a
 * development key that SetDevelopmentReleaseKey sets under a mutex.
 */
#include "official/release.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "core/base64.h"
#include "core/text.h"
#include "core/json_raw.h"
#include "core/json_reader.h"

#ifndef QELM_RELEASE_PUBLIC_KEY
// Left empty unless the build defines it, in which case BuildHasReleaseKey() returns false and the
// development key is used.
#define QELM_RELEASE_PUBLIC_KEY ""
#endif
#ifndef QELM_GATEWAY_URL
#define QELM_GATEWAY_URL ""
#endif

namespace qelm::official {

namespace {

// The mutex guards devKey, which SetDevelopmentReleaseKey writes and ReleaseKeyText reads.
std::mutex devKeyMu;
std::string devKey;

// An absent member leaves out unchanged and succeeds, so Release's defaults stand. A present
// member must be a string.
Status Field(const JSONReader& obj, const char* key, std::string& out) {
  JSONReader m = obj.Member(key);
  if (!m.Present()) return {};
  if (!m.IsString()) return Failf("release field {} must be text", Quote(key));
  out = m.AsStr();
  return {};
}

// Unlike the string overload, the member is taken by pointer, and a null pointer means absent. A
// value of the wrong type is caught through the reader's Ok() after AsBool.
Status Field(const JSONReader& obj, const char* key, bool& out) {
  const json* m = obj.Member(key).Value();
  if (m == nullptr) return {};
  JSONReader value(*m);
  bool v = value.AsBool();
  if (!value.Ok()) return Failf("release field {} must be true or false", Quote(key));
  out = v;
  return {};
}

Status Field(const JSONReader& obj, const char* key, int64_t& out) {
  const json* m = obj.Member(key).Value();
  if (m == nullptr) return {};
  JSONReader value(*m);
  int64_t v = value.AsInt();
  if (!value.Ok()) return Failf("release field {} must be a whole number", Quote(key));
  out = v;
  return {};
}

}  // namespace

ordered_json ReleaseJSON(const Release& r) {
  ordered_json j{{"kind", r.Kind}, {"version", r.Version}, {"os", r.OS},     {"arch", r.Arch},
                 {"notes", r.Notes}, {"url", r.URL},       {"size", r.Size}, {"sha256", r.SHA256}};
  if (r.Mandatory) j["mandatory"] = true;
  if (r.RequiresRelogin) j["requiresRelogin"] = true;
  return j;
}

// A JSON null gives a default Release; any other non-object is rejected. The first field that
// fails stops parsing with that field's error.
Result<Release> ParseRelease(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  Release r;
  if (j->is_null()) return r;
  if (!j->is_object()) return Fail("release record must be a JSON object");
  JSONReader f(*j);
  // Every Field call runs while the list is built, before any status is checked. The first failing
  // one in this order is the one reported.
  for (auto st : {Field(f, "kind", r.Kind), Field(f, "version", r.Version), Field(f, "os", r.OS),
                  Field(f, "arch", r.Arch), Field(f, "notes", r.Notes), Field(f, "url", r.URL),
                  Field(f, "size", r.Size), Field(f, "sha256", r.SHA256), Field(f, "mandatory", r.Mandatory),
                  Field(f, "requiresRelogin", r.RequiresRelogin)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

// The payload is kept as the exact bytes it had in the envelope, because the signature covers
// those bytes; parsing and re-encoding could change them.
Result<Envelope> ParseEnvelope(std::string_view text) {
  auto value = FirstJSONValue(text);
  if (!value) return Fail(value.error());
  Envelope env;
  if (*value == "null") return env;
  auto members = RawMembers(*value);
  if (!members) return Fail("envelope must be a JSON object");
  // As with any JSON object, a repeated key means its last value.
  for (const auto& [key, raw] : *members) {
    if (key == "payload") {
      // A null payload is stored as empty, which EncodeEnvelope writes back as null.
      env.Payload = raw == "null" ? std::string() : std::string(raw);
    } else if (key == "signature") {
      auto sig = ParseJSON(raw);
      if (!sig) return Fail(sig.error());
      JSONReader text(*sig);
      // When the reader reports no value, the signature stays as it was and the next member is
      // read.
      if (!text.Present()) continue;
      if (!text.IsString()) return Fail("envelope signature must be text");
      env.Signature = text.AsStr();
    }
  }
  return env;
}

// The payload is put into the output unquoted, so it must already be JSON text. An empty payload
// becomes null.
std::string EncodeEnvelope(const Envelope& env) {
  return fmt::format("{{\"payload\":{},\"signature\":{}}}", env.Payload.empty() ? "null" : env.Payload,
                     EncodeJSON(json(env.Signature)));
}

Result<Key> PublicKey(std::string_view base64) {
  auto raw = Base64Decode(base64);
  // Only a key that decodes to exactly 32 bytes is accepted; bad base64 and any other length give
  // the same error.
  if (!raw || raw->size() != 32) return Fail("official signing key is not configured");
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

bool BuildHasReleaseKey() { return std::string_view(QELM_RELEASE_PUBLIC_KEY).size() > 0; }

void SetDevelopmentReleaseKey(std::string base64) {
  std::lock_guard lock(devKeyMu);
  devKey = std::move(base64);
}

static std::string ReleaseKeyText() {
  // A build-time key takes precedence, and the development key is read only when the build has
  // none.
  if (BuildHasReleaseKey()) return QELM_RELEASE_PUBLIC_KEY;
  std::lock_guard lock(devKeyMu);
  return devKey;
}

bool HasReleaseKeyText() { return !ReleaseKeyText().empty(); }

Result<Key> ReleasePublicKey() { return PublicKey(ReleaseKeyText()); }

Result<Release> Verify(const std::optional<Key>& key, std::string_view payload, std::string_view signature) {
  auto sig = Base64Decode(signature);
  // Undecodable signature text and a missing key both fail with the same message as a bad
  // signature.
  if (!sig || !key) return Fail("invalid official signature");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return Fail("invalid official signature");
  // Ed25519 signatures are 64 bytes; any other length never verifies.
  if (sig->size() != 64 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1)
    return Fail("invalid official signature");
  // The payload is parsed only after the signature over its exact bytes has checked out.
  return ParseRelease(payload);
}

// Exactly three dot-separated decimal parts with no sign, spaces or leading zero (a lone "0" is
// allowed). Each must fit int64_t. For example, "1.20.3" gives {1, 20, 3}, while "1.2" and
// "01.2.3" fail.
Result<VersionParts> Version(std::string_view text) {
  int64_t parts[3];
  size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    size_t dot = text.find('.', start);
    if ((k < 2) == (dot == std::string_view::npos)) return Fail("version must be MAJOR.MINOR.PATCH");
    std::string_view part = text.substr(start, k < 2 ? dot - start : std::string_view::npos);
    start = dot + 1;
    if (part.empty() || (part.size() > 1 && part[0] == '0') ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Fail("invalid version");
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[k]);
    // from_chars reports an out-of-range value here, for example a part with twenty nines.
    if (ec != std::errc() || ptr != part.data() + part.size()) return Fail("invalid version");
  }
  return VersionParts{parts[0], parts[1], parts[2]};
}

// Any version that does not parse makes the answer false, never an error.
bool Newer(std::string_view a, std::string_view b) {
  auto va = Version(a);
  auto vb = Version(b);
  return va && vb && *va > *vb;
}

std::string OriginOf(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) {
    std::string s(url);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return AsciiLower(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
}

std::string BuiltInOrigin() { return OriginOf(QELM_GATEWAY_URL); }

Status ValidateRelease(std::string_view origin, std::string_view os, std::string_view arch, const Release& r) {
  // Size must be between 1 and kMaxReleaseSize inclusive, and kind, OS and arch must equal the
  // expected values exactly.
  if (r.Kind != kReleaseKind || r.OS != os || r.Arch != arch || r.Size < 1 || r.Size > kMaxReleaseSize)
    return Fail("invalid release metadata");
  if (auto v = Version(r.Version); !v) return Fail(v.error());
  // The hash must be exactly 64 hex digits, in either letter case.
  if (r.SHA256.size() != 64 || !std::all_of(r.SHA256.begin(), r.SHA256.end(), [](unsigned char c) {
        return std::isxdigit(c) != 0;
      }))
    return Fail("invalid release hash");
  auto u = boost::urls::parse_uri_reference(r.URL);
  if (!u) return Failf("parse {}: {}", Quote(r.URL), u.error().message());
  auto o = boost::urls::parse_uri(origin);
  const Error official("release must use the official gateway");
  // A relative reference has no scheme, so it never matches the origin's. The host and port are
  // compared as written, with no case folding. Userinfo, a query or a fragment are all refused.
  if (!o || AsciiLower(u->scheme()) != AsciiLower(o->scheme()) || u->encoded_host_and_port() != o->encoded_host_and_port() ||
      u->has_userinfo() || !u->encoded_query().empty() || !u->encoded_fragment().empty())
    return Fail(official);
  std::string path = u->path();
  constexpr std::string_view kPrefix = "/releases/";
  if (!path.starts_with(kPrefix)) return Fail(official);
  std::string_view rest = std::string_view(path).substr(kPrefix.size());
  // The URL must be exactly "/releases/<name>", with no deeper folder.
  if (rest.find('/') != std::string_view::npos) return Fail(official);
  size_t sep = path.find_last_of("/\\");
  std::string_view last = std::string_view(path).substr(sep + 1);
  // Backslashes also count as separators when finding the last segment. ".." is refused anywhere
  // in the path.
  if (last == "." || path.find("..") != std::string::npos) return Fail(official);
  return {};
}

}  // namespace qelm::official
