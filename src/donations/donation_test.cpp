/*
 * Tests pin the shared donation record and its lenient readers: how normalized() tidies a record,
 * the JSON round trip with its optional flags, the bounds of CheckAmount, and flexNumber,
 * flexString, parseTime and numericID on good and bad input. Most tests are tables that pair an
 * input with its expected result, and each failure message echoes the input so the broken case is
 * named. One test feeds each service decoder a member of the wrong type and requires an error
 * naming that member's key path rather than an exception. The last test checks that the loose
 * socket and answer readers drop unexpected shapes instead of failing.
 */
#include "donations/donation.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "donations/connect.h"
#include "donations/donatepay.h"
#include "donations/donationalerts.h"
#include "donations/donatex.h"

namespace qelm::donations {
namespace {

using namespace std::chrono;

TEST(Donation, Normalized) {
  // Taken before normalizing, so a creation time filled in as "now" must be at or after it.
  Time before = Clock::now();
  // The user is blank, the message is padded and has a trailing newline, and there is no currency
  // or time, so every tidying rule applies at once.
  Donation d = Donation{.ID = " da:1 ", .User = "  ", .Message = "  привет \n", .Amount = 500}.normalized();
  EXPECT_EQ(d.ID, " da:1 ");  // ids pass untouched
  EXPECT_EQ(d.User, "Аноним");
  EXPECT_EQ(d.Message, "привет");
  // A missing currency reads as roubles, so the rouble sum takes Amount (500).
  EXPECT_EQ(d.Currency, "RUB");
  EXPECT_EQ(d.AmountMain, 500);
  EXPECT_GE(d.CreatedAt, before);

  // The currency is trimmed and upper-cased. " rur " becomes RUR and counts as roubles (300 is
  // filled in), "usd" keeps 0, a known rouble sum of 250 is kept, and a negative sum of -1 is
  // refilled from Amount.
  struct Case {
    const char* currency;
    double amountMain;
    const char* wantCurrency;
    double wantMain;
  } cases[] = {{" rur ", 0, "RUR", 300}, {"usd", 0, "USD", 0}, {"RUB", 250, "RUB", 250}, {"RUB", -1, "RUB", 300}};
  Time at = sys_days{2024y / May / 1} + 10h;
  for (const Case& c : cases) {
    // The name is padded with non-breaking spaces, so trimming must cover Unicode blanks and not
    // only ASCII ones.
    Donation n = Donation{.ID = "x", .User = "\u00A0Вася\u00A0", .Amount = 300, .Currency = c.currency,
                          .AmountMain = c.amountMain, .CreatedAt = at}
                     .normalized();
    EXPECT_EQ(n.Currency, c.wantCurrency);
    EXPECT_EQ(n.AmountMain, c.wantMain) << c.currency;
    EXPECT_EQ(n.User, "Вася");
    // A time that is already set passes through unchanged.
    EXPECT_EQ(n.CreatedAt, at);
  }
}

TEST(Donation, JSONFlagsOnlyWhenSet) {
  Donation d{.ID = "test:1", .Provider = "test", .User = "u", .Amount = 100, .Currency = "RUB",
             .AmountMain = 100, .CreatedAt = sys_days{2024y / May / 1} + 10h + 500ms};
  // ordered_json keeps insertion order, so the exact dump pins the field order, the absence of
  // false flags and ".5" as the fraction of 500 ms.
  ordered_json j = d;
  EXPECT_EQ(j.dump(),
            R"({"id":"test:1","provider":"test","user":"u","message":"","amount":100.0,"currency":"RUB",)"
            R"("amountMain":100.0,"createdAt":"2024-05-01T10:00:00.5Z"})");
  // With both flags set they must appear, and DonationFromJSON must rebuild a record equal to the
  // original under the defaulted operator==.
  d.Test = d.Missed = true;
  json k = d;
  EXPECT_TRUE(k.at("test").get<bool>());
  EXPECT_TRUE(k.at("missed").get<bool>());
  auto back = DonationFromJSON(k);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, d);
}

// Negative sums pass. The limit is exclusive: 8.9e16 passes but 9e16 fails, and -1e300 shows the
// bound applies to magnitude.
TEST(Donation, CheckAmountRefusesWhatCannotBeSummed) {
  EXPECT_TRUE(CheckAmount(0));
  EXPECT_TRUE(CheckAmount(-1500.5));
  EXPECT_TRUE(CheckAmount(8.9e16));
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     9e16, -1e300}) {
    EXPECT_FALSE(CheckAmount(bad)) << bad;
  }
}

TEST(Readers, FlexNumber) {
  struct Case {
    json raw;
    double want;
  } ok[] = {{json(1500.5), 1500.5}, {json("1500,50"), 1500.5}, {json(""), 0}, {json(nullptr), 0},
            {json("null"), 0},      {json(-3), -3},             {json("+7.25"), 7.25}};
  for (const Case& c : ok) {
    auto v = flexNumber(c.raw);
    ASSERT_TRUE(v) << c.raw.dump() << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.raw.dump();
  }
  // A blank used as a thousands separator is refused, and the message format is exact: the quoted
  // text, then the cause.
  EXPECT_EQ(flexNumber(json("1 500")).error().Message(), R"(number "1 500": invalid syntax)");
  // Non-finite spellings, an overflow to infinity ("1e400") and trailing letters all fail with the
  // common "number \"" prefix.
  for (const char* bad : {"NaN", "Inf", "-infinity", "1e400", "abc", "12abc"}) {
    auto v = flexNumber(json(bad));
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().Message().starts_with("number \"")) << v.error().Message();
  }
  EXPECT_FALSE(flexNumber(json::object()));
  // Only blanks outside the JSON value are trimmed.
  EXPECT_FALSE(flexNumber(json(" 42 ")));
  // flexNumberText trims blanks around the JSON text itself, then reads the quoted string "12,5"
  // as 12.5.
  EXPECT_EQ(*flexNumberText(R"( "12,5" )"), 12.5);
}

// Anything that is not a string comes back as compact JSON text, so an object reads as {"a":1}.
TEST(Readers, FlexString) {
  EXPECT_EQ(flexString(json(12345)), "12345");
  EXPECT_EQ(flexString(json("abc")), "abc");
  EXPECT_EQ(flexString(json(nullptr)), "");
  EXPECT_EQ(flexString(json(true)), "true");
  EXPECT_EQ(flexString(json::object({{"a", 1}})), R"({"a":1})");
}

TEST(Readers, ParseTime) {
  // All valid cases describe the same UTC instant, 10:20:30 on 2024-05-01, written in different
  // forms.
  Time want = sys_days{2024y / May / 1} + 10h + 20min + 30s;
  struct Case {
    const char* in;
    Time want;
  } cases[] = {
      {"2024-05-01 10:20:30", want},
      {"2024-05-01T13:20:30+03:00", want},
      {"2024-05-01T10:20:30Z", want},
      {" 2024-05-01T10:20:30 ", want},
      {"2024-05-01 10:20:30.250", want + 250ms},
      {"2024-05-01T10:20:30.5", want + 500ms},
      {"2024-05-01 10:20:30Z", Time{}},
      {"вчера", Time{}},
      {"", Time{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTime(c.in), c.want) << c.in;
}

TEST(Readers, NumericID) {
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {{" 42 ", 42}, {"abc", 0}, {"", 0}, {"-7", -7}, {"12a", 0}, {"99999999999999999999", 0}, {"1.5", 0}};
  for (const Case& c : cases) EXPECT_EQ(numericID(c.in), c.want) << c.in;
}

// Every reader of a service's JSON, fed a member of the wrong type: never an
// exception, and an error that names the member.
TEST(Readers, AMistypedMemberOfAServiceIsAnErrorNamingIt) {
  // Each entry holds a valid payload, a decode function wrapped as Status, and member paths paired
  // with wrong-typed values. A path may repeat, as "amount" does, to try two bad values.
  struct Reader {
    const char* name;
    json valid;
    std::function<Status(const json&)> read;
    std::vector<std::pair<std::string, json>> wrong;  // "a.b" path -> value
  };
  // Reduces a Result of any value type to a Status that keeps only its error, so decoders with
  // different results fit one std::function.
  auto status = [](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const json obj = json::object(), list = json::array({1});
  const std::vector<Reader> readers = {
      {"DonationAlerts donation",
       {{"id", 7}, {"username", "Ann"}, {"amount", "10,5"}, {"currency", "RUB"}},
       [&](const json& v) { return status(decodeDADonation(v)); },
       {{"name", 5}, {"username", obj}, {"message_type", list}, {"message", true}, {"currency", 1},
        {"created_at", obj}, {"amount", obj}, {"amount", "ten"}, {"amount_in_user_currency", list}}},
      {"DonationAlerts account",
       {{"id", 1}, {"code", "ann"}, {"name", "Ann"}, {"socket_connection_token", "t"}},
       [&](const json& v) { return status(decodeDonationAlertsUser(v)); },
       {{"id", "one"}, {"id", 1.5}, {"code", 1}, {"name", obj}, {"socket_connection_token", list}}},
      {"DonateX donation",
       {{"id", "x1"}, {"username", "Ann"}, {"amount", 5}, {"timestamp", "2026-01-01T00:00:00Z"}},
       [&](const json& v) { return status(decodeDXDonation(v)); },
       {{"username", 1}, {"message", obj}, {"currency", list}, {"timestamp", 5}, {"isTest", "yes"},
        {"amount", obj}, {"amountInRub", "a lot"}}},
      {"DonatePay transaction",
       {{"id", 3}, {"what", "Ann"}, {"sum", "5.00"}, {"vars", {{"name", "Ann"}}}},
       [&](const json& v) { return status(decodeDPTransaction(v)); },
       {{"what", 1}, {"currency", obj}, {"comment", list}, {"type", true}, {"status", 2}, {"vars", "none"},
        {"vars.name", 1}, {"vars.comment", obj}, {"sum", obj}, {"sum", "five"}}},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    // The valid payload must decode first, or failures on the altered copies would prove nothing.
    ASSERT_TRUE(r.read(r.valid)) << r.read(r.valid).error().Message();
    for (const auto& [path, value] : r.wrong) {
      // Each bad value goes into a fresh copy, so only one member is wrong at a time.
      json v = r.valid;
      json* at = &v;
      std::string_view rest = path;
      // Walks a dotted path such as "vars.name" through nested objects with operator[], then sets
      // the last key on the object it reaches.
      for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
        at = &(*at)[std::string(rest.substr(0, dot))];
      (*at)[std::string(rest)] = value;
      Status st;
      ASSERT_NO_THROW(st = r.read(v)) << path;
      ASSERT_FALSE(st) << path << " = " << value.dump();
      // The error text must contain the full dotted path, for example "vars.name", and not just
      // the final key.
      EXPECT_NE(st.error().Message().find(path), std::string::npos) << st.error().Message();
    }
  }
}

// The frames and answers read loosely (a push of another shape, a reply
// without a client) give nothing for a mistyped member, never throw.
TEST(Readers, LooseFramesWithMistypedMembersGiveNothing) {
  const char* channel = "$alerts:donation_1";
  // In order: a reply carrying an id, a channel of the wrong type, a bare string as result, data
  // as an array, and a username that is a number.
  for (const char* line : {R"({"id":"0","result":{"channel":"$alerts:donation_1","data":{"data":{"id":1}}}})",
                           R"({"result":{"channel":5,"data":{"data":{"id":1}}}})",
                           R"({"result":"$alerts:donation_1"})",
                           R"({"result":{"channel":"$alerts:donation_1","data":[{"data":{"id":1}}]}})",
                           R"({"result":{"channel":"$alerts:donation_1","data":{"data":{"id":1,"username":7}}}})"}) {
    EXPECT_NO_THROW(EXPECT_FALSE(parseDonationAlertsPush(line, channel)) << line);
  }
  // The same push with a string username is accepted, which shows the rejections above come from
  // the mistyped members.
  EXPECT_TRUE(parseDonationAlertsPush(
      R"({"result":{"channel":"$alerts:donation_1","data":{"data":{"id":1,"username":"Ann"}}}})", channel));
  // A client of the wrong type, a string result or an error frame still reads as success, but with
  // an empty client id.
  for (const char* reply : {R"({"result":{"client":5}})", R"({"result":"c"})", R"({"error":{"code":1}})"}) {
    auto client = centrifugo::ConnectReplyClient(reply);
    ASSERT_TRUE(client) << reply;
    EXPECT_EQ(*client, "") << reply;
  }
  EXPECT_EQ(*centrifugo::ConnectReplyClient(R"({"result":{"client":"c1"}})"), "c1");
  for (const char* frame : {R"({"type":"1"})", R"({"type":1,"target":5})",
                            R"({"type":1,"target":"DonationCreated","arguments":{"id":1}})",
                            R"({"type":1,"target":"DonationCreated","arguments":[{"id":1,"amount":{}}]})"}) {
    std::optional<SignalRFrame> f;
    ASSERT_NO_THROW(f = parseSignalRFrame(frame)) << frame;
    // A SignalR frame may parse or not, but a wrong type, target or argument shape must yield no
    // donations.
    EXPECT_TRUE(!f || f->donations.empty()) << frame;
  }
  EXPECT_EQ(handshakeError(R"({"error":5})"), "неожиданный ответ на рукопожатие");
  // A mistyped "message" in a DonatePay error answer gives the generic service-error text, not the
  // object's JSON.
  auto page = readDonatePayAnswer({{"status", 1}, {"message", json::object()}, {"code", "429"}}, false);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "DonatePay: сервис вернул ошибку");
}

}  // namespace
}  // namespace qelm::donations
