/*
 * Implements the DonationAlerts connector and the helpers it shares with tests. These cover
 * authenticated JSON calls to the REST API, decoding account and donation payloads into the common
 * Donation record, the OAuth sign-in address, and paged history reads. connectOnce runs one
 * connection in a fixed order: fetch the account, dial the socket, send the Centrifugo connect
 * frame and read back the client id, get a channel token for that client, subscribe, catch up on
 * missed donations from the history pages, then read pushes until the socket fails or the context
 * ends. A pinger thread shares that connection's context and socket, and it is cancelled and
 * joined before connectOnce returns.
 */
#include "donations/donationalerts.h"

#include <thread>

#include <fmt/format.h>

#include "core/task_group.h"
#include "core/text.h"
#include "donations/api.h"
#include "donations/connect.h"
#include "donations/history.h"
#include "net/http.h"

namespace qelm::donations {

namespace {

constexpr std::string_view kPrefix = "donationalerts:";

auto unexpected(std::string_view why) { return Failf("{}: неожиданный ответ: {}", kDonationAlertsLabel, why); }

// One request to the API with the token: doJSON with the service's label.
Status call(const Context& ctx, const Service& svc, std::string_view token, std::string method, std::string path,
            const json* body, json* dest) {
  net::HTTPRequest req;
  req.method = std::move(method);
  req.url = std::string(TrimTrailing(svc.urls().DonationAlertsAPI, '/')) + path;
  req.SetHeader("Authorization", "Bearer " + std::string(token));
  req.SetHeader("Accept", "application/json");
  // A Content-Type header and a body are set only for requests that carry a body, so GET calls
  // have neither.
  if (body != nullptr) {
    req.SetHeader("Content-Type", "application/json");
    req.body = EncodeJSON(*body);
  }
  return doJSON(ctx, *svc.httpClient(), std::move(req), kDonationAlertsLabel, dest);
}

// The channel token for the client, from the subscribe endpoint.
Result<std::string> channelToken(const Context& ctx, const Service& svc, std::string_view token,
                                 const std::string& channel, const std::string& client) {
  // Asks for exactly one channel on behalf of the client id that the socket's connect reply
  // returned.
  json body = {{"channels", json::array({channel})}, {"client", client}};
  json answer;
  if (auto st = call(ctx, svc, token, "POST", "/api/v1/centrifuge/subscribe", &body, &answer); !st)
    return Fail(st.error());
  // Entries of the wrong type or for another channel are skipped, and the first matching entry
  // with a non-empty token wins. A missing or non-array list falls through to the failure below.
  if (JSONReader list = JSONReader(answer).Member("channels"); list.IsArray()) {
    for (const json& e : *list.Value()) {
      JSONReader one(e);
      std::string ch = one.Str("channel"), tok = one.Str("token");
      if (one.Ok() && ch == channel && !tok.empty()) return tok;
    }
  }
  return Fail("DonationAlerts не выдал доступ к каналу донатов");
}

}  // namespace

Result<DonationAlertsUser> decodeDonationAlertsUser(const json& data) {
  if (!data.is_object()) return unexpected("нет данных аккаунта");
  // Every member is read before Ok() is checked, so one mistyped member fails the whole decode
  // with the reader's error naming it.
  JSONReader r(data, "data");
  DonationAlertsUser u;
  u.ID = r.Int("id");
  u.Code = r.Str("code");
  u.Name = r.Str("name");
  u.SocketToken = r.Str("socket_connection_token");
  if (!r.Ok()) return unexpected(fmt::format("поля аккаунта другого типа ({})", r.Err()));
  return u;
}

Result<daDonation> decodeDADonation(const json& v) {
  if (!v.is_object()) return Fail("донат не является объектом");
  JSONReader r(v);
  daDonation d;
  // flexString accepts the id as a number or a string, so 7 and "7" both give "7".
  d.ID = flexString(r.Member("id"));
  d.Name = r.Str("name");
  d.Username = r.Str("username");
  d.MessageType = r.Str("message_type");
  d.Message = r.Str("message");
  d.Currency = r.Str("currency");
  d.CreatedAt = r.Str("created_at");
  if (!r.Ok()) return Failf("поля доната другого типа ({})", r.Err());
  // Both amounts share the same lenient parsing, and the first failure is returned as is, so its
  // message already carries the key path.
  for (auto [key, out] : {std::pair{"amount", &d.Amount}, std::pair{"amount_in_user_currency", &d.AmountInUserCurrency}}) {
    auto n = flexNumber(r.Member(key));
    if (!n) return Fail(n.error());
    *out = *n;
  }
  return d;
}

// Provider is not set here. A missing or malformed created_at gives the zero time, which
// normalized() later replaces with now.
Donation toDonation(const daDonation& d) {
  Donation out;
  out.ID = std::string(kPrefix) + d.ID;
  out.User = d.Username;
  out.Message = d.Message;
  if (out.Message.empty() && !d.MessageType.empty() && d.MessageType != "text") out.Message = "[" + d.MessageType + "]";
  out.Amount = d.Amount;
  out.Currency = d.Currency;
  out.AmountMain = d.AmountInUserCurrency;
  out.CreatedAt = parseTime(d.CreatedAt);
  return out;
}

// An id without the prefix is returned unchanged, so the function can be applied to any record.
std::string daRawID(const Donation& d) {
  std::string_view id = d.ID;
  if (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  return std::string(id);
}

// For example, account 4242 gives "$alerts:donation_4242".
std::string DonationAlertsChannel(std::int64_t accountID) { return fmt::format("$alerts:donation_{}", accountID); }

std::optional<Donation> parseDonationAlertsPush(std::string_view line, std::string_view channel) {
  auto data = centrifugo::PushData(line, channel);
  if (!data) return std::nullopt;
  auto d = decodeDADonation(*data);
  if (!d) {
    skippedEntry(kDonationAlertsLabel, d.error());
    return std::nullopt;
  }
  // A donation with no id would have an empty own id for the cursor, so it is dropped with a note
  // instead of delivered.
  if (d->ID.empty()) {
    skippedEntry(kDonationAlertsLabel, Error("донат без id"));
    return std::nullopt;
  }
  return toDonation(*d);
}

std::string DonationAlertsAuthorizeURL(std::string_view web, std::string_view clientID, std::string_view redirect,
                                       std::string_view state) {
  // The client id is trimmed of Unicode blanks (" 12345 " becomes "12345"). EncodeQuery escapes
  // the redirect address and keeps the keys in the order listed here.
  return std::string(TrimTrailing(web, '/')) + "/oauth/authorize?" +
         net::EncodeQuery({{"client_id", std::string(TrimUnicodeSpace(clientID))},
                           {"redirect_uri", std::string(redirect)},
                           {"response_type", "token"},
                           {"scope", std::string(kDonationAlertsScopes)},
                           {"state", std::string(state)}});
}

std::string DonationAlertsClientsPage(std::string_view web) { return std::string(TrimTrailing(web, '/')) + "/application/clients"; }

Result<DonationAlertsUser> fetchDonationAlertsUser(const Context& ctx, const Service& svc, std::string_view token) {
  json answer;
  if (auto st = call(ctx, svc, token, "GET", "/api/v1/user/oauth", nullptr, &answer); !st) return Fail(st.error());
  JSONReader data = JSONReader(answer).Member("data");
  // An answer without "data" is reported as unexpected. A "data" that is present but not an object
  // is refused by decodeDonationAlertsUser.
  if (!data.Present()) return unexpected("нет данных аккаунта");
  return decodeDonationAlertsUser(*data.Value());
}

Result<DonationAlertsUser> Service::FetchDonationAlertsUser(const Context& ctx, std::string_view token) {
  return fetchDonationAlertsUser(ctx, *this, token);
}

std::string Service::DonationAlertsAuthorizeURL(std::string_view clientID, std::string_view redirect,
                                                std::string_view state) const {
  return donations::DonationAlertsAuthorizeURL(urls().DonationAlertsAPI, clientID, redirect, state);
}

Result<HistoryPage> donationAlertsHistoryPage(const Context& ctx, const Service& svc, std::string_view token,
                                              int page) {
  json answer;
  // Callers count pages from 0 but the API counts from 1, so page 0 requests ?page=1.
  if (auto st = call(ctx, svc, token, "GET", fmt::format("/api/v1/alerts/donations?page={}", page + 1), nullptr, &answer);
      !st)
    return Fail(st.error());
  JSONReader r(answer);
  JSONReader list = r.List("data");
  // The reader's error is shown when "data" has the wrong type; otherwise the message reports that
  // the list is missing.
  if (!r.Ok() || !list.IsArray()) return unexpected(r.Ok() ? std::string("нет списка донатов") : r.Err());
  HistoryPage out;
  for (const json& e : *list.Value()) {
    auto d = decodeDADonation(e);
    if (!d) skippedEntry(kDonationAlertsLabel, d.error());
    // Undecodable entries are logged and skipped, and id-less entries are skipped silently, so one
    // bad entry does not lose the page.
    if (!d || d->ID.empty()) continue;
    out.donations.push_back(toDonation(*d).normalized());
  }
  // Paging numbers of another type read as unknown: the list goes on while
  // it has entries.
  JSONReader meta(answer);
  std::int64_t current = meta.Member("meta").Int("current_page"), last = meta.Member("meta").Int("last_page");
  if (!meta.Ok()) current = last = 0;
  // An empty list always ends paging. For example, current 3 and last 3 ends it, current 2 and
  // last 3 goes on, and an unknown last page (0) goes on while entries keep coming.
  out.more = list.Size() > 0 && !(last != 0 && current >= last);
  return out;
}

void DonationAlertsConnector::run(const Context& ctx, const RunEnv& env) {
  // The tests show the effect: a refused token (HTTP 401) stops the runner with
  // kDonationAlertsRefused, while server errors retry after waits of 2, 4 and 8 s.
  runConnections(ctx, env, kDonationAlertsRefused, [&](const Context& c) { return connectOnce(c, env); });
}

Status DonationAlertsConnector::connectOnce(const Context& runner, const RunEnv& env) {
  const Service& svc = env.svc();
  auto user = fetchDonationAlertsUser(runner, svc, token_);
  if (!user) return Fail(user.error());
  // A zero account id would yield a channel that names no account, so it fails here just like a
  // missing socket token.
  if (user->SocketToken.empty() || user->ID == 0) return Fail("DonationAlerts не вернул токен сокета");

  Timings t = svc.timings();
  // Ends with this connection, so the socket and the pinger go with it.
  Context conn = runner.WithCancel();
  CancelOnExit endConn(conn);

  auto dialed = dialSocket(conn, svc.urls().DonationAlertsSocket, t.handshake);
  if (!dialed) return Failf("сокет DonationAlerts: {}", dialed.error().Message());
  net::WebSocket& ws = **dialed;

  if (auto st = ws.WriteText(centrifugo::ConnectFrame(user->SocketToken)); !st) return st;
  // Bounds only the wait for the connect reply. The push loop sets its own deadline before each
  // read.
  ws.SetReadDeadline(std::chrono::steady_clock::now() + t.connectReply);
  auto reply = ws.Read(conn);
  if (!reply) return Failf("сокет DonationAlerts: {}", reply.error().Message());
  auto client = centrifugo::ConnectReplyClient(reply->data);
  if (!client) return Failf("сокет DonationAlerts: {}", client.error().Message());
  // An empty client means the reply had another shape or was an error, so the connection is
  // refused rather than subscribed.
  if (client->empty()) return Fail("сокет DonationAlerts не принял подключение");

  std::string channel = DonationAlertsChannel(user->ID);
  auto chToken = channelToken(conn, svc, token_, channel, *client);
  if (!chToken) return Fail(chToken.error());
  if (auto st = ws.WriteText(centrifugo::SubscribeFrame(channel, *chToken)); !st) return st;

  // Back through the pages until the cursor, so a long outage is not cut
  // at the first page.
  auto list = readBack(
      [&](int page) -> Result<CatchUpPage> {
        // History is read under conn, so if the socket connection ends, the catch-up stops with
        // it.
        auto got = donationAlertsHistoryPage(conn, svc, token_, page);
        if (!got) return Fail(got.error());
        return CatchUpPage{std::move(got->donations), got->more};
      },
      [&](const Donation& d) { return !env.owed(daRawID(d), d.CreatedAt, true); });
  // If readBack fails, recovery is skipped but the connection still goes live, so a history outage
  // does not block new pushes.
  if (list) env.recoverMissed(*list, daRawID, true);
  env.status(kStateConnected);

  // Ping ids count up from 101, clear of the ids used by the connect and subscribe frames. Only
  // the pinger thread increments the counter.
  std::int64_t nextPing = 101;
  std::jthread pinger = core::StartThread([&, every = t.pingEvery] {
    pingLoop(conn, ws, every, [&] { return centrifugo::PingFrame(nextPing++); });
  });
  Status failed;
  for (;;) {
    // The deadline is renewed before every read, so a socket silent for longer than socketRead
    // ends the connection, and a reconnect follows.
    ws.SetReadDeadline(std::chrono::steady_clock::now() + t.socketRead);
    auto msg = ws.Read(conn);
    if (!msg) {
      failed = Fail(msg.error());
      break;
    }
    // One message may hold several newline-separated frames, such as a reply and a push. Each line
    // is parsed on its own, and the callback returns true to go on to the next.
    forEachLine(msg->data, [&](std::string_view line) {
      auto d = parseDonationAlertsPush(line, channel);
      if (!d) return true;
      Donation n = d->normalized();
      Time at = n.CreatedAt;
      // The raw id and time are taken before n is moved into deliver.
      std::string own = daRawID(n);
      env.deliver(std::move(n), own, at, true);
      return true;
    });
  }
  // The pinger must stop and be joined before ws, owned by dialed, is destroyed at return.
  conn.Cancel();
  pinger.join();
  // A cancelled runner means a requested stop, so it returns success instead of reporting the read
  // error.
  if (runner.Done()) return {};
  return Failf("сокет DonationAlerts: {}", failed.error().Message());
}

}  // namespace qelm::donations
