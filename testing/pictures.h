#pragma once
// Pictures for the tests of picture imports and decoding: ImageMagick (an
// image reader and writer independent of ours) run through the shell, and
// hand-made PNG headers that claim more pixels than their data holds.
#include <cstdint>
#include <string>

namespace qelm::testing {

// Runs cmd through the shell and gives its output (stderr included); a
// non-zero exit fails the test, with the command and its output.
std::string Shell(const std::string& cmd);

// A PNG of a few bytes whose header claims w × h RGBA pixels (its data is
// cut short): a well-formed start a decoder must refuse by its size alone.
std::string PNGHeaderOnly(uint32_t w, uint32_t h);

}  // namespace qelm::testing
