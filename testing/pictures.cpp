/*
 * Builds inputs for picture tests: a shell runner whose output and exit status feed assertions,
 * and a tiny PNG made of length-prefixed chunks, each ending in its CRC.
 */
#include "testing/pictures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

namespace qelm::testing {

namespace {

uint32_t CRC32(std::string_view d) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : d) {
    c ^= b;
    // One bit per step: the mask is all ones only when the low bit is set, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string BigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace

std::string Shell(const std::string& cmd) {
  std::string out;
  // Stderr is merged so the tool's complaint shows in the failure message.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  auto chunk = [](std::string_view type, const std::string& body) {
    std::string typed = std::string(type) + body;
    // A chunk is its data length (type excluded), then type and data, then the CRC over type plus
    // data.
    return BigEndian(static_cast<uint32_t>(body.size())) + typed + BigEndian(CRC32(typed));
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", BigEndian(w) + BigEndian(h) + std::string("\x08\x06\0\0\0", 5)) + chunk("IDAT", "x") +
         chunk("IEND", "");
}

}  // namespace qelm::testing
