/*
 * Connects to DonatePay. A Centrifugo WebSocket gives instant pushes, while the transactions list,
 * read through doJSON, moves the cursor and catches up on missed donations; while the socket is
 * down the connector polls that list instead. run loops socketOnce, which gets a socket token,
 * dials, connects, gets a channel token and subscribes, then reads pushes while a poller thread
 * re-reads the list and a pinger keeps the link alive. A push and its listed transaction are
 * matched by a key of donor, sum and text: pushes wait in the service's pending keys and listings
 * in listed_, so whichever side arrives second is not delivered again.
 */
#include "donations/donatepay.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "applog/log.h"
#include "core/base64.h"
#include "core/task_group.h"
#include "core/text.h"
#include "donations/api.h"
#include "donations/connect.h"
#include "donations/history.h"
#include "net/http.h"

namespace qelm::donations {

using namespace std::chrono_literals;

namespace {

// Prefix of a listed transaction's id. Pushes use "donatepay:n" plus the notification id, so the
// two forms never collide.
constexpr std::string_view kPrefix = "donatepay:";
// How long a listed transaction waits for its push.
constexpr auto kPushMemory = 10min;
// A transaction belongs to a push only when it was made before the push
// arrived; the slack covers the two clocks' difference.
constexpr auto kPushSlack = 5min;
// The page size of the live list.
constexpr size_t kListLimit = 25;
// A listed donation older than this when it is delivered is marked Missed.
constexpr auto kMissedAfter = 10min;
// Listed transactions older than this are not recovered at all.
constexpr auto kRecoverWithin = 12h;
// Bounds the reads of one list fetch; each rate-limit answer uses one read, and any other error
// ends the fetch at once.
constexpr int kRefreshAttempts = 6;

// Compares through LowerUnicode, so "SUCCESS" matches "success".
bool equalFold(std::string_view a, std::string_view b) { return LowerUnicode(a) == LowerUnicode(b); }

// "YYYY-MM-DD HH:MM:SS[.fraction]" as civil time plus the fraction.
bool readCivil(std::string_view s, cctz::civil_second& cs, std::chrono::nanoseconds& frac) {
  int y, mo, d, h, mi, se;
  int used = 0;
  std::string text(s);
  // %4d and %2d also accept fewer digits and leading spaces, so used must be exactly 19 to hold
  // the fixed "YYYY-MM-DD HH:MM:SS" width. For example, a one-digit month reads six fields but
  // stops short of 19.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6) return false;
  if (used != 19) return false;
  std::string_view rest = s.substr(19);
  frac = std::chrono::nanoseconds(0);
  if (!rest.empty()) {
    // A dot must be followed by at least one digit; any other text after the seconds fails.
    if (rest[0] != '.' || rest.size() < 2) return false;
    long long ns = 0;
    int digits = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return false;
      // Only the first nine digits count; further ones are checked but dropped, so the fraction is
      // truncated to nanoseconds.
      if (digits < 9) ns = ns * 10 + (c - '0');
      ++digits;
    }
    // Short fractions are scaled up: ".5" reads 5 and becomes 500000000 ns.
    for (int i = std::min(digits, 9); i < 9; ++i) ns *= 10;
    frac = std::chrono::nanoseconds(ns);
  }
  cs = cctz::civil_second(y, mo, d, h, mi, se);
  // civil_second normalises out-of-range fields; a date that changed is no date.
  return cs.year() == y && cs.month() == mo && cs.day() == d && cs.hour() == h && cs.minute() == mi &&
         cs.second() == se;
}

}  // namespace

// The token must have exactly three dot-separated parts. Any failure to decode the payload, parse
// it or find "sub" gives "", which socketOnce reports as no user id.
std::string jwtSubject(std::string_view token) {
  if (std::count(token.begin(), token.end(), '.') != 2) return "";
  auto raw = JWTPayload(token);
  if (!raw) return "";
  auto v = ParseJSON(*raw);
  if (!v) return "";
  return std::string(TrimUnicodeSpace(flexString(JSONReader(*v).Member("sub"))));
}

// Accepts a plain string, read by parseTime, or an object with "date" and "timezone". An object
// with a loadable zone and a date in the fixed civil form is converted in that zone; otherwise its
// date string falls back to parseTime. Anything else, or an object without a usable date, gives
// the zero Time.
Time donatePayTime(const json& raw) {
  JSONReader r(raw);
  if (r.IsString()) return parseTime(r.AsStr());
  if (!r.IsObject()) return Time{};
  std::string date = r.Str("date");
  if (!r.Ok() || TrimUnicodeSpace(date).empty()) return Time{};
  std::string zone = r.Str("timezone");
  cctz::time_zone tz;
  cctz::civil_second cs;
  std::chrono::nanoseconds frac{};
  if (!TrimUnicodeSpace(zone).empty() && cctz::load_time_zone(std::string(TrimUnicodeSpace(zone)), &tz) &&
      readCivil(TrimUnicodeSpace(date), cs, frac)) {
    auto at = cctz::convert(cs, tz).time_since_epoch();
    // Beyond the years Time holds (1678 to 2261) the conversion overflowed.
    constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Time::duration::max()) - std::chrono::seconds(1);
    // kLimit keeps the cast to Time::duration from overflowing. The one-second margin leaves room
    // for the fraction added next.
    if (at > kLimit || at < -kLimit) return Time{};
    return Time(std::chrono::duration_cast<Time::duration>(at) + frac);
  }
  return parseTime(date);
}

// Any lowered message mentioning "token", "токен" or "unauth" counts as a refused token.
bool isDonatePayAuthMessage(std::string_view message) {
  std::string m = LowerUnicode(message);
  return m.find("token") != std::string::npos || m.find("токен") != std::string::npos ||
         m.find("unauth") != std::string::npos;
}

// A loose substring match on the lowered text: "429", "many", "част" or "limit" anywhere marks a
// rate limit.
bool isDonatePayRateLimit(std::string_view message) {
  std::string m = LowerUnicode(message);
  for (std::string_view w : {"429", "many", "част", "limit"}) {
    if (m.find(w) != std::string::npos) return true;
  }
  return false;
}

// Reads one listed transaction; a member of another type fails it, and r.Err names the member. The
// donor is the trimmed vars.name or else "what", and the text is the trimmed vars.comment or else
// "comment". The id gets kPrefix only when present, so a transaction without one keeps an empty ID
// and the caller drops it.
Result<dpTransaction> decodeDPTransaction(const json& v) {
  if (!v.is_object()) return Fail("транзакция не является объектом");
  JSONReader r(v);
  dpTransaction t;
  std::string what = r.Str("what"), currency = r.Str("currency"), comment = r.Str("comment");
  t.type = r.Str("type");
  t.status = r.Str("status");
  std::string name, varComment;
  // An empty "vars" comes as [] from some accounts.
  if (JSONReader vars = r.Member("vars"); !vars.IsArray()) {
    name = vars.Str("name");
    varComment = vars.Str("comment");
  }
  if (!r.Ok()) return Failf("поля транзакции другого типа ({})", r.Err());
  // A sum that flexNumber cannot read fails the whole transaction.
  auto sum = flexNumber(r.Member("sum"));
  if (!sum) return Fail(sum.error());
  Donation& d = t.record;
  if (r.Member("id").Present()) d.ID = std::string(kPrefix) + flexString(r.Member("id"));
  d.Provider = std::string(kDonatePay);
  d.User = std::string(TrimUnicodeSpace(name));
  if (d.User.empty()) d.User = what;
  d.Message = std::string(TrimUnicodeSpace(varComment));
  if (d.Message.empty()) d.Message = comment;
  d.Amount = *sum;
  d.Currency = currency;
  // A present created_at goes through donatePayTime, so an unreadable one gives the zero Time.
  if (JSONReader at = r.Member("created_at"); at.Present()) d.CreatedAt = donatePayTime(*at.Value());
  return t;
}

// For example, "donatepay:42" gives "42"; an id without the prefix comes back unchanged.
std::string dpRawID(const Donation& d) {
  std::string_view id = d.ID;
  if (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  return std::string(id);
}

// A status other than "success" becomes an error. A rate-limit wording or code 429 gives a 10 s
// rate limit, token wording gives an auth error, and anything else gives a labelled error. On the
// live list, "user"-status rows are also kept and marked as tests; otherwise only an empty or
// "success" status passes.
Result<dpPage> readDonatePayAnswer(const json& answer, bool liveList) {
  if (!answer.is_object()) return Failf("{}: неожиданный ответ: ответ не является объектом", kDonatePayLabel);
  // Loose: a status, message or code of another type reads as unset, and the
  // answer counts as an error without a text.
  JSONReader r(answer);
  std::string status = r.Str("status"), message = r.Str("message");
  std::int64_t code = r.Int("code");
  if (!equalFold(status, "success")) {
    std::string m(TrimUnicodeSpace(message));
    if (m.empty()) m = "сервис вернул ошибку";
    if (isDonatePayRateLimit(m) || code == 429) return Fail(rateLimitError(10s));
    std::string text = fmt::format("{}: {}", kDonatePayLabel, m);
    if (isDonatePayAuthMessage(m)) return Fail(authError(Error(text)));
    return Fail(text);
  }
  JSONReader data = r.Member("data");
  if (!data.IsArray()) return Failf("{}: неожиданный ответ: список транзакций не является массивом", kDonatePayLabel);
  dpPage page;
  // listed counts every entry the service sent, skipped or not, so paging follows the service's
  // page size rather than what survived the filters.
  page.listed = data.Size();
  for (const json& e : *data.Value()) {
    auto t = decodeDPTransaction(e);
    if (!t) skippedEntry(kDonatePayLabel, t.error());
    // Entries that fail to decode are logged; those, and entries without a raw id, are dropped.
    if (!t || dpRawID(t->record).empty()) continue;
    // An empty type is taken as a donation, just as an empty status is taken as success below.
    if (!t->type.empty() && !equalFold(t->type, "donation")) continue;
    bool user = equalFold(t->status, "user");
    if (!t->status.empty() && !equalFold(t->status, "success") && !(liveList && user)) continue;
    // Each kept entry is normalized, then flagged as a test when its status was "user".
    Donation d = t->record.normalized();
    d.Test = user;
    page.donations.push_back(std::move(d));
  }
  return page;
}

// Joins the lowered, trimmed donor, the sum to two decimals and the trimmed text with NUL bytes,
// so the fields cannot run into each other. For example, " Ann ", 100 and "hi " key as "ann",
// "100.00", "hi"; the text keeps its case.
std::string pushedKey(const Donation& d) {
  std::string key = LowerUnicode(TrimUnicodeSpace(d.User));
  key.push_back('\0');
  key += fmt::format("{:.2f}", d.Amount);
  key.push_back('\0');
  key += TrimUnicodeSpace(d.Message);
  return key;
}

// Pages hold 100 entries, and page n skips n*100. Another page is reported while a page listed a
// full 100, even when some of its entries were filtered out.
Result<HistoryPage> donatePayHistoryPage(const Context& ctx, const Service& svc, std::string_view key, int page) {
  net::HTTPRequest req;
  req.url = std::string(TrimTrailing(svc.urls().DonatePayAPI, '/')) + "/api/v1/transactions?" +
            net::EncodeQuery({{"access_token", std::string(key)},
                              {"limit", "100"},
                              {"order", "DESC"},
                              {"skip", std::to_string(page * 100)},
                              {"status", "success"},
                              {"type", "donation"}});
  req.SetHeader("Accept", "application/json");
  json answer;
  if (auto st = doJSON(ctx, *svc.httpClient(), std::move(req), kDonatePayLabel, &answer); !st) return Fail(st.error());
  auto got = readDonatePayAnswer(answer, false);
  if (!got) return Fail(got.error());
  return HistoryPage{std::move(got->donations), got->listed >= 100};
}

// ---- the connector ----

Result<json> DonatePayConnector::socketCall(const Context& ctx, const Service& svc, json body) {
  // The access token goes both in the query and in the JSON body.
  net::HTTPRequest req;
  req.method = "POST";
  req.url = std::string(TrimTrailing(svc.urls().DonatePayAPI, '/')) + "/api/v2/socket/token?" + net::EncodeQuery({{"access_token", token_}});
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Accept", "application/json");
  body["access_token"] = token_;
  req.body = EncodeJSON(body);
  json answer;
  if (auto st = doJSON(ctx, *svc.httpClient(), std::move(req), kDonatePayLabel, &answer); !st) return Fail(st.error());
  return answer;
}

// byMessage is cleared first, so a transport failure never reads as the service's own rate-limit
// answer.
Result<std::vector<Donation>> DonatePayConnector::fetch(const Context& ctx, const Service& svc, int page, bool* byMessage) {
  *byMessage = false;
  net::HTTPRequest req;
  std::vector<std::pair<std::string, std::string>> query = {
      {"access_token", token_}, {"limit", std::to_string(kListLimit)}, {"order", "DESC"}, {"type", "donation"}};
  // The first page keeps the address it always had.
  if (page > 0) query.emplace_back("skip", std::to_string(static_cast<size_t>(page) * kListLimit));
  req.url = std::string(TrimTrailing(svc.urls().DonatePayAPI, '/')) + "/api/v1/transactions?" + net::EncodeQuery(query);
  req.SetHeader("Accept", "application/json");
  json answer;
  if (auto st = doJSON(ctx, *svc.httpClient(), std::move(req), kDonatePayLabel, &answer); !st) return Fail(st.error());
  // The live list is read with liveList set, so "user"-status rows come back as test donations.
  auto got = readDonatePayAnswer(answer, true);
  if (!got) {
    // The service's own rate-limit answer names no wait: the connector's applies.
    *byMessage = got.error().Is(kRateLimitError);
    return Fail(got.error());
  }
  return std::move(got->donations);
}

// Each attempt first waits its turn on the slot named by key(), spaced by listSpacing. A
// rate-limit failure delays that slot, by the connector's rateLimitWait when the service said so
// in its message or else by the attached Retry-After wait, and then tries again. Any other error
// returns at once.
Result<std::vector<Donation>> DonatePayConnector::fetchPaced(const Context& ctx, const RunEnv& env, int page) {
  Service& svc = env.svc();
  const std::string slot = key();
  Status last;
  for (int attempt = 0, retries = 0; attempt < kRefreshAttempts; ++attempt) {
    // If the wait is cut short, the context's error is returned.
    if (!svc.waitTurn(ctx, slot, t_.listSpacing)) return Fail(ctx.Err().error());
    bool byMessage = false;
    auto list = fetch(ctx, svc, page, &byMessage);
    if (list) return list;
    last = Fail(list.error());
    // attempt and retries advance together, so at most kRefreshAttempts reads happen; the sixth
    // rate-limit answer is the one returned.
    if (!list.error().Is(kRateLimitError) || retries >= kRefreshAttempts - 1) return Fail(last.error());
    ++retries;
    if (byMessage) {
      svc.delayTurn(slot, t_.rateLimitWait);
    } else {
      svc.delayTurn(slot, rateLimitWait(list.error()));
    }
  }
  return Fail(last.error());
}

Status DonatePayConnector::refresh(const Context& ctx, const RunEnv& env) {
  // Back through the pages until the cursor, so an outage of more than one
  // page of transactions is not cut short.
  auto list = readBack(
      [&](int page) -> Result<CatchUpPage> {
        auto got = fetchPaced(ctx, env, page);
        if (!got) return Fail(got.error());
        // A full page of kListLimit entries means more may lie behind it.
        bool more = got->size() >= kListLimit;
        return CatchUpPage{std::move(*got), more};
      },
      [&](const Donation& d) { return !env.owed(dpRawID(d), d.CreatedAt, true); });
  if (!list) return Fail(list.error());
  recoverPolled(env, *list);
  return {};
}

// Without a cursor yet, the whole list goes to recoverMissed. Otherwise the list is walked from
// its end, skipping ids at or below the cursor and transactions older than kRecoverWithin. Each
// remaining transaction either matches a pending push, which only advances the cursor, or is
// delivered and remembered in listed_ so a later push of it is dropped.
void DonatePayConnector::recoverPolled(const RunEnv& env, const std::vector<Donation>& list) {
  Service& svc = env.svc();
  Cursor c = svc.cursor(env.provider());
  if (TrimUnicodeSpace(c.LastID).empty()) {
    env.recoverMissed(list, dpRawID, true);
    return;
  }
  Time now = svc.now();
  std::int64_t from = numericID(c.LastID);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::string raw = dpRawID(*it);
    std::int64_t id = numericID(raw);
    // Ids are compared through numericID rather than as strings.
    if (id <= from || it->CreatedAt < now - kRecoverWithin) continue;
    // A transaction made well after its push arrived is another donation of
    // the same donor, sum and text, not the pushed one.
    Time made = it->CreatedAt;
    std::string k = pushedKey(*it);
    // A pending push matches only a transaction made no later than 5 minutes after the push
    // arrived. For example, a push at 12:00 matches transactions made up to 12:05.
    if (svc.takePending(env.provider(), k, [&](const PendingKey& p) { return made <= p.At + kPushSlack; })) {
      // Delivered by its push: the cursor moves past it, in the same write
      // that forgets the push.
      env.advance(raw, made, true);
      continue;
    }
    Donation d = *it;
    // Marked Missed when the transaction is more than 10 minutes old at delivery.
    d.Missed = d.CreatedAt < now - kMissedAfter;
    // Remembered before delivery, so a push handled meanwhile on the read thread already finds the
    // key.
    rememberListed(k, now);
    env.deliver(std::move(d), raw, made, true);
  }
}

// Entries 10 minutes old or more are dropped on each add, so listed_ holds only recent listings.
// mu_ guards it between the poller and the reading thread.
void DonatePayConnector::rememberListed(std::string key, Time now) {
  std::lock_guard lk(mu_);
  std::erase_if(listed_, [&](const Pushed& p) { return p.at <= now - kPushMemory; });
  listed_.push_back({std::move(key), now});
}

// Removes only the first recent match, so one listing absorbs exactly one push; two identical
// listings absorb two.
bool DonatePayConnector::alreadyListed(const std::string& key, Time now) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(listed_.begin(), listed_.end(),
                         [&](const Pushed& p) { return p.key == key && p.at > now - kPushMemory; });
  if (it == listed_.end()) return false;
  listed_.erase(it);
  return true;
}

// Reads data.data.notification. Anything else, and any type other than donation, is ignored
// silently, while a donation without an id, vars or a readable sum is logged and skipped.
void DonatePayConnector::fromSocket(const RunEnv& env, const json& data) {
  JSONReader r(data, "data");
  JSONReader n = r.Member("data").Member("notification");
  if (!r.Ok() || !n.IsObject()) return;
  if (!equalFold(n.Str("type"), "donation") || !r.Ok()) return;
  std::string id = flexString(n.Member("id"));
  if (TrimUnicodeSpace(id).empty()) {
    skippedEntry(kDonatePayLabel, Error("донат без id"));
    return;
  }
  Donation d;
  // The notification id is not the transaction's id, so this donation can only be matched to its
  // transaction by key.
  d.ID = "donatepay:n" + id;
  d.Provider = std::string(kDonatePay);
  // Without its vars a push names no donor and no sum: it is no donation.
  JSONReader vars = n.Obj("vars");
  if (!r.Ok() || !vars.Present()) {
    skippedEntry(kDonatePayLabel, Error(r.Ok() ? std::string("data.data.notification.vars: нет данных доната") : r.Err()));
    return;
  }
  d.User = std::string(TrimUnicodeSpace(vars.Str("name")));
  d.Message = std::string(TrimUnicodeSpace(vars.Str("comment")));
  d.Currency = vars.Str("currency");
  auto sum = flexNumber(vars.Member("sum"));
  if (!sum) {
    skippedEntry(kDonatePayLabel, sum.error());
    return;
  }
  d.Amount = *sum;
  if (!r.Ok()) {
    skippedEntry(kDonatePayLabel, Error(r.Err()));
    return;
  }
  // A created_at of another type reads as unknown (the time of arrival).
  if (JSONReader at = n.Member("created_at"); at.IsString()) d.CreatedAt = parseTime(at.AsStr());
  // The service clock is used both for a missing time and for matching against listed_.
  Time now = env.svc().now();
  if (IsZero(d.CreatedAt)) d.CreatedAt = now;
  // Keyed after normalisation, as the polled transaction is: a push without
  // a name must meet its transaction, which reads "Аноним".
  Donation norm = d.normalized();
  std::string k = pushedKey(norm);
  // The list was read between the payment and its push: the donation is
  // out already under its transaction's id.
  if (alreadyListed(k, now)) {
    applog::Info("donatepay push of a listed donation", {{"id", norm.ID}});
    return;
  }
  // The push is kept with its delivery, so a list read after any restart
  // still knows the transaction was handed out. The push moves no cursor:
  // the transaction ids are the list's.
  env.deliver(std::move(norm), "", Time{}, true, std::move(k));
}

// Reads the list back to back until `until`, paced only by fetchPaced, and shows each success as
// connected with the degraded text. Returns false only on a refused token, after showing
// kDonatePayRefused; a cancel returns true, and run checks ctx itself.
bool DonatePayConnector::poll(const Context& ctx, const RunEnv& env, std::chrono::steady_clock::time_point until,
                              const std::string& text) {
  while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
    Status st = refresh(ctx, env);
    if (ctx.Done()) return true;
    if (st) {
      env.status(kStateConnected, text);
    } else if (st.error().Is(kAuthError)) {
      env.status(kStateError, kDonatePayRefused);
      return false;
    } else {
      env.status(kStateError, st.error().Message());
    }
  }
  return true;
}

// Works like runConnections, but each socket failure is followed by a window of polling rather
// than a bare wait. The window is the backoff's next wait plus degradedExtra: a 5 s wait with 10 s
// extra polls for 15 s before the next socket attempt.
void DonatePayConnector::run(const Context& ctx, const RunEnv& env) {
  core::Backoff schedule = env.reconnect();
  while (!ctx.Done()) {
    auto started = std::chrono::steady_clock::now();
    Status st = socketOnce(ctx, env);
    if (ctx.Done()) return;
    if (!st && st.error().Is(kAuthError)) {
      env.status(kStateError, kDonatePayRefused);
      return;
    }
    // A clean return means the socket ended without an error of its own.
    std::string reason = st ? "соединение потеряно" : st.error().Message();
    applog::Warn("donatepay socket", {{"err", env.scrub(reason)}});
    schedule.AttemptLasted(std::chrono::steady_clock::now() - started);
    auto window = schedule.Next() + t_.degradedExtra;
    std::string text = "мгновенные события DonatePay недоступны (" + reason + "), донаты проверяются раз в несколько секунд";
    if (!poll(ctx, env, std::chrono::steady_clock::now() + window, text)) return;
  }
}

// Runs one socket connection in order: token call, JWT subject as user id, dial, Centrifugo
// connect, channel token for "$public:<user>", then subscribe. After that it starts the poller and
// the pinger and reads until a read fails or the subscription is refused. It returns no error only
// when runner has ended.
Status DonatePayConnector::socketOnce(const Context& runner, const RunEnv& env) {
  const Service& svc = env.svc();
  auto tokenAnswer = socketCall(runner, svc, json::object());
  if (!tokenAnswer) return Fail(tokenAnswer.error());
  JSONReader tokenReader(*tokenAnswer);
  std::string socketToken = tokenReader.Str("token"), message = tokenReader.Str("message");
  if (TrimUnicodeSpace(socketToken).empty()) {
    // A missing token with token wording is a refused key that ends the runner; any other missing
    // token is retried.
    if (isDonatePayAuthMessage(message)) return Fail(authError(Error(fmt::format("{}: {}", kDonatePayLabel, message))));
    return Fail("DonatePay не выдал токен сокета");
  }
  std::string user = jwtSubject(socketToken);
  if (user.empty()) return Fail("DonatePay не вернул ID пользователя");

  Timings t = svc.timings();
  // conn is a child of runner; CancelOnExit cancels it on every return, so everything waiting on
  // conn stops with this call.
  Context conn = runner.WithCancel();
  CancelOnExit endConn(conn);

  auto dialed = dialSocket(conn, svc.urls().DonatePaySocket, t.handshake);
  if (!dialed) return Failf("сокет DonatePay: {}", dialed.error().Message());
  net::WebSocket& ws = **dialed;
  if (auto st = ws.WriteText(centrifugo::ConnectFrame(socketToken)); !st) return Failf("сокет DonatePay: {}", st.error().Message());
  // Only the connect reply waits on connectReply; later reads use socketRead.
  ws.SetReadDeadline(std::chrono::steady_clock::now() + t.connectReply);
  auto reply = ws.Read(conn);
  if (!reply) return Failf("сокет DonatePay: {}", reply.error().Message());
  auto client = centrifugo::ConnectReplyClient(reply->data);
  // A non-JSON reply and a refused or clientless one fail the same way.
  if (!client || client->empty()) return Fail("сокет DonatePay не принял подключение");

  std::string channel = "$public:" + user;
  // The channel call names the client id from the connect reply. Its answer is searched for a
  // matching channel with a non-blank token.
  auto chAnswer = socketCall(conn, svc, json{{"channels", json::array({channel})}, {"client", *client}});
  if (!chAnswer) return Fail(chAnswer.error());
  std::string chToken;
  if (JSONReader list = JSONReader(*chAnswer).Member("channels"); list.IsArray()) {
    for (const json& e : *list.Value()) {
      JSONReader one(e);
      std::string ch = one.Str("channel"), tok = one.Str("token");
      if (one.Ok() && ch == channel && !TrimUnicodeSpace(tok).empty()) {
        chToken = tok;
        break;
      }
    }
  }
  if (chToken.empty()) return Fail("DonatePay не выдал доступ к каналу донатов");
  if (auto st = ws.WriteText(centrifugo::SubscribeFrame(channel, chToken)); !st) return Failf("сокет DonatePay: {}", st.error().Message());

  // The refresh slot holds one request: a burst of pushes during a read
  // asks for one more read, not one per push.
  std::mutex slotMu;
  std::condition_variable_any slotCV;
  // pending starts true, so the poller reads the list once right after subscribing.
  bool pending = true;
  auto request = [&] {
    {
      std::lock_guard lk(slotMu);
      pending = true;
    }
    slotCV.notify_all();
  };
  std::jthread poller = core::StartThread([&] {
    for (;;) {
      {
        std::unique_lock lk(slotMu);
        // The poller wakes on a request or after pollTicker, so the list is also read on a timer
        // when no pushes come.
        conn.WaitFor(slotCV, lk, t_.pollTicker, [&] { return pending; });
        if (conn.Done()) return;
        pending = false;
      }
      Status st = refresh(conn, env);
      if (conn.Done()) return;
      if (st) {
        env.status(kStateConnected);
      } else if (st.error().Is(kAuthError)) {
        // On a refused token the poller closes the socket and stops, leaving the reading side to
        // end the connection.
        ws.Close();
        return;
      } else {
        env.status(kStateError, st.error().Message());
      }
    }
  });
  // Ping ids start at 101 and grow by one per ping, apart from the 1 and 2 of connect and
  // subscribe; only the pinger thread touches nextPing.
  std::int64_t nextPing = 101;
  std::jthread pinger = core::StartThread([&, every = t.pingEvery] {
    pingLoop(conn, ws, every, [&] { return centrifugo::PingFrame(nextPing++); });
  });
  // Both tasks end before this connection returns, so the degraded reads
  // that follow never overlap a read of theirs.
  auto stopTasks = [&] {
    conn.Cancel();
    // The notify wakes a poller waiting on slotCV, so it sees conn as done before the join.
    slotCV.notify_all();
    if (poller.joinable()) poller.join();
    if (pinger.joinable()) pinger.join();
  };

  Status failed;
  for (;;) {
    // Every read gets a fresh socketRead deadline, so a socket silent for longer than that fails
    // the read and ends the connection.
    ws.SetReadDeadline(std::chrono::steady_clock::now() + t.socketRead);
    auto msg = ws.Read(conn);
    if (!msg) {
      failed = Fail(msg.error());
      break;
    }
    Status refused;
    bool whole = forEachLine(msg->data, [&](std::string_view line) {
      auto v = ParseJSON(line);
      if (!v || !v->is_object()) return true;
      JSONReader frame(*v);
      std::int64_t id = frame.Int("id");
      if (!frame.Ok()) return true;
      // Id 2 is the subscribe reply. An error in it stops the message walk and ends the connection
      // with that text.
      if (id == 2) {
        if (JSONReader e = frame.Member("error"); e.Present()) {
          std::string why = e.IsObject() ? e.Str("message") : std::string();
          refused = Failf("DonatePay не дал подписаться на канал донатов: {}", why);
          return false;
        }
        return true;
      }
      // Other replies, pings among them, are ignored; only id-less frames of the channel are
      // treated as pushes.
      if (id != 0) return true;
      JSONReader result = frame.Member("result");
      if (!result.Present() || result.Str("channel") != channel || !frame.Ok()) return true;
      applog::Info("donatepay socket message", {{"bytes", static_cast<std::int64_t>(line.size())}});
      if (JSONReader data = result.Member("data"); data.Present()) fromSocket(env, *data.Value());
      // Every push of the channel, donation or not, asks the poller for one more list read.
      request();
      return true;
    });
    if (!whole) {
      stopTasks();
      // A refused subscription returns a plain error, so run falls back to polling and tries the
      // socket again later.
      return refused;
    }
  }
  stopTasks();
  // A read that failed because runner ended returns no error; any other read failure is reported
  // with the socket prefix.
  if (runner.Done()) return {};
  return Failf("сокет DonatePay: {}", failed.error().Message());
}

}  // namespace qelm::donations
