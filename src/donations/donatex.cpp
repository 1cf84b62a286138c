/*
 * Talks to the DonateX service in two ways that share one connector: authorised JSON calls read
 * the account name and newest-first pages of donations, and a SignalR hub reached over a WebSocket
 * pushes new donations. run checks the token, catches up from the list, then holds the hub until
 * it fails, and between hub attempts it reads the list again on a fixed interval. Donations from
 * either path are decoded by decodeDXDonation and get ids prefixed with "donatex:". They reach the
 * environment together with the raw id, so duplicates and the cursor can be matched across both
 * paths.
 */
#include "donations/donatex.h"

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/task_group.h"
#include "core/text.h"
#include "donations/api.h"
#include "donations/connect.h"
#include "donations/history.h"
#include "net/http.h"

namespace qelm::donations {

using namespace std::chrono_literals;

namespace {

// Marks ids as DonateX's in the shared id space; dxRawID strips it again.
constexpr std::string_view kPrefix = "donatex:";
// The catch-up's page size.
constexpr int kCatchUpTake = 20;
// Appended to every status set after the hub drops, while only the list is being read.
constexpr std::string_view kWhileDown = "; донаты проверяются раз в 15 секунд";

// Trailing slashes are trimmed first, so an API base of ".../api/" and one of ".../api" give the
// same hub address, ".../api/public-donations-hub".
std::string hubAddress(const Service& svc) { return std::string(TrimTrailing(svc.urls().DonateXAPI, '/')) + "/public-donations-hub"; }

// The authorised request of every DonateX call.
Status call(const Context& ctx, const Service& svc, std::string_view token, std::string method, std::string url,
            json* dest) {
  net::HTTPRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.SetHeader("Authorization", "Bearer " + std::string(token));
  req.SetHeader("Accept", "application/json");
  // The Status from doJSON is returned as is, so callers such as run can test it for kAuthError.
  return doJSON(ctx, *svc.httpClient(), std::move(req), kDonateXLabel, dest);
}

// Value of one hex digit of either case, or -1 so the caller can refuse the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style unescaping: '+' becomes a space and "%XX" becomes one byte. A '%' without two hex
// digits after it, as in "%4" or "%zz", is kept literally. For example, "b%20c" gives "b c".
std::string queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Type errors in the string and bool members are gathered by the reader and reported together
// before the amounts are read. Amounts go through flexNumber, so both 10.5 and "10,5" give 10.5.
// An empty id stays empty so callers can drop the entry, and an unparsable timestamp leaves the
// zero time.
Result<Donation> decodeDXDonation(const json& v) {
  if (!v.is_object()) return Fail("донат не является объектом");
  JSONReader r(v);
  Donation d;
  d.ID = flexString(r.Member("id"));
  d.User = r.Str("username");
  d.Message = r.Str("message");
  d.Currency = r.Str("currency");
  std::string timestamp = r.Str("timestamp");
  d.Test = r.Bool("isTest");
  if (!r.Ok()) return Failf("поля доната другого типа ({})", r.Err());
  for (auto [key, out] : {std::pair{"amount", &d.Amount}, std::pair{"amountInRub", &d.AmountMain}}) {
    auto n = flexNumber(r.Member(key));
    if (!n) return Fail(n.error());
    *out = *n;
  }
  // Only non-empty ids get the prefix, so the callers' empty-id check still works.
  if (!d.ID.empty()) d.ID = std::string(kPrefix) + d.ID;
  d.Provider = std::string(kDonateX);
  d.CreatedAt = parseTime(timestamp);
  return d;
}

std::string dxRawID(const Donation& d) {
  std::string_view id = d.ID;
  // An id without the prefix is returned whole.
  if (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  return std::string(id);
}

// Trailing separators are stripped before parsing, so "{"error":"no"}" followed by two separators
// reads as "no". Anything that is not a JSON object, or whose error member is not a string, counts
// as refused with a generic reason.
std::string handshakeError(std::string_view message) {
  while (!message.empty() && message.back() == kRecordSeparator) message.remove_suffix(1);
  auto v = ParseJSON(message);
  if (!v || !v->is_object()) return "неожиданный ответ на рукопожатие";
  JSONReader r(*v);
  std::string err = r.Str("error");
  return r.Ok() ? err : "неожиданный ответ на рукопожатие";
}

// Returns nullopt only for blank or unparsable text, or a missing or ill-typed "type". Any other
// frame yields a value, which is empty for pings (type 6) and for unrelated invocations.
std::optional<SignalRFrame> parseSignalRFrame(std::string_view part) {
  part = TrimUnicodeSpace(part);
  if (part.empty()) return std::nullopt;
  auto v = ParseJSON(part);
  if (!v || !v->is_object()) return std::nullopt;
  JSONReader r(*v);
  std::int64_t type = r.Int("type");
  if (!r.Ok()) return std::nullopt;
  SignalRFrame f;
  // Type 7 is the close message; when its error is empty a default text is used, so the caller
  // always has a reason to show.
  if (type == 7) {
    std::string err = r.Str("error");
    f.closed = err.empty() ? std::string("сервер завершил сеанс") : err;
    return f;
  }
  // Only invocations (type 1) of the two donation targets carry donations; the names are matched
  // case-sensitively, so "donationcreated" is ignored.
  if (type != 1) return f;
  std::string target = r.Str("target");
  if (!r.Ok() || (target != "DonationCreated" && target != "DonationRerun")) return f;
  JSONReader args = r.Member("arguments");
  if (!args.IsArray()) return f;
  // Each argument is decoded on its own, so one bad entry is logged and skipped without losing the
  // rest; entries with an empty id are dropped without a log.
  for (const json& a : *args.Value()) {
    auto d = decodeDXDonation(a);
    if (!d) skippedEntry(kDonateXLabel, d.error());
    if (d && !d->ID.empty()) f.donations.push_back(std::move(*d));
  }
  return f;
}

Result<std::string> negotiatedAddress(std::string_view hub, const json& answer, std::string_view apiToken) {
  // Loose: a member of another type reads as unset.
  JSONReader r(answer);
  std::string err = r.Str("error");
  if (!err.empty()) return Failf("realtime DonateX: {}", err);
  std::string url = r.Str("url"), accessToken = r.Str("accessToken"), connectionToken = r.Str("connectionToken"),
              connectionID = r.Str("connectionId");
  // A url in the answer replaces the hub, and its accessToken is used only together with that url;
  // otherwise the API token is sent.
  std::string target = url.empty() ? std::string(hub) : url;
  std::string token = !url.empty() && !accessToken.empty() ? accessToken : std::string(apiToken);

  size_t scheme = target.find("://");
  // A non-empty scheme before "://" is required, so "not an address" and "://host" both fail here.
  if (scheme == std::string::npos || scheme == 0) return Failf("realtime DonateX: некорректный адрес хаба");
  std::string s = AsciiLower(target.substr(0, scheme));
  if (s == "http") s = "ws";
  if (s == "https") s = "wss";
  std::string rest = target.substr(scheme + 3);
  // The fragment is cut before the query is split, so nothing after '#' lands in a parameter.
  rest = rest.substr(0, rest.find('#'));
  std::string query;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty()) return Failf("realtime DonateX: некорректный адрес хаба");
  std::map<std::string, std::string> params;
  // Splits the query on '&' into unescaped key/value pairs. Empty pairs from "&&" are skipped, a
  // key without '=' gets "", and a repeated key keeps its last value.
  for (size_t at = 0; at < query.size();) {
    size_t amp = query.find('&', at);
    std::string_view pair = std::string_view(query).substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      params[queryUnescape(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : queryUnescape(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  // The connection id is added only for the plain hub, with connectionToken preferred over
  // connectionId; with a redirect url, the url's own query stands.
  if (url.empty()) {
    std::string id = !connectionToken.empty() ? connectionToken : connectionID;
    if (!id.empty()) params["id"] = id;
  }
  // Set after parsing, so it overrides any access_token already present in the url's query.
  params["access_token"] = token;
  // The map keeps keys sorted: "z=1&a=b%20c" with token "acc" comes out as
  // "a=b+c&access_token=acc&z=1".
  std::vector<std::pair<std::string, std::string>> pairs(params.begin(), params.end());
  return s + "://" + rest + "?" + net::EncodeQuery(pairs);
}

// The first of the four name members that is a string with non-space text wins, and it is returned
// trimmed. A member of another type, or one holding only spaces, falls through to the next; if
// none qualifies, the result is an empty name, not an error.
Result<std::string> donateXAccount(const Context& ctx, const Service& svc, std::string_view token) {
  json answer;
  if (auto st = call(ctx, svc, token, "GET", std::string(TrimTrailing(svc.urls().DonateXAPI, '/')) + "/v1/user/me", &answer); !st)
    return Fail(st.error());
  JSONReader r(answer);
  for (const char* key : {"username", "nickname", "name", "login"}) {
    std::string v = r.Str(key);
    if (!TrimUnicodeSpace(v).empty()) return std::string(TrimUnicodeSpace(v));
  }
  return std::string();
}

// Page n asks for 50 donations, skipping n*50, newest first. more is set when the page came back
// full, so a last page of exactly 50 costs one extra empty request.
Result<HistoryPage> donateXHistoryPage(const Context& ctx, const Service& svc, std::string_view token, int page) {
  json answer;
  std::string url = fmt::format("{}/v1/donations?take=50&skip={}&sortOrder=NewestFirst", std::string(TrimTrailing(svc.urls().DonateXAPI, '/')),
                                page * 50);
  if (auto st = call(ctx, svc, token, "GET", std::move(url), &answer); !st) return Fail(st.error());
  if (!answer.is_array()) return Failf("{}: неожиданный ответ: список донатов не является массивом", kDonateXLabel);
  HistoryPage out;
  for (const json& e : answer) {
    auto d = decodeDXDonation(e);
    if (!d) skippedEntry(kDonateXLabel, d.error());
    if (d && !d->ID.empty()) out.donations.push_back(d->normalized());
  }
  out.more = answer.size() >= 50;
  return out;
}

Result<std::string> Service::FetchDonateXAccount(const Context& ctx, std::string_view token) {
  return donateXAccount(ctx, *this, token);
}

void DonateXConnector::catchUp(const Context& ctx, const RunEnv& env) {
  const Service& svc = env.svc();
  // Reads one catch-up page the same way as the history page, but with kCatchUpTake entries, and
  // page 0 is sent without a skip parameter.
  auto page = [&](int n) -> Result<CatchUpPage> {
    json answer;
    std::string url = fmt::format("{}/v1/donations?take={}&sortOrder=NewestFirst", std::string(TrimTrailing(svc.urls().DonateXAPI, '/')),
                                  kCatchUpTake);
    // The first page keeps the address it always had.
    if (n > 0) url += fmt::format("&skip={}", n * kCatchUpTake);
    if (auto st = call(ctx, svc, token_, "GET", std::move(url), &answer); !st) return Fail(st.error());
    if (!answer.is_array()) return Failf("{}: неожиданный ответ: список донатов не является массивом", kDonateXLabel);
    CatchUpPage out;
    for (const json& e : answer) {
      auto d = decodeDXDonation(e);
      if (!d) skippedEntry(kDonateXLabel, d.error());
      if (d && !d->ID.empty()) out.donations.push_back(d->normalized());
    }
    // A full page, for example 20 of 20, means an older page may exist.
    out.more = static_cast<int>(answer.size()) >= kCatchUpTake;
    return out;
  };
  // Without a cursor the first page only sets it; with one, the pages go
  // back until a donation from before the cursor's second shows.
  bool first = svc.cursor(env.provider()).empty();
  // A donation also stops the search only when the environment does not still owe it, so a
  // late-arriving donation with an older time is not cut off.
  auto list = readBack(page, [&](const Donation& d) { return first || (d.CreatedAt < svc.cursor(env.provider()).LastAt && !env.owed(dxRawID(d), d.CreatedAt, false)); });
  // A failed read is dropped without a status; the next catch-up tries again.
  if (!list) return;
  env.recoverMissed(*list, dxRawID, false);
}

void DonateXConnector::run(const Context& ctx, const RunEnv& env) {
  // One backoff spans all loop turns, so its delay carries over from one failure to the next.
  core::Backoff schedule = env.reconnect();
  while (!ctx.Done()) {
    auto account = donateXAccount(ctx, env.svc(), token_);
    if (ctx.Done()) return;
    // An auth refusal stops the connector with a fixed message; any other account failure is
    // retried after the next backoff delay.
    if (!account) {
      if (account.error().Is(kAuthError)) {
        env.status(kStateError, kDonateXRefused);
        return;
      }
      env.status(kStateError, account.error().Message());
      if (!env.sleep(ctx, schedule.Next())) return;
      continue;
    }
    // The list is read before every hub attempt, to cover the time since the previous check.
    catchUp(ctx, env);
    auto started = std::chrono::steady_clock::now();
    Status st = hub(ctx, env);
    if (ctx.Done()) return;
    // A hub that returned success while the context is not done is still reported as a lost
    // connection.
    std::string reason = st ? "соединение потеряно" : st.error().Message();
    env.status(kStateError, reason + std::string(kWhileDown));
    schedule.AttemptLasted(std::chrono::steady_clock::now() - started);
    auto wait = schedule.Next();
    // Catch-ups every 15 s until the hub is tried again: with quick
    // failures after 15, 15, 15, 30, 45 and then 60 s.
    for (std::chrono::milliseconds waited{0}; waited < wait; waited += t_.catchUpEvery) {
      if (!env.sleep(ctx, t_.catchUpEvery)) return;
      catchUp(ctx, env);
    }
  }
}

// Negotiates over HTTP, dials the WebSocket and completes the SignalR handshake, then reads until
// the hub closes, a read fails or runner is cancelled. The result is empty only when runner is
// done after the read loop.
Status DonateXConnector::hub(const Context& runner, const RunEnv& env) {
  const Service& svc = env.svc();
  std::string hubURL = hubAddress(svc);
  json answer;
  if (auto st = call(runner, svc, token_, "POST", hubURL + "/negotiate?negotiateVersion=1", &answer); !st) return st;
  auto address = negotiatedAddress(hubURL, answer, token_);
  if (!address) return Fail(address.error());

  Timings t = svc.timings();
  // A child context lets each exit path stop the socket and the pinger without cancelling runner;
  // endConn cancels it on every return.
  Context conn = runner.WithCancel();
  CancelOnExit endConn(conn);
  // The API token is also sent as a header, even when the address carries a redirected access
  // token.
  auto dialed = dialSocket(conn, *address, t.handshake, {{"Authorization", "Bearer " + token_}});
  if (!dialed) return Failf("realtime DonateX: {}", dialed.error().Message());
  net::WebSocket& ws = **dialed;
  if (auto st = ws.WriteText(kSignalRHandshake); !st) return Failf("realtime DonateX: {}", st.error().Message());
  // The handshake reply must arrive within connectReply; later reads use t_.read instead.
  ws.SetReadDeadline(std::chrono::steady_clock::now() + t.connectReply);
  auto reply = ws.Read(conn);
  if (!reply) return Failf("realtime DonateX: {}", reply.error().Message());
  // The answer is the first record; anything after it is ordinary traffic.
  std::string_view first = reply->data;
  std::string_view after;
  // A reply without a separator is taken whole as the handshake answer.
  if (size_t sep = first.find(kRecordSeparator); sep != std::string_view::npos) {
    after = first.substr(sep + 1);
    first = first.substr(0, sep + 1);
  }
  if (std::string why = handshakeError(first); !why.empty()) return Failf("realtime DonateX: {}", why);
  env.status(kStateConnected);
  // Catching up once connected closes the gap between run's catch-up and the moment pushes start
  // to arrive.
  catchUp(conn, env);

  // The pinger writes a SignalR ping (type 6) on the same socket every pingEvery, until conn is
  // cancelled.
  std::jthread pinger = core::StartThread([&, every = t_.pingEvery] {
    pingLoop(conn, ws, every, [] { return std::string("{\"type\":6}\x1e"); });
  });
  // Splits a message into separator-ended records and delivers each donation with its raw id. It
  // returns the reason of the first close frame, leaving any records after it unread.
  auto handle = [&](std::string_view message) -> std::optional<std::string> {
    while (!message.empty()) {
      size_t sep = message.find(kRecordSeparator);
      std::string_view part = message.substr(0, sep);
      message = sep == std::string_view::npos ? std::string_view() : message.substr(sep + 1);
      auto frame = parseSignalRFrame(part);
      if (!frame) continue;
      for (Donation& d : frame->donations) {
        // Normalizing first makes CreatedAt non-zero before it is passed on as the donation's
        // time.
        Donation n = d.normalized();
        std::string own = dxRawID(n);
        Time at = n.CreatedAt;
        env.deliver(std::move(n), own, at, false);
      }
      if (frame->closed) return *frame->closed;
    }
    return std::nullopt;
  };
  // Cancelling conn is what makes pingLoop return, so the join does not hang; it runs before ws,
  // which the pinger holds by reference, goes away.
  auto finish = [&] {
    conn.Cancel();
    if (pinger.joinable()) pinger.join();
  };
  // Records that came in the same message as the handshake reply are handled before the first
  // read.
  if (auto closed = handle(after)) {
    finish();
    return Failf("realtime DonateX закрыл соединение: {}", *closed);
  }
  Status failed;
  for (;;) {
    // Each read gets a fresh deadline, so a hub that sends nothing for t_.read counts as failed.
    ws.SetReadDeadline(std::chrono::steady_clock::now() + t_.read);
    auto msg = ws.Read(conn);
    if (!msg) {
      failed = Fail(msg.error());
      break;
    }
    if (auto closed = handle(msg->data)) {
      finish();
      return Failf("realtime DonateX закрыл соединение: {}", *closed);
    }
  }
  finish();
  // A read that failed because runner was cancelled is not reported as an error.
  if (runner.Done()) return {};
  return Failf("realtime DonateX: {}", failed.error().Message());
}

}  // namespace qelm::donations
