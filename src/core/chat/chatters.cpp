#include "core/chat/chatters.h"

#include <algorithm>
#include <functional>

namespace qelm::chat {

namespace {

// No chat text comes near it (a whole IRC line is 8 KiB); a longer one from
// a broken peer is cut rather than let wrap the length.
constexpr size_t kMaxField = UINT16_MAX;

std::string_view Cap(std::string_view s) { return s.substr(0, std::min(s.size(), kMaxField)); }

}  // namespace

size_t ChatterList::find(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0 || id(entries_[s - 1]) == key) return i;
  }
}

void ChatterList::append(Entry& e, std::string_view key, std::string_view login, std::string_view name) {
  e.at = static_cast<uint32_t>(text_.size());
  e.idLen = static_cast<uint16_t>(key.size());
  e.loginLen = static_cast<uint16_t>(login.size());
  e.nameLen = static_cast<uint16_t>(name.size());
  text_.append(key).append(login).append(name);
}

void ChatterList::grow() {
  std::vector<uint32_t> old;
  old.swap(slots_);
  slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
  for (uint32_t s : old) {
    if (s != 0) slots_[find(id(entries_[s - 1]))] = s;
  }
}

void ChatterList::compact() {
  std::string packed;
  packed.reserve(text_.size() - garbage_);
  for (auto& e : entries_) {
    const size_t len = size_t{e.idLen} + e.loginLen + e.nameLen;
    const auto at = static_cast<uint32_t>(packed.size());
    packed.append(text_, e.at, len);
    e.at = at;
  }
  text_.swap(packed);
  garbage_ = 0;
}

bool ChatterList::Upsert(std::string_view key, std::string_view login, std::string_view displayName, bool isBot) {
  key = Cap(key);
  login = Cap(login);
  displayName = Cap(displayName);
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t slot = find(key);
  if (slots_[slot] != 0) {
    Entry& e = entries_[slots_[slot] - 1];
    const bool botChanged = e.bot != isBot;
    e.bot = isBot;
    const std::string_view oldLogin(text_.data() + e.at + e.idLen, e.loginLen);
    const std::string_view oldName(text_.data() + e.at + e.idLen + e.loginLen, e.nameLen);
    if (oldLogin == login && oldName == displayName) return botChanged;  // the usual case
    if (login.size() == e.loginLen && displayName.size() == e.nameLen) {
      text_.replace(e.at + e.idLen, login.size(), login);
      text_.replace(e.at + e.idLen + e.loginLen, displayName.size(), displayName);
      return true;
    }
    garbage_ += size_t{e.idLen} + e.loginLen + e.nameLen;
    const std::string idCopy(key);  // key may point into text_, which append moves
    append(e, idCopy, login, displayName);
    if (garbage_ * 2 > text_.size()) compact();
    return true;
  }
  Entry e{};
  e.bot = isBot;
  append(e, key, login, displayName);
  entries_.push_back(e);
  slots_[slot] = static_cast<uint32_t>(entries_.size());
  return true;
}

void ChatterList::Assign(const std::vector<Chatter>& chatters) {
  Clear();
  for (const auto& c : chatters) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    if (slots_[find(Cap(c.ID))] != 0) continue;
    (void)Upsert(c.ID, c.Login, c.DisplayName, c.IsBot);
  }
}

void ChatterList::Clear() {
  // The buffers go too: a list that once held a big stream's chatters must
  // not keep their room for the next, smaller one.
  std::string().swap(text_);
  std::vector<Entry>().swap(entries_);
  std::vector<uint32_t>().swap(slots_);
  garbage_ = 0;
}

std::vector<Chatter> ChatterList::ToVector() const {
  std::vector<Chatter> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) {
    const char* p = text_.data() + e.at;
    out.push_back(Chatter{std::string(p, e.idLen), std::string(p + e.idLen, e.loginLen),
                          std::string(p + e.idLen + e.loginLen, e.nameLen), e.bot});
  }
  return out;
}

size_t ChatterList::HeapBytes() const {
  // A short string's room is inside it, not on the heap.
  const size_t text = text_.capacity() > std::string().capacity() ? text_.capacity() : 0;
  return text + entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(uint32_t);
}

}  // namespace qelm::chat
