#pragma once
// Unicode rules shared by the chat bus: trimming removes Unicode white space,
// lower case is full Unicode lower-casing, positions are code points.
#include <string>
#include <string_view>
#include <vector>

namespace qelm::chat {

bool IsSpace(char32_t c);
// TrimUnicodeSpace and LowerUnicode of core/text.h, as strings.
std::string Trim(std::string_view s);
std::string Lower(std::string_view s);
// Trim, then lower case.
std::string TrimLower(std::string_view s);
// A channel or login as the bus compares and stores it: trimmed,
// lower-cased, one leading "#" removed ("  #Streamer " is "streamer").
std::string ChannelLogin(std::string_view s);
// The longest chat message Twitch delivers, in characters (code points).
inline constexpr size_t kMaxChatChars = 500;
// s cut to at most max code points, never inside a UTF-8 sequence.
std::string CutCodePoints(std::string_view s, size_t max);

// The text as code points (invalid UTF-8 bytes become U+FFFD).
std::u32string CodePoints(std::string_view s);
std::string ToUTF8(std::u32string_view s);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> SplitSpace(std::string_view s);

}  // namespace qelm::chat
