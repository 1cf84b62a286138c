#pragma once
// Text for the Vosk voice, which reads only Cyrillic words and a little
// punctuation: lower-cased, numbers spelt out in Russian, Latin letters
// transliterated, some marks turned into pauses, everything else dropped.
// Pure functions; an empty result means nothing can be spoken.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::tts {

std::string voskText(std::string_view text);

// A run of ASCII digits in words ("2024" → "две тысячи двадцать четыре").
std::string numberWords(std::string_view digits);
// 0…999 in words (none for 0), feminine for a feminine noun.
std::vector<std::string> triple(int n, bool feminine);
// Which form follows a count: 0 "one", 1 "few", 2 "many".
int plural(int64_t count);
// A run of a–z in Cyrillic letters.
std::string translit(std::string_view latin);
// Drops leading marks and blanks before marks.
std::string tidyPunct(std::string_view text);

}  // namespace qelm::tts
