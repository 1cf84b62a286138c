/*
 * Unit tests for the release-record rules. They cover version parsing and ordering, the checks
 * ValidateRelease makes and its error texts, reading and re-encoding envelopes, signature checks
 * over exact payload bytes, public key length and the JSON form's false flags. Signed payloads
 * come from TestSigner, which makes a fresh key pair for each instance, so no test depends on the
 * build's own release key. GoodRelease passes every check for kOrigin, linux and amd64, and each
 * failing case edits one field of it, so each expected message belongs to a single rule.
 */
#include "official/release.h"

#include <gtest/gtest.h>

#include "official/test_signing.h"

namespace qelm::official {
namespace {

// Every good URL is built from this origin, and each ValidateRelease call passes it as the
// expected gateway.
const std::string kOrigin = "https://gw.example";
// 64 hex digits, the length of a SHA-256 digest written in hex.
const std::string kHash(64, 'a');

Release GoodRelease() {
  Release r;
  r.Kind = "qelm-release-v1";
  r.Version = "1.4.2";
  r.OS = "linux";
  r.Arch = "amd64";
  r.URL = kOrigin + "/releases/qelm-1.4.2";
  r.Size = 100;
  r.SHA256 = kHash;
  return r;
}

TEST(Version, AcceptsCanonicalTriplesOnly) {
  EXPECT_EQ(*Version("1.10.0"), (VersionParts{1, 10, 0}));
  EXPECT_EQ(*Version("0.0.0"), (VersionParts{0, 0, 0}));
  // A wrong count of parts and a bad part have distinct messages: "1.2" and "" fail on the count,
  // while a leading zero, a sign, a suffix, an empty part, a leading space or a part of 2^63 (one
  // past int64_t's largest value) fail as invalid version.
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"1.2", "version must be MAJOR.MINOR.PATCH"},     {"1.2.3.4", "version must be MAJOR.MINOR.PATCH"},
      {"", "version must be MAJOR.MINOR.PATCH"},        {"01.2.3", "invalid version"},
      {"+1.2.3", "invalid version"},                    {"1.2.3-beta", "invalid version"},
      {"1..3", "invalid version"},                      {" 1.2.3", "invalid version"},
      {"9223372036854775808.0.0", "invalid version"},
  };
  for (const auto& c : cases) {
    auto v = Version(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().Message(), c.err) << c.text;
  }
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9, where comparing the texts would order
// them the other way; text that fails Version on either side makes Newer false.
TEST(Version, NewerComparesPartByPart) {
  EXPECT_TRUE(Newer("1.10.0", "1.9.9"));
  EXPECT_TRUE(Newer("2.0.0", "1.99.99"));
  EXPECT_FALSE(Newer("1.2.3", "1.2.3"));
  EXPECT_FALSE(Newer("1.2.3", "1.2.4"));
  EXPECT_FALSE(Newer("1.2", "1.0.0"));
  EXPECT_FALSE(Newer("2.0.0", "garbage"));
}

TEST(ValidateRelease, RulesInOrder) {
  EXPECT_TRUE(ValidateRelease(kOrigin, "linux", "amd64", GoodRelease()));
  // The hash accepts upper-case hex, but OS and arch must match the given values exactly, as the
  // "arch case" row shows.
  auto upper = GoodRelease();
  upper.SHA256 = std::string(64, 'F');
  EXPECT_TRUE(ValidateRelease(kOrigin, "linux", "amd64", upper));

  using Edit = void (*)(Release&);
  // Each row breaks one rule of GoodRelease. The URL rows show the download must use https on the
  // origin's exact host and port, sit directly under /releases/ as one plain segment with no user,
  // query, fragment, encoded slash or backslash, and not be "." or begin with "..".
  struct Case {
    const char* name;
    Edit edit;
    const char* err;
  } cases[] = {
      {"kind", [](Release& r) { r.Kind = "qelm-release-v2"; }, "invalid release metadata"},
      {"os", [](Release& r) { r.OS = "windows"; }, "invalid release metadata"},
      {"arch case", [](Release& r) { r.Arch = "AMD64"; }, "invalid release metadata"},
      {"size 0", [](Release& r) { r.Size = 0; }, "invalid release metadata"},
      {"size > 1 GiB", [](Release& r) { r.Size = kMaxReleaseSize + 1; }, "invalid release metadata"},
      {"version", [](Release& r) { r.Version = "1.2"; }, "version must be MAJOR.MINOR.PATCH"},
      {"version text", [](Release& r) { r.Version = "1.2.x"; }, "invalid version"},
      {"hash 63", [](Release& r) { r.SHA256 = std::string(63, 'a'); }, "invalid release hash"},
      {"hash char", [](Release& r) { r.SHA256 = std::string(63, 'a') + "g"; }, "invalid release hash"},
      {"plain http", [](Release& r) { r.URL = "http://gw.example/releases/x"; }, "release must use the official gateway"},
      {"other host", [](Release& r) { r.URL = "https://evil.example/releases/x"; }, "release must use the official gateway"},
      {"other port", [](Release& r) { r.URL = "https://gw.example:444/releases/x"; }, "release must use the official gateway"},
      {"nested", [](Release& r) { r.URL = kOrigin + "/releases/a/b.exe"; }, "release must use the official gateway"},
      {"encoded slash", [](Release& r) { r.URL = kOrigin + "/releases/a%2Fb"; }, "release must use the official gateway"},
      {"query", [](Release& r) { r.URL = kOrigin + "/releases/x.exe?a=1"; }, "release must use the official gateway"},
      {"fragment", [](Release& r) { r.URL = kOrigin + "/releases/x.exe#f"; }, "release must use the official gateway"},
      {"user", [](Release& r) { r.URL = "https://u@gw.example/releases/x"; }, "release must use the official gateway"},
      {"other path", [](Release& r) { r.URL = kOrigin + "/downloads/x.exe"; }, "release must use the official gateway"},
      {"dot", [](Release& r) { r.URL = kOrigin + "/releases/."; }, "release must use the official gateway"},
      {"dotdot", [](Release& r) { r.URL = kOrigin + "/releases/..x"; }, "release must use the official gateway"},
      {"backslash dot", [](Release& r) { r.URL = kOrigin + "/releases/a%5C."; }, "release must use the official gateway"},
      {"relative", [](Release& r) { r.URL = "/releases/x"; }, "release must use the official gateway"},
  };
  // A fresh GoodRelease for each row keeps one row's edit out of the next.
  for (const auto& c : cases) {
    auto r = GoodRelease();
    c.edit(r);
    auto st = ValidateRelease(kOrigin, "linux", "amd64", r);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.err) << c.name;
  }
  // A malformed percent escape must fail, but through an error other than the gateway rule, so
  // only the message's difference is checked.
  auto bad = GoodRelease();
  bad.URL = "https://gw.example/releases/%zz";
  auto st = ValidateRelease(kOrigin, "linux", "amd64", bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message(), "release must use the official gateway");
}

// The payload keeps its spacing, key order and characters such as < and & byte for byte, because
// the signature covers those bytes; leading space is skipped and the signature key may come first.
TEST(Envelope, KeepsPayloadBytesAndIgnoresTrailingText) {
  std::string payload = "{ \"kind\" : \"qelm-release-v1\",\n  \"notes\": \"a<b&c\" }";
  std::string body = "  {\"signature\": \"c2ln\", \"payload\": " + payload + "} trailing garbage {";
  auto env = ParseEnvelope(body);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->Payload, payload);
  EXPECT_EQ(env->Signature, "c2ln");
  // Encoding and reading again gives the same payload, so an envelope can be stored and re-read
  // without breaking its signature.
  auto again = ParseEnvelope(EncodeEnvelope(*env));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Payload, payload);

  // Invalid inputs: an object left unterminated, a value that is not an object, empty text, and a
  // signature that is not a string.
  EXPECT_FALSE(ParseEnvelope(R"({"payload": {"a": 1}, "signature": "x")"));  // cut off
  EXPECT_FALSE(ParseEnvelope("[1, 2]"));
  EXPECT_FALSE(ParseEnvelope(""));
  EXPECT_FALSE(ParseEnvelope(R"({"payload": {"a": 1}, "signature": 5})"));
}

TEST(Verify, SignatureCoversExactBytes) {
  testing::TestSigner signer;
  auto key = PublicKey(signer.PublicKeyBase64());
  ASSERT_TRUE(key);
  // The payload is the compact encoding of the record, and the signature is over exactly these
  // bytes.
  std::string payload = EncodeJSON(ReleaseJSON(GoodRelease()));
  std::string sig = signer.Sign(payload);

  auto rel = Verify(*key, payload, sig);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(*rel, GoodRelease());

  // The same record re-spaced is not what was signed.
  auto respaced = ParseJSON(payload)->dump(2);
  EXPECT_EQ(Verify(*key, respaced, sig).error().Message(), "invalid official signature");
  testing::TestSigner other;
  EXPECT_EQ(Verify(*PublicKey(other.PublicKeyBase64()), payload, sig).error().Message(), "invalid official signature");
  EXPECT_EQ(Verify(*key, payload, "not base64!").error().Message(), "invalid official signature");
  // A validly encoded signature that decodes to five bytes instead of 64 fails the same way as
  // text that is not base64.
  EXPECT_EQ(Verify(*key, payload, Base64Encode("short")).error().Message(), "invalid official signature");
  // Having no key at all also yields the signature error rather than a separate message.
  EXPECT_EQ(Verify(std::nullopt, payload, sig).error().Message(), "invalid official signature");

  // A signed payload that is not a record gives the decoder's error.
  std::string wrongType = R"({"kind":"qelm-release-v1","size":"12"})";
  // The signature is good, so the failure comes from decoding: size is a string where a number is
  // required.
  auto typed = Verify(*key, wrongType, signer.Sign(wrongType));
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().Message(), "invalid official signature");
}

TEST(PublicKey, NeedsExactly32Bytes) {
  // Any 32 bytes are accepted, since only the length is checked; empty text, 31 or 33 bytes and
  // invalid base64 all report the key as not configured.
  EXPECT_TRUE(PublicKey(Base64Encode(std::string(32, 'k'))));
  for (std::string bad : {std::string(""), Base64Encode(std::string(31, 'k')), Base64Encode(std::string(33, 'k')),
                          std::string("%%%%")}) {
    auto k = PublicKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().Message(), "official signing key is not configured");
  }
}

TEST(ReleaseJSON, LeavesOutFalseFlags) {
  auto j = ReleaseJSON(GoodRelease());
  EXPECT_FALSE(j.contains("mandatory"));
  EXPECT_FALSE(j.contains("requiresRelogin"));
  auto r = GoodRelease();
  r.Mandatory = r.RequiresRelogin = true;
  // The encoded form has a fixed key order, kind through sha256, then the two flags only when
  // true; notes is written even when empty.
  EXPECT_EQ(EncodeJSON(ReleaseJSON(r)),
            R"({"kind":"qelm-release-v1","version":"1.4.2","os":"linux","arch":"amd64","notes":"",)"
            R"("url":"https://gw.example/releases/qelm-1.4.2","size":100,"sha256":")" + kHash +
                R"(","mandatory":true,"requiresRelogin":true})");
}

}  // namespace
}  // namespace qelm::official
