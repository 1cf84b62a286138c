/*
 * Encodes and decodes base64, in the standard alphabet with padding and in the URL-safe alphabet
 * without it, and pulls the payload out of a JWT. Each alphabet gets a 256-entry reverse table at
 * compile time. decode checks the length and padding before reading any character, then collects
 * six bits per character and emits each whole byte.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace qelm {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte not in the alphabet maps to -1, which decode rejects as illegal.
constexpr std::array<int8_t, 256> reverse(std::string_view alphabet) {
  std::array<int8_t, 256> out{};
  out.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) out[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return out;
}

constexpr auto kStandardValues = reverse(kStandard);
constexpr auto kURLValues = reverse(kURL);

std::string encode(std::string_view raw, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  for (size_t i = 0; i < raw.size(); i += 3) {
    // For example, with raw "A", left is 1 and n is 0x410000, which gives QQ, then == when padded.
    size_t left = raw.size() - i;
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(raw[i])) << 16;
    if (left > 1) n |= static_cast<uint32_t>(static_cast<unsigned char>(raw[i + 1])) << 8;
    if (left > 2) n |= static_cast<unsigned char>(raw[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (left > 1) out.push_back(alphabet[(n >> 6) & 63]);
    else if (pad) out.push_back('=');
    if (left > 2) out.push_back(alphabet[n & 63]);
    else if (pad) out.push_back('=');
  }
  return out;
}

// padded: "=" fills the last
// group to four characters, as it must for the standard form; otherwise
// padding is allowed but not needed.
Result<std::string> decode(std::string_view text, const std::array<int8_t, 256>& values, bool padded) {
  auto illegal = [] { return Fail("illegal base64 data"); };
  std::string_view data = text;
  // At most two "=" are stripped; a third stays in data and fails the alphabet lookup.
  for (int i = 0; i < 2 && data.ends_with('='); ++i) data.remove_suffix(1);
  size_t pad = text.size() - data.size();
  // Unpadded URL text of any length reaches the checks below, but any "=" at all demands a
  // multiple of four.
  if ((padded || pad > 0) && text.size() % 4 != 0) return illegal();
  // A last group of one character holds no whole byte; padding fills only a short group.
  if (data.size() % 4 == 1 || (pad > 0 && data.size() % 4 != 4 - pad)) return illegal();
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return illegal();
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero: "QQ==" decodes to A with four zero bits left, while "QR==" leaves
  // a 1 and fails.
  if ((acc & ((1u << bits) - 1)) != 0) return illegal();
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view raw) { return encode(raw, kStandard, true); }

std::string Base64URLEncode(std::string_view raw) { return encode(raw, kURL, false); }

Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStandardValues, true); }

Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURLValues, false); }

Result<std::string> JWTPayload(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return Fail("invalid JWT format");
  std::string_view payload = token.substr(first + 1);
  // Only the segment between the first and second dots is decoded; without a second dot, the rest
  // of the token is used.
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  return Base64URLDecode(payload);
}

}  // namespace qelm
