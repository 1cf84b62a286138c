// Counter rules: donations and stream events changing counters by
// themselves. Each occurrence is matched against every rule of every
// counter; the matching rules of one counter add up into one change. A
// rule in mode "per" fires once for every full `per` units, the rest
// carried over in the remainders of the values file.
//
// onEvent runs on the bus's delivering thread (a redemption on a thread
// of its own), onDonation on the intake's: occurrences may be applied at
// the same time. Remainders change under mu_ only; change takes saveMu_
// and mu_ itself.
#include <cmath>
#include <limits>

#include "core/chat/rules.h"
#include "core/text.h"
#include "services/counter/service.h"

namespace qelm::counter {

namespace {

// Halves away from zero: std::round's rule.
double toHundredths(double v) { return std::round(v * 100) / 100; }

}  // namespace

std::string_view sourceLabel(std::string_view source) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"donation", "донат"},          {"subscribe", "подписка"}, {"resub", "продление подписки"},
      {"subgift", "подарочные сабы"}, {"cheer", "биты"},         {"redemption", "награда за баллы"},
      {"raid", "рейд"},               {"follow", "фоллоу"},
  };
  for (const auto& [s, label] : kLabels)
    if (s == source) return label;
  return {};
}

std::string normalizeWord(std::string_view text) {
  std::string s = LowerUnicode(TrimUnicodeSpace(text));
  constexpr std::string_view kYo = "ё", kYe = "е";
  for (size_t at = s.find(kYo); at != std::string::npos; at = s.find(kYo, at + kYe.size()))
    s.replace(at, kYo.size(), kYe);
  return s;
}

bool containsAny(std::string_view text, std::string_view list) {
  const std::string hay = normalizeWord(text);
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string word = normalizeWord(list.substr(start, end - start));
    if (!word.empty() && hay.find(word) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

bool matches(const Rule& r, std::string_view source, std::string_view message, bool test, double amount) {
  if (!r.Enabled || r.Source != source) return false;
  if (test && !r.Tests) return false;
  if (r.MinAmount > 0 && amount < r.MinAmount) return false;
  if (r.MaxAmount > 0 && amount > r.MaxAmount) return false;
  const bool redemption = source == "redemption";
  if (redemption && !r.Reward.empty() &&
      LowerUnicode(message).find(LowerUnicode(r.Reward)) == std::string::npos)
    return false;
  return r.Keyword.empty() || redemption || containsAny(message, r.Keyword);
}

void Service::onDonation(const donations::Donation& d) {
  const double units = d.AmountMain > 0 ? d.AmountMain : d.Amount;
  applyRules("donation", d.User, d.Message, d.Test, units, units);
}

void Service::onEvent(const chat::OverlayEvent& ev) {
  const std::string kind = chat::CanonicalKind(ev.Kind);
  double units = 1, amount = 1;
  if (kind == "subgift") {
    // A bundle and its single gifts are one occurrence of its size.
    const int64_t gifts = gifts_.Count(std::string(TrimUnicodeSpace(ev.User)), ev, now_());
    if (gifts <= 0) return;
    units = amount = static_cast<double>(gifts);
  } else if (kind == "cheer") {
    units = amount = static_cast<double>(ev.Amount);
  } else if (kind == "raid") {
    units = amount = static_cast<double>(ev.Viewers);
  } else if (kind == "redemption") {
    amount = static_cast<double>(ev.Amount);
  } else if (kind != "subscribe" && kind != "resub" && kind != "follow") {
    return;
  }
  applyRules(kind, ev.User, ev.Message, false, units, amount);
}

void Service::applyRules(std::string_view source, std::string_view user, std::string_view message, bool test,
                         double units, double amount) {
  auto cfg = config();
  if (!cfg) return;
  const std::string who(TrimUnicodeSpace(user));
  const std::string reason(sourceLabel(source));
  for (const auto& c : cfg->Counters) {
    int64_t total = 0;
    // What each "per" rule took, to give back when the change fails.
    std::vector<std::pair<std::string, double>> taken;
    for (const auto& r : c.Rules) {
      if (!matches(r, source, message, test, amount)) continue;
      if (r.Mode == "per") {
        const std::string key = c.ID + ":" + r.ID;
        const int64_t n = takeUnits(key, units, r.Per);
        if (n > 0) taken.emplace_back(key, static_cast<double>(n) * r.Per);
        total = saturatingAdd(total, saturatingMul(n, r.Delta));
      } else {
        total = saturatingAdd(total, r.Delta);
      }
    }
    if (total == 0) continue;
    auto st = change(c.ID, who, reason, [total](int64_t old) { return saturatingAdd(old, total); }).second;
    if (!st) {
      // The units stay to fire with a later occurrence, not spent on a
      // change that never happened.
      for (const auto& [key, back] : taken) giveBack(key, back);
      setError(st.error().Message());
    }
  }
  // A rest that moved but changed no value is written all the same, or an
  // exit would lose it.
  if (auto st = saveIfBehind(); !st) setError(st.error().Message());
}

int64_t Service::takeUnits(const std::string& key, double units, double per) {
  if (!(per > 0) || !(units > 0)) return 0;
  std::lock_guard lock(mu_);
  if (!valuesLocked()) return 0;
  double& rest = remainders_[key];
  const double acc = rest + units;
  // The tiny addend keeps 0.3 / 0.1 from falling just short of 3.
  double n = std::floor(acc / per + 1e-9);
  // Far more firings than any counter can count are as many as it can.
  n = std::min(n, static_cast<double>(std::numeric_limits<int64_t>::max() / 2));
  const double next = toHundredths(acc - per * n);
  if (next != rest) ++gen_;
  rest = next;
  return static_cast<int64_t>(n);
}

void Service::giveBack(const std::string& key, double units) {
  std::lock_guard lock(mu_);
  double& rest = remainders_[key];
  rest = toHundredths(rest + units);
  ++gen_;
}

}  // namespace qelm::counter
