#include <gtest/gtest.h>

#include "donstats/service.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "testing/support.h"

namespace qelm::donstats {
namespace {

using namespace std::chrono_literals;

std::string shown(std::string s) {
  for (size_t p; (p = s.find("\u00A0")) != std::string::npos;) s.replace(p, 2, "_");
  return s;
}

std::string joined(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) out += (p.Accent ? "[" + p.Text + "]" : p.Text) + "|";
  return out;
}

TEST(FillParts, Table) {
  std::map<std::string, std::string> v{{"place", "1"}, {"user", "Éva"}, {"amount", "500 ₽"}, {"total", "9 ₽"},
                                       {"count", "3"}, {"period", "стрима"}};
  struct Case {
    const char* text;
    bool amounts;
    const char* want;
  } cases[] = {
      {"{place}. {user} — {amount}", false, "1|. |[Éva]|"},
      {"{place}. {user} — {amount}", true, "1|. |[Éva]| — |[500 ₽]|"},
      {"{total} · {count} донатов", false, " · |3| донатов|"},
      {"{user}: {amount} |", false, "[Éva]|:|"},  // only the trailing run of separators goes
      {"{user} — {amount} ·", false, "[Éva]| —|"},
      {"{total} · {count} {message}", true, "[9 ₽]| · |3| |{message}|"},  // no value: kept as written
      {"{User} {a1} {}", true, "{User} {a1} {}|"},
      {"Топ {period}", true, "Топ |стрима|"},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(fillParts(c.text, v, c.amounts)), c.want) << c.text;
}

TEST(FormatAmount, ShortAndFull) {
  WidgetLook s = DefaultLook();
  s.AmountFormat = "short";
  WidgetLook f = DefaultLook();
  struct Case {
    double in;
    const WidgetLook* look;
    const char* want;
  } cases[] = {
      {999, &s, "999_₽"},        {1000, &s, "1K ₽"},         {1250000, &s, "1.3M ₽"}, {1500, &s, "1.5K ₽"},
      {12000, &s, "12K ₽"},      {2340000, &s, "2.3M ₽"},    {-1500, &s, "-1.5K ₽"},  {12345.6, &f, "12_346_₽"},
      {0.5, &f, "1_₽"},          {1000, &f, "1_000_₽"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(formatAmount(c.in, *c.look)), c.want) << c.in;
}

TEST(RecommendedSize, Designs) {
  auto w = [](std::string type, std::string design, int count) {
    Widget x{"w", "W", type, "stream", count, design, {}, 8, DefaultTexts(type), DefaultLook()};
    return RecommendedSize(x);
  };
  EXPECT_EQ(w("top", "list", 5), std::pair(560, 280));
  EXPECT_EQ(w("top", "podium", 5), std::pair(840, 290));
  EXPECT_EQ(w("biggest", "card", 1), std::pair(510, 170));
  EXPECT_EQ(w("top", "line", 5), std::pair(1730, 70));
  EXPECT_EQ(w("recent", "ticker", 7), std::pair(1290, 70));
  EXPECT_EQ(w("top", "line", 20).first, 1920);
  EXPECT_EQ(w("biggest", "podium", 5), w("biggest", "list", 5));  // podium only for "top"
  Widget tiny{"t", "T", "last", "day", 1, "list", {}, 8, DefaultTexts("last"), DefaultLook()};
  tiny.Look.FontSize = 8;
  tiny.Look.ShowTitle = false;
  EXPECT_EQ(RecommendedSize(tiny), std::pair(160, 40));  // at least 40
  Widget car{"c", "C", "carousel", "stream", 5, "podium", {{"top", "stream"}, {"total", "day"}}, 8, {}, DefaultLook()};
  EXPECT_EQ(RecommendedSize(car), std::pair(840, 290));
  car.Slides.clear();
  EXPECT_EQ(RecommendedSize(car), std::pair(840, 290));
}

class WidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = storage::DB::Open(dir_ / "app.db").value();
    svc_ = std::make_shared<Service>(db_, nullptr, path_, nullptr, [this] { return now_; });
  }
  void insert(const std::string& id, const std::string& user, double amount, Time at, std::string msg = "") {
    storage::DonationRow r;
    r.ID = id;
    r.Provider = "donatepay";
    r.User = user;
    r.UserKey = NameKey(user);
    r.Amount = amount;
    r.Currency = "RUB";
    r.Message = msg;
    r.CreatedAt = at;
    ASSERT_TRUE(db_->InsertDonation(r));
  }
  void save(const std::vector<Widget>& widgets) {
    Config c = DefaultConfig();
    c.Widgets = widgets;
    ASSERT_TRUE(svc_->SaveConfig(c));
  }
  static Widget make(std::string id, std::string type, std::string period, int count = 5) {
    return {id, id, type, period, count, "list", {}, 8, DefaultTexts(type), DefaultLook()};
  }
  qelm::testing::TempDir dir_;
  std::string path_ = dir_ / "donate-stats.json";
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<Service> svc_;
  Time now_ = ParseRFC3339("2025-03-12T12:00:00Z").value();
};

TEST_F(WidgetTest, TopRowsAndTitle) {
  for (int i = 0; i < 5; ++i) insert("d" + std::to_string(i), "Donor" + std::to_string(i), 100 * (i + 1), now_ - 1h);
  Widget w = make("top-all", "top", "all", 3);
  save({w});
  auto d = svc_->Widget("top-all");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Slides->size(), 1u);
  const SlideData& s = (*d->Slides)[0];
  ASSERT_EQ(s.Rows.size(), 3u);
  EXPECT_EQ(s.Rows[0].Place, 1);
  EXPECT_EQ(s.Rows[0].Name, "Donor4");
  EXPECT_EQ(shown(s.Rows[0].Amount), "500_₽");
  EXPECT_EQ(s.Rows[2].Place, 3);
  EXPECT_EQ(joined(*s.Title), "Топ донатеров |за всё время|");
  EXPECT_EQ(s.Empty, "Пока никого — будь первым!");
  EXPECT_FALSE(svc_->Widget("nope"));
}

TEST_F(WidgetTest, AmountsOffKeepTheAmountText) {
  insert("a", "  Éloïse  ", 1500, now_ - 1h);
  Widget w = make("w", "top", "all");
  w.Look.ShowAmounts = false;
  save({w});
  auto d = svc_->Widget("w").value();
  ASSERT_EQ((*d.Slides)[0].Rows.size(), 1u);
  const Row& r = (*d.Slides)[0].Rows[0];
  EXPECT_EQ(joined(r.Parts), "1|. |[Éloïse]|");
  EXPECT_EQ(shown(r.Amount), "1_500_₽");
}

TEST_F(WidgetTest, RecentLastBiggestAndMessages) {
  insert("a", "Ann", 100, now_ - 3h, "first");
  insert("b", "www.spam.ru", 900, now_ - 2h, "second");
  insert("c", "Cid", 50, now_ - 1h, "third");
  Widget recent = make("recent", "recent", "day", 2);
  recent.Look.ShowMessage = true;
  Widget last = make("last", "last", "stream");
  Widget big = make("big", "biggest", "all");
  big.Look.ShowMessage = true;
  save({recent, last, big});
  auto rs = (*svc_->Widget("recent")->Slides)[0].Rows;
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Name, "Cid");
  EXPECT_EQ(rs[0].Message, "third");
  EXPECT_EQ(rs[1].Name, "***");  // a link as a name
  auto ls = (*svc_->Widget("last")->Slides)[0].Rows;
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].Message, "");  // messages only when shown
  auto bs = (*svc_->Widget("big")->Slides)[0].Rows;
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(bs[0].Message, "second");
  EXPECT_EQ(shown(bs[0].Amount), "900_₽");
}

TEST_F(WidgetTest, TotalForStreamNeedsAStream) {
  save({make("t", "total", "stream")});
  auto s = (*svc_->Widget("t")->Slides)[0];
  EXPECT_TRUE(s.Rows.empty());
  EXPECT_EQ(s.Empty, "Пока ничего");
  ASSERT_TRUE(db_->StartStream(now_ - 1h, "twitch", ""));
  s = (*svc_->Widget("t")->Slides)[0];
  ASSERT_EQ(s.Rows.size(), 1u);
  EXPECT_EQ(shown(joined(s.Rows[0].Parts)), "[0_₽]| · |0| донатов|");
  EXPECT_EQ(s.Rows[0].Name, "");
  EXPECT_EQ(shown(joined(*s.Title)), "Собрано |стрима|");
}

TEST_F(WidgetTest, CarouselTexts) {
  Widget c = make("car", "carousel", "stream");
  c.Slides = {{"top", "stream"}, {"biggest", "month"}};
  c.Texts = {"ignored", "{user}!", "Пусто"};
  save({c});
  auto d = svc_->Widget("car").value();
  ASSERT_EQ(d.Slides->size(), 2u);
  EXPECT_EQ(joined(*(*d.Slides)[0].Title), "Топ донатеров |стрима|");
  EXPECT_EQ(joined(*(*d.Slides)[1].Title), "Самый крупный донат |месяца|");
  EXPECT_EQ((*d.Slides)[0].Empty, "Пусто");
  EXPECT_EQ((*d.Slides)[1].Empty, "Пусто");
  // The widget's row replaces the row of its "top" slides only.
  insert("a", "Ann", 100, now_ - 1h);
  ASSERT_TRUE(db_->StartStream(now_ - 2h, "twitch", ""));
  d = svc_->Widget("car").value();
  EXPECT_EQ(joined((*d.Slides)[0].Rows[0].Parts), "[Ann]|!|");
  EXPECT_EQ(shown(joined((*d.Slides)[1].Rows[0].Parts)), "[Ann]| — |[100_₽]|");
  auto text = EncodeJSON(ToJSON(d));
  EXPECT_NE(text.find("\"slideSec\":8"), std::string::npos);
  // A carousel without slides has null slides (previewed: never saved).
  c.Slides.clear();
  EXPECT_EQ(ToJSON(svc_->PreviewWidget(c))["slides"], nullptr);
}

TEST_F(WidgetTest, PagesAndSizes) {
  auto pages = svc_->Pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].ID, "donstats-top-stream");
  EXPECT_EQ(pages[0].Label, "Донаты: Топ стрима");
  EXPECT_EQ(pages[0].Path, "/overlay/donate/stats/top-stream");
  for (const auto& p : pages) {
    auto [w, h, ok] = svc_->PageSize(p.ID);
    EXPECT_TRUE(ok);
    EXPECT_EQ(w, p.Width);
    EXPECT_EQ(h, p.Height);
  }
  EXPECT_EQ(svc_->PageSize("donate-alerts"), std::make_tuple(0, 0, false));
  EXPECT_EQ(svc_->PageSize("donstats-nope"), std::make_tuple(0, 0, false));
  save({});
  EXPECT_TRUE(svc_->Pages().empty());
}

// The routes answered directly, without a socket.
class Writer : public server::ResponseWriter {
 public:
  std::unique_ptr<server::Stream> StartStream() override { return nullptr; }
  std::shared_ptr<server::WebSocket> UpgradeWebSocket(const server::WebSocketOptions&) override { return nullptr; }
};

TEST_F(WidgetTest, Routes) {
  auto h = svc_->Handler();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;
    const char* bodyStart;
  } cases[] = {
      {"GET", "/overlay/donate/stats/top-stream", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/overlay/donate/stats/top-stream/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"HEAD", "/overlay/donate/stats/top-stream/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/overlay/donate/stats/top-stream/data", 200, "application/json; charset=utf-8", "{\"id\":\"top-stream\""},
      {"GET", "/overlay/donate/stats/top-stream/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/overlay/donate/stats/unknown", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/overlay/donate/stats/unknown/data", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/overlay/donate/stats/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/overlay/donate/stats/top-stream", 405, "text/plain; charset=utf-8", "method not allowed\n"},
      {"PUT", "/overlay/donate/stats/_/stats.css", 405, "text/plain; charset=utf-8", "method not allowed\n"},
      {"GET", "/overlay/donate/stats/_/stats.css", 200, "text/css; charset=utf-8", ""},
      {"GET", "/overlay/donate/stats/_/stats.js", 200, "text/javascript; charset=utf-8", ""},
      {"GET", "/overlay/donate/stats/_/../stats.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/overlay/donate/stats/_/../../server.h", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/overlay/donate/stats/_/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    server::Request req;
    req.method = c.method;
    req.path = c.path;
    Writer w;
    h(req, w);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.Header().Get("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(w.Body().starts_with(c.bodyStart)) << c.path << ": " << w.Body().substr(0, 80);
    if (c.status == 200) {
      EXPECT_EQ(w.Header().Get("Cache-Control"), "no-cache") << c.path;
    }
  }
  // The data document carries the whole look and one slide.
  server::Request req;
  req.method = "GET";
  req.path = "/overlay/donate/stats/top-stream/data";
  Writer w;
  h(req, w);
  auto doc = ParseJSON(w.Body()).value();
  for (const char* k : {"id", "name", "type", "design", "look", "slideSec", "slides"}) EXPECT_TRUE(doc.contains(k)) << k;
  EXPECT_EQ(doc["look"].size(), 13u);
  EXPECT_EQ(doc["slides"].size(), 1u);
  EXPECT_EQ(w.Body().back(), '\n');
}

TEST_F(WidgetTest, NamesAreEscapedForPages) {
  insert("x", "<img src=x onerror=alert(1)>", 100, now_ - 1h);
  save({make("all", "top", "all")});
  server::Request req;
  req.method = "GET";
  req.path = "/overlay/donate/stats/all/data";
  Writer w;
  svc_->Handler()(req, w);
  EXPECT_EQ(w.Body().find('<'), std::string::npos);
  EXPECT_NE(w.Body().find("\\u003cimg"), std::string::npos);
}

}  // namespace
}  // namespace qelm::donstats
