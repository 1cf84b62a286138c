#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qelm {
namespace {

// RFC 4648's own vectors (section 10) in both forms, and bytes that use the
// two characters where the alphabets differ.
TEST(Base64, EncodesBothFormsAndReadsThemBack) {
  struct Case {
    std::string raw, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x01\xfe", 3), "AAH+", "AAH-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(Base64Encode(c.raw), c.standard);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64Decode(c.standard).value_or("<error>"), c.raw);
    EXPECT_EQ(Base64URLDecode(c.url).value_or("<error>"), c.raw);
  }
  // Every byte value survives the way through either form.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value_or(""), all);
  EXPECT_EQ(Base64URLDecode(Base64URLEncode(all)).value_or(""), all);
}

TEST(Base64, URLFormTakesPaddingWhenSentAndOnlyWhenWhole) {
  EXPECT_EQ(Base64URLDecode("Zg==").value_or("<error>"), "f");
  EXPECT_EQ(Base64URLDecode("Zm8=").value_or("<error>"), "fo");
  for (const char* bad : {"Zg=", "Zm8==", "Zm9v=", "Z", "Zm9vY", "Zg===", "=", "=="}) {
    SCOPED_TRACE(bad);
    auto r = Base64URLDecode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "illegal base64 data");
  }
}

// Each text has one decoding: nothing outside the form is skipped or mended.
TEST(Base64, DecodersRefuseAnythingButTheirOwnForm) {
  struct Case {
    const char* text;
    bool url;
  };
  const Case cases[] = {
      {"Zg", false},         // standard form needs its padding
      {"Zm8", false},        //
      {"Zm9vY===", false},   // a group of one character
      {"Zm9v====", false},   // padding after a whole group
      {"Zg==Zg==", false},   // padding inside
      {"Zm=v", false},       //
      {"Zm9 v", false},      // blanks
      {" Zm9v", false},      //
      {"Zm9v\n", false},     //
      {"-_-_", false},       // the other alphabet
      {"+/+/", true},        //
      {"Zh==", false},       // bits set beyond the data
      {"Zm9=", false},       //
      {"Zh", true},          //
      {"Zm9", true},         //
      {"Zm9v\xc3\xa9", false},  // a byte outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.url ? Base64URLDecode(c.text) : Base64Decode(c.text);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().Message(), "illegal base64 data");
  }
}

TEST(JWTPayload, DecodesTheSecondPart) {
  const std::string claims = R"({"sub":"12","exp":1700000000})";
  const std::string payload = Base64URLEncode(claims);
  struct Case {
    std::string token, want, error;
  };
  const Case cases[] = {
      {"eyJhbGciOiJIUzI1NiJ9." + payload + ".c2ln", claims, ""},
      {"h." + payload, claims, ""},                  // no signature part
      {"h." + payload + "===.s", claims, ""},        // padded by its issuer
      {"h." + payload + ".s.more", claims, ""},      // only the second part counts
      {"h..s", "", ""},                              // an empty payload
      {"no dots", "", "invalid JWT format"},
      {"h.e+J9.s", "", "illegal base64 data"},       // the standard alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = JWTPayload(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qelm
