#pragma once
// Signed release records: what the gateway service publishes about a
// release, the envelope that carries its Ed25519 signature, and the rules a
// record must pass before the program trusts it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace qelm::official {

inline constexpr std::string_view kReleaseKind = "qelm-release-v1";
inline constexpr int64_t kMaxReleaseSize = int64_t{1} << 30;

struct Release {
  std::string Kind;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string Notes;
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
  bool Mandatory = false;
  bool RequiresRelogin = false;

  bool operator==(const Release&) const = default;
};

// The record in its JSON form (mandatory and requiresRelogin left out when
// false).
ordered_json ReleaseJSON(const Release& r);
// Reads a record from JSON; unknown keys are ignored, a key of the wrong
// type is an error.
Result<Release> ParseRelease(std::string_view text);

struct Envelope {
  std::string Payload;    // the record exactly as signed
  std::string Signature;  // standard base64 of 64 bytes
  bool Empty() const { return Payload.empty() && Signature.empty(); }
};

// Reads the first JSON value of text as an envelope, keeping the payload's
// bytes as they are. Text after the value is ignored.
Result<Envelope> ParseEnvelope(std::string_view text);
// {"payload":<payload bytes>,"signature":"..."} with the payload verbatim.
std::string EncodeEnvelope(const Envelope& env);

using Key = std::array<unsigned char, 32>;

// Decodes a standard base64 Ed25519 public key of 32 bytes.
Result<Key> PublicKey(std::string_view base64);
// The release public key: the build's own, or one installed for a
// development build through SetDevelopmentReleaseKey.
Result<Key> ReleasePublicKey();
// True when ReleasePublicKey has a key to decode (built in or installed).
bool HasReleaseKeyText();
// True when the build carries a release public key of its own.
bool BuildHasReleaseKey();
// Installs the release key text of a development build.
void SetDevelopmentReleaseKey(std::string base64);

// Checks the Ed25519 signature over payload, then decodes it.
Result<Release> Verify(const std::optional<Key>& key, std::string_view payload, std::string_view signature);

struct VersionParts {
  int64_t Major = 0, Minor = 0, Patch = 0;
  auto operator<=>(const VersionParts&) const = default;
};
Result<VersionParts> Version(std::string_view text);
// True when both texts are versions and a is greater than b.
bool Newer(std::string_view a, std::string_view b);

// The built-in origin of the gateway service (scheme and host).
std::string BuiltInOrigin();
// The scheme and host of an address, without a trailing "/".
std::string OriginOf(std::string_view url);

Status ValidateRelease(std::string_view origin, std::string_view os, std::string_view arch, const Release& r);

}  // namespace qelm::official
