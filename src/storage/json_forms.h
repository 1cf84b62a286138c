/*
 * Defines the JSON shapes of the stored rows: one to_json template per row, page and viewer type,
 * plus a reader for the chat history query. Each to_json builds its object in the row's field
 * order, so a key-ordered JSON type such as ordered_json keeps that order when dumped. Every time
 * field goes through jsonform::Time, so all times share one format. A page writes its lists as
 * empty arrays when it has no rows. Reading a query goes through JSONReader, and from_json routes
 * get<ChatHistoryQuery>() through that same reader.
 */
#pragma once
// The JSON forms of the rows that reach the front end and the overlays.
// Keys keep the field order; times are RFC 3339 ("0001-01-01T00:00:00Z" for
// the zero time), as every JSON time of the system.
#include "core/json.h"
#include "core/json_reader.h"
#include "core/timefmt.h"
#include "storage/ach_store.h"
#include "storage/chat_store.h"
#include "storage/dade_store.h"
#include "storage/donations_store.h"

namespace qelm::storage {

namespace jsonform {
// Single formatter for time fields, so the zero time comes out as "0001-01-01T00:00:00Z" rather
// than an empty value; the test checks this on an unset StreamRow.
inline std::string Time(qelm::Time t) { return FormatJSONTime(t); }
}  // namespace jsonform

template <class J>
void to_json(J& j, const ChatMessageRow& r) {
  // The key order of this list is the order an ordered JSON type dumps them in, so moving an entry
  // changes the output the front end sees.
  j = J{{"id", r.ID},     {"twitchMsgId", r.TwitchMsgID}, {"user", r.User},
        {"userId", r.UserID}, {"text", r.Text},       {"color", r.Color},
        {"badgesJson", r.BadgesJSON}, {"createdAt", r.CreatedAt}};
}
template <class J>
void to_json(J& j, const ChatEventRow& r) {
  j = J{{"id", r.ID}, {"kind", r.Kind}, {"payload", r.Payload}, {"createdAt", r.CreatedAt}};
}
template <class J>
void to_json(J& j, const ChatModActionRow& r) {
  j = J{{"id", r.ID}, {"kind", r.Kind}, {"target", r.Target}, {"duration", r.Duration}, {"createdAt", r.CreatedAt}};
}
template <class J>
void to_json(J& j, const ChatHistoryPage& p) {
  // The lists are built from the vectors first; the two lines below then replace them with
  // J::array() when a vector is empty.
  j = J{{"messages", p.Messages}, {"events", p.Events}, {"nextCursor", p.NextCursor}, {"hasMore", p.HasMore}};
  // Empty lists stay lists, never null.
  if (p.Messages.empty()) j["messages"] = J::array();
  if (p.Events.empty()) j["events"] = J::array();
}
// Missing keys keep their zero values; a key of the wrong type is an error
// of r.
inline void ReadJSON(const JSONReader& r, ChatHistoryQuery& q) {
  // Each field takes what r returns for its key. The test parses
  // {"beforeId":5,"search":"x","events":true} and gets Author "".
  q.BeforeID = r.Int("beforeId");
  q.Search = r.Str("search");
  q.Author = r.Str("author");
  q.From = r.Str("from");
  q.To = r.Str("to");
  q.Events = r.Bool("events");
}
// The same for nlohmann's get<>(): the values of the right type are read.
inline void from_json(const json& j, ChatHistoryQuery& q) { ReadJSON(JSONReader(j), q); }

template <class J>
void to_json(J& j, const DonationRow& r) {
  j = J{{"id", r.ID},
        {"provider", r.Provider},
        {"user", r.User},
        {"userKey", r.UserKey},
        {"message", r.Message},
        {"amount", r.Amount},
        {"currency", r.Currency},
        {"amountMain", r.AmountMain},
        {"createdAt", jsonform::Time(r.CreatedAt)},
        {"receivedAt", jsonform::Time(r.ReceivedAt)},
        {"missed", r.Missed},
        {"excluded", r.Excluded},
        {"source", r.Source},
        {"recordOnly", r.RecordOnly}};
}
template <class J>
void to_json(J& j, const StreamRow& r) {
  j = J{{"id", r.ID},
        {"startedAt", jsonform::Time(r.StartedAt)},
        {"endedAt", jsonform::Time(r.EndedAt)},
        {"lastSeenAt", jsonform::Time(r.LastSeenAt)},
        {"source", r.Source},
        {"title", r.Title}};
}
template <class J>
void to_json(J& j, const DonationPage& p) {
  // Total is written next to the page's items, so it is not the length of "items".
  j = J{{"items", p.Items}, {"total", p.Total}};
  if (p.Items.empty()) j["items"] = J::array();
}
template <class J>
void to_json(J& j, const ChatterActivity& r) {
  j = J{{"user", r.User}, {"userId", r.UserID}, {"messages", r.Messages}, {"badgesJson", r.BadgesJSON},
        {"firstAt", r.FirstAt}};
}
template <class J>
void to_json(J& j, const GachaSpinStat& r) {
  j = J{{"userId", r.UserID}, {"user", r.User}, {"spins", r.Spins}, {"newCards", r.NewCards}};
}
template <class J>
void to_json(J& j, const GachaRareDrop& r) {
  j = J{{"user", r.User}, {"itemName", r.ItemName}, {"rarity", r.Rarity}, {"at", r.At}};
}

template <class J>
void to_json(J& j, const AchViewer& v) {
  j = J{{"subject", v.Subject}, {"userId", v.UserID}, {"login", v.Login}, {"name", v.Name},
        {"firstSeen", jsonform::Time(v.FirstSeen)}, {"lastSeen", jsonform::Time(v.LastSeen)}};
}
template <class J>
void to_json(J& j, const AchViewerSearch& v) {
  // The base viewer's keys go in first, so "subject" stays the first key and "granted" is appended
  // after them.
  to_json(j, static_cast<const AchViewer&>(v));
  j["granted"] = v.Granted;
}
template <class J>
void to_json(J& j, const AchGrant& g) {
  j = J{{"subject", g.Subject}, {"achievementId", g.AchievementID}, {"name", g.Name},
        {"grantedAt", jsonform::Time(g.GrantedAt)}, {"streamId", g.StreamID}, {"notified", g.Notified}};
}

template <class J>
void to_json(J& j, const DadeRequestRow& r) {
  j = J{{"id", r.ID},
        {"feature", r.Feature},
        {"source", r.Source},
        {"user", r.User},
        {"userKey", r.UserKey},
        {"prompt", r.Prompt},
        {"result", r.Result},
        {"verdict", r.Verdict},
        {"image", r.Image},
        {"provider", r.Provider},
        {"model", r.Model},
        {"cost", r.Cost},
        {"costReal", r.CostReal},
        {"status", r.Status},
        {"error", r.Error},
        {"createdAt", jsonform::Time(r.CreatedAt)},
        {"updatedAt", jsonform::Time(r.UpdatedAt)}};
}

}  // namespace qelm::storage
