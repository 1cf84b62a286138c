#pragma once
// Rows and query shapes of the chat history. The queries are DB's methods
// (storage/db.h); a caller of them includes this header to use the rows.
#include <cstdint>
#include <string>
#include <vector>

namespace qelm::storage {

struct ChatMessageRow {
  int64_t ID = 0;
  std::string TwitchMsgID, User, UserID, Text, Color, BadgesJSON, CreatedAt;
};
struct ChatEventRow {
  int64_t ID = 0;
  std::string Kind, Payload, CreatedAt;
};
struct ChatModActionRow {
  int64_t ID = 0;
  std::string Kind, Target;
  int64_t Duration = 0;
  std::string CreatedAt;
};
struct ChatHistoryQuery {
  int64_t BeforeID = 0;
  std::string Search, Author, From, To;
  bool Events = false;
};
struct ChatHistoryPage {
  std::vector<ChatMessageRow> Messages;
  std::vector<ChatEventRow> Events;
  int64_t NextCursor = 0;
  bool HasMore = false;
};

}  // namespace qelm::storage
