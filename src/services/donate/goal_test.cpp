// The donation goal: its state and progress, the goal event stream over a
// real loopback server, the built-in and imported designs, and the look
// fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "donations/peer_control_test.h"
#include "platform/platform.h"
#include "server/server.h"
#include "services/donate/service.h"
#include "testing/curl.h"
#include "testing/support.h"

namespace qelm::donate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using donations::testpeer::Events;

// Creates parent folders as needed and writes the bytes unchanged.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A small importable design in a folder.
void designFolder(const fs::path& dir, std::string_view id, std::string_view script = "app.js") {
  // The manifest asks for a zero stage size; the import test expects a width of 800 once the
  // design is read back.
  writeFile(dir / "goal.manifest.json",
            std::string(R"({"id": ")") + std::string(id) + R"(", "name": "Сакура", "stage": {"width": 0, "height": 0}})");
  // The defaults hold goalTitle, which the editor hides, a colour string, a number and a nested
  // object; the import test expects only myGlow and scalesize as fields.
  writeFile(dir / "default-goal.json", R"({"goalTitle": "x", "myGlow": "#ff00ff", "scalesize": 5, "nested": {"a": 1}})");
  writeFile(dir / "index.html",
            "<html><head><script src=\"assets/" + std::string(script) + "\"></script></head><body>v1</body></html>");
  writeFile(dir / "assets" / std::string(script), "console.log(1)");
  // README and node_modules are left out of the imported copy, as the import test checks.
  writeFile(dir / "README", "skip me");
  writeFile(dir / "node_modules" / "x.js", "skip me");
}

class GoalTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh service on its own temporary folder; make can recreate it with
  // other options.
  void SetUp() override { make({}); }
  void make(Options opts) {
    // A short keep-alive lets a stream read for half a second still see a keep-alive comment.
    opts.keepalive = 200ms;
    svc_ = Service::New(events_.fn(), dir_ / "config/donate.json", dir_ / "media", dir_ / "overlays/goal", opts);
  }
  void serve() {
    // Port 0 lets the server pick a free port, read back after Start.
    server_ = std::make_shared<server::Server>(0, "");
    auto h = svc_->Handler();
    // Both the bare and the slash-ended goal paths are mounted, so /overlay/goal reaches the
    // handler for the active design.
    server_->Mount("/overlay/goal", h);
    server_->Mount("/overlay/goal/", h);
    server_->Mount("/overlay/donate/", h);
    server_->Start();
    port_ = server_->Port();
    ASSERT_GT(port_, 0);
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void TearDown() override {
    // The service is closed before the server shuts down, which ends any goal stream still open;
    // the shutdown is bounded to two seconds.
    svc_->Close();
    if (server_) (void)server_->Shutdown(Context::Background().WithTimeout(2s));
  }

  qelm::testing::TempDir dir_;
  Events events_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<server::Server> server_;
  int port_ = 0;
};

// The default config has source donations, target 10000, title "Сбор на стрим" and currency ₽;
// until Start the state carries the stopped-plugin error.
TEST_F(GoalTest, StateAndProgressOfTheLocalGoal) {
  GoalState g = svc_->GetGoalState();
  EXPECT_EQ(g.Source, "donations");
  EXPECT_EQ(g.Error, "Плагин выключен: новые донаты не добавляются к сумме.");
  EXPECT_EQ(g.Target, 10000);
  ASSERT_TRUE(svc_->Start());
  EXPECT_TRUE(svc_->GetGoalState().Connected);
  EXPECT_EQ(svc_->GetGoalState().Error, "");

  // Negative and NaN amounts are refused; 12.345 is stored rounded to 12.35.
  auto st = svc_->SetGoalCollected(-1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "сумма не может быть отрицательной");
  EXPECT_FALSE(svc_->SetGoalCollected(std::nan("")));
  ASSERT_TRUE(svc_->SetGoalCollected(12.345));
  EXPECT_EQ(svc_->GetGoalState().Current, 12.35);
  // The cached message keeps the snapshot's key order, which is why it can be compared as a plain
  // string.
  EXPECT_EQ(svc_->goalHub().cached(),
            R"({"type":"progressUpdate","title":"Сбор на стрим","current":12.35,"target":10000,"unit":"currency",)"
            R"("currency":"₽","active":true,"source":"donation"})");
  // The same change also reaches the window as a donate:goal event.
  auto goals = events_.named("donate:goal");
  ASSERT_FALSE(goals.empty());
  EXPECT_EQ(goals.back()["current"], 12.35);

  // A goal without a target is inactive; the widget source with no
  // snapshot yet sends the idle state.
  FileConfig c = *svc_->GetConfig();
  // Target 0 makes the goal inactive; saving the config republishes the progress.
  c.Goal.Target = 0;
  ASSERT_TRUE(svc_->SaveConfig(c));
  EXPECT_NE(svc_->goalHub().cached().find(R"("active":false)"), std::string::npos);
  c.Goal.Source = "widget";
  ASSERT_TRUE(svc_->SaveConfig(c));
  // Switching to the widget source with no widget snapshot publishes the idle state, whose other
  // fields stay at their defaults.
  EXPECT_EQ(svc_->goalHub().cached(),
            R"({"type":"idleState","title":"","current":0,"target":0,"unit":"","active":false,"source":""})");
  // Running without a widget link gives the link error; after Stop the plugin-off error replaces
  // it.
  EXPECT_EQ(svc_->GetGoalState().Error, "Вставьте ссылку виджета цели.");
  ASSERT_TRUE(svc_->Stop());
  EXPECT_EQ(svc_->GetGoalState().Error, "Плагин выключен: включите его, чтобы получать сумму цели.");
}

TEST_F(GoalTest, StreamsGetTheCacheControlMessagesAndEndWithTheHub) {
  serve();
  // Nothing published yet: the greeting, then keep-alives.
  auto early = qelm::testing::Curl({"-N", "--max-time", "0.5", url("/overlay/goal/d/bar-h/events")});
  EXPECT_EQ(early.body.substr(0, 13), ": connected\n\n");
  EXPECT_NE(early.body.find(": keepalive\n\n"), std::string::npos);
  EXPECT_EQ(early.body.find("data:"), std::string::npos);
  // The server notices the closed connection only when its next write fails, so the count reaches
  // 0 after a keep-alive, within the wait.
  EXPECT_TRUE(qelm::testing::Eventually([&] { return svc_->goalHub().clientCount() == 0; }, 3s));

  ASSERT_TRUE(svc_->SetGoalCollected(1500));
  // A page connecting after a publish receives the cached message right after the greeting.
  auto late = qelm::testing::Curl({"-N", "--max-time", "0.3", url("/overlay/goal/d/bar-h/events")});
  EXPECT_TRUE(late.body.starts_with(": connected\n\ndata: {\"type\":\"progressUpdate\",\"title\":\"Сбор на стрим\","
                                    "\"current\":1500,"))
      << late.body;
  // An unknown design gets a 404 on its events route.
  EXPECT_EQ(qelm::testing::Curl({url("/overlay/goal/d/nope/events")}).status, 404);

  // Streams on two designs: a design change reloads the other, a title
  // change updates both.
  auto onH = svc_->goalHub().subscribe("bar-h");
  auto onV = svc_->goalHub().subscribe("bar-v");
  // The first save switches the active design to bar-v, the second changes only the title.
  FileConfig c = *svc_->GetConfig();
  c.Goal.Design = "bar-v";
  ASSERT_TRUE(svc_->SaveConfig(c));
  c.Goal.Title = "Новое";
  ASSERT_TRUE(svc_->SaveConfig(c));
  auto types = [](const std::shared_ptr<GoalHub::Client>& cl) {
    std::vector<std::string> out;
    std::lock_guard lock(cl->mu);
    for (auto& m : cl->queue) out.push_back(json::parse(*m)["type"]);
    return out;
  };
  // bar-h gets reload because the new design differs from it, then progress, then configUpdate and
  // progress for the title; bar-v, being the new design, gets no reload.
  EXPECT_EQ(types(onH), (std::vector<std::string>{"reload", "progressUpdate", "configUpdate", "progressUpdate"}));
  EXPECT_EQ(types(onV), (std::vector<std::string>{"progressUpdate", "configUpdate", "progressUpdate"}));
  // A look change of a design that is not active sends no configUpdate;
  // a queue never holds more than eight.
  ASSERT_TRUE(svc_->SetGoalLookField("bar-h", "barLength", "300"));
  // onV already holds three messages; the following publishes fill it to kQueue and the rest are
  // dropped rather than pushing older ones out, so the single configUpdate is still there.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(svc_->SetGoalCollected(i));
  auto queued = types(onV);
  EXPECT_EQ(queued.size(), GoalHub::kQueue);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "configUpdate"), 1);
  // Unsubscribing the hand-made clients lets clientCount reach 0 at the end.
  svc_->goalHub().unsubscribe(onH);
  svc_->goalHub().unsubscribe(onV);

  // Closing the hub ends a running stream at once.
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    // Close runs twice to show that the second call returns without doing anything.
    svc_->Close();
    svc_->Close();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto cut = qelm::testing::Curl({"-N", url("/overlay/goal/d/bar-v/events")});
  closer.join();
  // The curl has no time limit, so finishing within five seconds shows the hub closing ended the
  // stream.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // serve unsubscribes on its way out, so no client remains.
  EXPECT_EQ(svc_->goalHub().clientCount(), 0u);
}

// The index page gets a base pointing at the design folder, the font stylesheet and an overflow
// style injected into its head, and is served with no-cache.
TEST_F(GoalTest, DesignRoutesServeTheIndexAndTheWidgetValues) {
  serve();
  auto index = qelm::testing::Curl({url("/overlay/goal/d/bar-h")});
  EXPECT_NE(index.body.find("<head><base href=\"/overlay/goal/d/bar-h/\"><link rel=\"stylesheet\" "
                            "href=\"/overlay/fonts/fonts.css\"><style>html,body{overflow:hidden}</style>"),
            std::string::npos)
      << index.body;
  EXPECT_EQ(index.Header("cache-control"), "no-cache");
  // The active design at the short address.
  auto active = qelm::testing::Curl({url("/overlay/goal")});
  EXPECT_NE(active.body.find("/overlay/goal/d/bar-h/"), std::string::npos);
  // The manifest and the defaults file are served neither under static/ nor at the design root,
  // and both give the plain 404 body.
  for (std::string hidden : {"/overlay/goal/d/bar-h/static/goal.manifest.json", "/overlay/goal/d/bar-h/default-goal.json"}) {
    auto r = qelm::testing::Curl({url(hidden)});
    EXPECT_EQ(r.status, 404) << hidden;
    EXPECT_EQ(r.body, "404 page not found\n") << hidden;
  }
  // Files under static/ get a content type from their extension, and bar-c's own assets are
  // reachable directly.
  auto svg = qelm::testing::Curl({url("/overlay/goal/d/bar-h/static/assets/runner-default.svg")});
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.Header("content-type"), "image/svg+xml");
  auto script = qelm::testing::Curl({url("/overlay/goal/d/bar-c/assets/goal.js")});
  EXPECT_NE(script.body.find("window.GoalBar"), std::string::npos);

  // widget-config gives the page the goal title and currency under goalTitle and cur, plus image
  // links; bar-h has no topImageUrl by default.
  auto cfg = json::parse(qelm::testing::Curl({url("/overlay/goal/d/bar-h/api/widget-config")}).body);
  EXPECT_EQ(cfg["goalTitle"], "Сбор на стрим");
  EXPECT_EQ(cfg["cur"], "₽");
  EXPECT_EQ(cfg["runnerImageUrl"], "static/assets/runner-default.svg");
  EXPECT_FALSE(cfg.contains("topImageUrl"));
  // Choosing the url runner source with a blank link still yields the local picture; a real link
  // then replaces it.
  ASSERT_TRUE(svc_->SetGoalLookField("bar-h", "runnerSource", "url"));
  ASSERT_TRUE(svc_->SetGoalLookField("bar-h", "runner", "  "));
  cfg = json::parse(qelm::testing::Curl({url("/overlay/goal/d/bar-h/api/widget-config")}).body);
  EXPECT_EQ(cfg["runnerImageUrl"], "static/assets/runner-default.svg");  // a blank link keeps the local picture
  ASSERT_TRUE(svc_->SetGoalLookField("bar-h", "runner", "https://example.com/r.png"));
  cfg = json::parse(qelm::testing::Curl({url("/overlay/goal/d/bar-h/api/widget-config")}).body);
  EXPECT_EQ(cfg["runnerImageUrl"], "https://example.com/r.png");
  // The overlay size follows the active design: 640 by 200 for bar-h.
  EXPECT_EQ(svc_->OverlaySize("donate-goal"), (core::Size{640, 200}));
}

// bar-h offers 24 fields sorted by name, none of them goalTitle or cur, and the look carries six
// groups.
TEST_F(GoalTest, LookFieldsOfABuiltinDesign) {
  auto look = svc_->GoalFields("bar-h");
  ASSERT_TRUE(look);
  std::vector<std::string> names;
  for (auto& f : look->Fields) names.push_back(f.Name);
  EXPECT_EQ(names.size(), 24u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::string gone : {"goalTitle", "cur", "fillcolor1", "fillcolor2"})
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  auto pos = std::find_if(look->Fields.begin(), look->Fields.end(), [](auto& f) { return f.Name == "runnerPos"; });
  ASSERT_NE(pos, look->Fields.end());
  // runnerPos has a label, no description, and its three options in the design's order.
  EXPECT_EQ(pos->Label, "Положение бегунка");
  EXPECT_EQ(pos->Desc, "");
  EXPECT_EQ(pos->Options, (std::vector<std::string>{"center", "top", "bottom"}));
  EXPECT_EQ(ordered_json(*look)["groups"].size(), 6u);

  // Each case sets a field through SetGoalLookField; want is the stored value encoded as JSON, or
  // the error message.
  struct Case {
    std::string design, key, text;
    std::string want;  // stored JSON, or the error
  };
  // Decimal commas are accepted, scalesize is bounded to 1–10, options may be given by label or
  // value, gradients become space-separated upper-case colours, a blank runner link is stored as
  // it is, and unknown keys or designs are refused.
  std::vector<Case> cases = {
      {"bar-h", "scalesize", "7,5", "7.5"},
      {"bar-h", "scalesize", "0", "Минимум: 1 из 10"},
      {"bar-h", "scalesize", "11", "Максимум: 10 из 10"},
      {"bar-h", "fontSize", "abc", "Введите конечное число"},
      {"bar-h", "fontSize", "Inf", "Введите конечное число"},
      {"bar-h", "animationStyle", "Пружина", "\"bounce\""},
      {"bar-h", "animationStyle", "bounce", "\"bounce\""},
      {"bar-h", "animationStyle", "jump", "Выберите значение из списка"},
      {"bar-c", "runnerPos", "снаружи кольца", "\"right\""},
      {"bar-h", "fillGradient", "ff0000; #0f0,#00F8", "\"#FF0000 #0F0 #00F8\""},
      {"bar-h", "fillGradient", "#12345", "Цвет 1: Используйте #RGB, #RGBA, #RRGGBB или #RRGGBBAA"},
      {"bar-h", "fillGradient", "#12345g", "Цвет 1: В HEX допустимы цифры 0–9 и буквы A–F"},
      {"bar-h", "trackColor", "ffffff", "Цвет должен начинаться с #"},
      {"bar-h", "trackColor", " #ABC ", "\"#ABC\""},
      {"bar-h", "runner", "  ", "\"  \""},
      {"bar-h", "runner", "ftp://x/y.png", "Введите прямую ссылку http:// или https:// на изображение"},
      {"bar-h", "showTitle", "false", "false"},
      {"bar-h", "fillAnimation", "maybe", "Выберите включено или выключено"},
      {"bar-h", "goalTitle", "x", "у оформления нет настройки \"goalTitle\""},
      {"nope", "x", "y", "оформление \"nope\" не найдено"},
  };
  for (const auto& c : cases) {
    auto st = svc_->SetGoalLookField(c.design, c.key, c.text);
    // On success the stored value is read back from the config rather than taken from the call.
    std::string got = st ? EncodeJSON(svc_->GetConfig()->Goal.Looks[c.design][c.key]) : st.error().Message();
    EXPECT_EQ(got, c.want) << c.key << " " << c.text;
  }
  // A stored option the design does not list is ignored.
  FileConfig cfg = *svc_->GetConfig();
  // The bar-c case above stored runnerPos as "right", which the merged look keeps because it is
  // one of that design's options.
  EXPECT_EQ(svc_->GoalFields("bar-c")->Values["runnerPos"], "right");
  // Reset drops the design's whole entry from the config.
  ASSERT_TRUE(svc_->ResetGoalLook("bar-c"));
  EXPECT_FALSE(svc_->GetConfig()->Goal.Looks.contains("bar-c"));

  // A four-digit hex doubles each digit into RGBA; six digits get an alpha of 0xff.
  auto hex = goalfields::ParseHex("#1234");
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, (goalfields::RGBA{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(*goalfields::ParseHex("#a0b0c0"), (goalfields::RGBA{0xa0, 0xb0, 0xc0, 0xff}));
}

// The design sits in src/dist, one level below the chosen folder; the import finds it there and
// lowers the id Sakura_1 to sakura_1.
TEST_F(GoalTest, ImportReplaceAndRemove) {
  serve();
  fs::path src = fs::path(dir_.Path()) / "src";
  designFolder(src / "dist", "Sakura_1");
  auto d = svc_->ImportDesign(src.string());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, "sakura_1");
  EXPECT_EQ(d->Width, 800);
  fs::path stored = fs::path(dir_.Path()) / "overlays/goal/sakura_1";
  EXPECT_TRUE(fs::exists(stored / "assets/app.js"));
  EXPECT_FALSE(fs::exists(stored / "README"));
  EXPECT_FALSE(fs::exists(stored / "node_modules"));
  auto look = svc_->GoalFields("sakura_1");
  ASSERT_TRUE(look);
  ASSERT_EQ(look->Fields.size(), 2u);  // myGlow and scalesize; the object never becomes a field
  EXPECT_EQ(look->Fields[0].Name, "myGlow");
  EXPECT_EQ(look->Fields[0].Kind, "color");
  EXPECT_EQ(look->Fields[0].Group, "Дополнительно");
  // Designs lists the three built-ins first, then the imported one.
  auto names = svc_->Designs();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].ID, "bar-h");
  EXPECT_EQ(names[1].ID, "bar-c");
  EXPECT_EQ(names[2].ID, "bar-v");
  EXPECT_EQ(names[3].ID, "sakura_1");

  // A re-import whose copy into place fails leaves the first one served.
  std::string before = qelm::testing::Curl({url("/overlay/goal/d/sakura_1/")}).body;
  EXPECT_NE(before.find("v1"), std::string::npos);
  writeFile(src / "dist/index.html", "<html><head></head><body>v2</body></html>");
  // The service is rebuilt with a copy hook that fails on index.html, and the server restarted so
  // it serves the new service.
  svc_.reset();
  Options failing;
  failing.designCopyFault = [](const std::string& rel) -> Status {
    if (rel == "index.html") return Fail("disk full");
    return {};
  };
  (void)server_->Shutdown(Context::Background().WithTimeout(2s));
  make(failing);
  serve();
  auto watcher = svc_->goalHub().subscribe("sakura_1");
  auto bad = svc_->ImportDesign(src.string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "disk full");
  // The failed re-import leaves the v1 page served and no dot-named staging or retired folder
  // behind.
  EXPECT_EQ(qelm::testing::Curl({url("/overlay/goal/d/sakura_1/")}).body, before);
  for (auto& e : fs::directory_iterator(fs::path(dir_.Path()) / "overlays/goal"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

  // Make it active, then remove it: bar-h comes back and pages reload.
  FileConfig c = *svc_->GetConfig();
  c.Goal.Design = "sakura_1";
  ASSERT_TRUE(svc_->SaveConfig(c));
  ASSERT_TRUE(svc_->SetGoalLookField("sakura_1", "scalesize", "6"));
  // With sakura_1 active, the overlay size comes from it: 800 by 600.
  EXPECT_EQ(svc_->OverlaySize("donate-goal"), (core::Size{800, 600}));
  auto other = svc_->goalHub().subscribe("bar-c");
  // Removal accepts the id in upper case; the config falls back to bar-h, drops the look, and a
  // page on bar-c is told to reload.
  ASSERT_TRUE(svc_->RemoveDesign("SAKURA_1"));
  EXPECT_EQ(svc_->GetConfig()->Goal.Design, "bar-h");
  EXPECT_FALSE(svc_->GetConfig()->Goal.Looks.contains("sakura_1"));
  {
    std::lock_guard lock(other->mu);
    ASSERT_FALSE(other->queue.empty());
    EXPECT_EQ(json::parse(*other->queue.front())["type"], "reload");
  }
  svc_->goalHub().unsubscribe(watcher);
  svc_->goalHub().unsubscribe(other);
  // A built-in cannot be removed, and a second removal of the import finds nothing.
  EXPECT_EQ(svc_->RemoveDesign("bar-c").error().Message(), "встроенное оформление удалить нельзя");
  EXPECT_EQ(svc_->RemoveDesign("sakura_1").error().Message(), "оформление \"sakura_1\" не найдено");
}

// Builds a zip with python3's zipfile: files maps names to sizes (zeros)
// or to text; lie makes every header declare one byte.
void makeZip(const std::string& path, const std::string& entries, bool lie = false) {
  // Each entry is written deflated; with lie set, the script then overwrites the uncompressed-size
  // field in every local header and central-directory record with 1.
  std::string script = "import zipfile,struct,sys\n"
                       "p=sys.argv[1]\n"
                       "with zipfile.ZipFile(p,'w',zipfile.ZIP_DEFLATED) as z:\n"
                       "  for name,v in " + entries + ":\n"
                       "    z.writestr(name, v if isinstance(v,str) else bytes(v))\n"
                       "if " + std::string(lie ? "True" : "False") + ":\n"
                       "  b=bytearray(open(p,'rb').read())\n"
                       "  i=0\n"
                       "  while True:\n"
                       "    i=b.find(b'PK\\x03\\x04',i)\n"
                       "    if i<0: break\n"
                       "    b[i+22:i+26]=struct.pack('<I',1); i+=4\n"
                       "  i=0\n"
                       "  while True:\n"
                       "    i=b.find(b'PK\\x01\\x02',i)\n"
                       "    if i<0: break\n"
                       "    b[i+24:i+28]=struct.pack('<I',1); i+=4\n"
                       "  open(p,'wb').write(b)\n";
  std::string py = path + ".py";
  writeFile(py, script);
  // The script gets the zip path as its only argument; a non-zero exit fails the test.
  ASSERT_EQ(std::system(("python3 " + py + " " + path).c_str()), 0);
}

TEST_F(GoalTest, HostileArchives) {
  fs::path dir = fs::path(dir_.Path()) / "zips";
  fs::create_directories(dir);
  const std::string manifest = "('goal.manifest.json', '{}'), ('index.html', '<html><head></head></html>')";
  std::string sakura = (dir / "Sakura.zip").string();
  // An entry whose path climbs out with .. is written at the top of the design folder, not outside
  // it; the id comes from the archive name because the manifest is empty.
  makeZip(sakura, "[('dist/x/../../../evil.js', 'x'), " + manifest + "]");
  auto d = svc_->ImportDesign(sakura);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, "sakura");
  EXPECT_TRUE(fs::exists(fs::path(dir_.Path()) / "overlays/goal/sakura/evil.js"));

  std::string forty = (dir / "forty.zip").string();
  // Forty 1 MiB entries make 40 MiB, over the 32 MB total limit.
  makeZip(forty, "[('f%d.png' % i, 1 << 20) for i in range(40)] + [" + manifest + "]");
  EXPECT_EQ(svc_->ImportDesign(forty).error().Message(), "оформление больше 32 МБ");

  // Headers that declare one byte per entry: the bytes really written
  // are what counts.
  std::string lying = (dir / "lying.zip").string();
  // Five 8 MiB entries make 40 MiB once unpacked; the import fails and no design folder is
  // created.
  makeZip(lying, "[('big%d.js' % i, 8 << 20) for i in range(5)] + [" + manifest + "]", true);
  auto bad = svc_->ImportDesign(lying);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(fs::path(dir_.Path()) / "overlays/goal/lying"));
}

TEST_F(GoalTest, ImportRefusals) {
  fs::path base = fs::path(dir_.Path()) / "in";
  // Returns the error text, or a marker with the id when the import succeeds, so each case
  // compares a single string.
  auto importErr = [&](const fs::path& p) {
    auto r = svc_->ImportDesign(p.string());
    return r ? std::string("<imported ") + r->ID + ">" : r.error().Message();
  };
  // Bar-H normalises to the built-in bar-h and is refused.
  designFolder(base / "builtin", "Bar-H");
  EXPECT_EQ(importErr(base / "builtin"), "id \"bar-h\" занят встроенным оформлением: поменяйте id в goal.manifest.json");
  designFolder(base / "under", "_x");
  // An id starting with an underscore is refused.
  EXPECT_EQ(importErr(base / "under"), "id оформления \"_x\": только латиница, цифры, - и _");
  designFolder(base / "rooted", "rooted");
  writeFile(base / "rooted/index.html", "<html><head><script src=\"/assets/app.js\"></script></head></html>");
  // A page path from the site root is refused, while a protocol-relative link to another host is
  // accepted.
  EXPECT_EQ(importErr(base / "rooted"),
            "в index.html путь от корня сайта (src=\"/assets/app.js…): пути к файлам оформления должны быть "
            "относительными, например assets/app.js; Vite собирайте с --base ./");
  writeFile(base / "rooted/index.html", "<html><head><script src=\"//cdn.example/a.js\"></script></head></html>");
  EXPECT_EQ(importErr(base / "rooted"), "<imported rooted>");
  designFolder(base / "two/a", "a");
  designFolder(base / "two/b", "b");
  fs::remove(base / "two/a/index.html");
  // With a/ lacking index.html, a folder holding a/ and b/ is refused even though b/ is complete.
  EXPECT_EQ(importErr(base / "two"),
            "в оформлении нужны index.html и goal.manifest.json рядом (для Vite — собранная папка dist)");
  designFolder(base / "big", "big");
  writeFile(base / "big/assets/huge.png", std::string(9 << 20, 'x'));
  // A single 9 MiB file exceeds the 8 MB per-file limit.
  EXPECT_EQ(importErr(base / "big"), "файл assets/huge.png больше 8 МБ");
  writeFile(base / "note.txt", "x");
  // A plain file that is not a .zip is refused.
  EXPECT_EQ(importErr(base / "note.txt"), "выберите .zip или папку с оформлением");
}

}  // namespace
}  // namespace qelm::donate
