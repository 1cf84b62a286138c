#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fonts/fonts.h"
#include "net/http.h"
#include "platform/platform.h"
#include "server/server.h"
#include "testing/support.h"

namespace qelm::fonts {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qelm::testing::TempDir;

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::string ReadAll(const std::string& path) { return *platform::ReadFile(path); }

// A copy of DejaVu Sans whose name table calls the family `family` (the
// same length as "DejaVu Sans", written over every UTF-16 occurrence).
std::string RenamedFont(const std::string& dir, const std::string& file, const std::string& family) {
  std::string data = ReadAll(kDejaVu);
  auto utf16 = [](const std::string& s) {
    std::string out;
    for (char c : s) out += std::string{'\0', c};
    return out;
  };
  std::string from = utf16("DejaVu Sans"), to = utf16(family);
  EXPECT_EQ(from.size(), to.size());
  for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + 1)) data.replace(at, from.size(), to);
  std::string path = dir + "/" + file;
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_TRUE(platform::WriteFile(path, data));
  return path;
}

// A sparse file of exactly `size` bytes.
std::string SizedFile(const std::string& path, uint64_t size) {
  std::ofstream(path).close();
  fs::resize_file(path, size);
  return path;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FontNames, CleanFamily) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Open Sans", "Open Sans"},
      {"  Roboto\t  Slab!!  ", "Roboto Slab"},
      {"Привет, мир!", "Привет мир"},
      {"a_b.c-d", "a_b.c-d"},
      {"!!!", ""},
      {"Font<script>", "Font script"},
      {std::string(58, 'x') + " yz", std::string(58, 'x') + " y"},
      {std::string(59, 'x') + " yz", std::string(59, 'x')},
      {Repeat("ж", 70), Repeat("ж", 60)},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanFamily(c.in), c.want) << c.in;
}

TEST(FontNames, SlugAndValidFile) {
  struct Case {
    std::string in, want;
  } slugs[] = {
      {"Open Sans", "open-sans"}, {"Мой Шрифт", "font"},          {"A.B_C-D", "a-b-c-d"},
      {"--x--", "x"},             {"Roboto  Mono", "roboto--mono"}, {std::string(50, 'a'), std::string(40, 'a')},
      {"Шрифт 2", "2"},
  };
  for (const auto& c : slugs) EXPECT_EQ(slug(c.in), c.want) << c.in;

  for (std::string ok : {"open-sans-1700000000000.ttf", "a.woff2", "x_y.otf", "9.woff"}) EXPECT_TRUE(validFile(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "Open.ttf", "-a.ttf", "a..b.ttf", "../a.ttf", "a/b.ttf", "a.ttc", "families.json",
                          "a.ttf.tmp", std::string(102, 'a') + ".ttf"})
    EXPECT_FALSE(validFile(bad)) << bad;
}

TEST(FontNames, FamiliesOfReadsTheNameTable) {
  EXPECT_THAT(familiesOf(kDejaVu), ElementsAre("DejaVu Sans"));
  TempDir tmp;
  EXPECT_THAT(familiesOf(SizedFile(tmp / "junk.ttf", 1000)), ::testing::IsEmpty());
  EXPECT_THAT(familiesOf(tmp / "absent.ttf"), ::testing::IsEmpty());
}

struct FontsFixture : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp / "overlays/fonts";
  Time now = Time(std::chrono::milliseconds(1700000000123));
  std::shared_ptr<Store> store = Store::New(dir, [] { return std::vector<std::string>{}; }, [this] { return now; });
};

TEST_F(FontsFixture, ImportStoresListsAndDeletes) {
  auto up = store->Import(kDejaVu);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Family, "DejaVu Sans");
  EXPECT_EQ(up->File, "dejavu-sans-1700000000123.ttf");
  EXPECT_EQ(ReadAll(dir + "/" + up->File), ReadAll(kDejaVu));
  EXPECT_FALSE(fs::exists(dir + "/" + up->File + ".tmp"));

  std::string families = ReadAll(dir + "/families.json");
  EXPECT_EQ(families, "{\n  \"dejavu-sans-1700000000123.ttf\": \"DejaVu Sans\"\n}");
  EXPECT_EQ(*platform::FileMode(dir + "/families.json"), 0644u);

  auto list = store->Fonts();
  EXPECT_THAT(list.Uploaded, ElementsAre(Uploaded{up->File, "DejaVu Sans"}));
  ordered_json j = list;
  EXPECT_EQ(j.dump(), R"({"installed":null,"uploaded":[{"file":"dejavu-sans-1700000000123.ttf","family":"DejaVu Sans"}]})");

  ASSERT_TRUE(store->Delete(up->File));
  EXPECT_FALSE(fs::exists(dir + "/" + up->File));
  EXPECT_EQ(ReadAll(dir + "/families.json"), "{}");
  EXPECT_THAT(store->Fonts().Uploaded, ::testing::IsEmpty());
  EXPECT_EQ(ordered_json(store->Fonts()).dump(), R"({"installed":null,"uploaded":[]})");
}

TEST_F(FontsFixture, ImportRefusals) {
  std::string txt = tmp / "notes.txt";
  ASSERT_TRUE(platform::WriteFile(txt, "not a font"));
  for (const auto& path : {txt, tmp / "a.ttc", tmp / "a.fon", tmp / "noext"}) {
    auto r = store->Import(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Message(), kErrExtension) << path;
  }
  auto big = store->Import(SizedFile(tmp / "big.woff2", kMaxUpload + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), kErrTooLarge);
  auto big31 = store->Import(SizedFile(tmp / "big31.ttf", 31ull << 20));
  ASSERT_FALSE(big31);
  EXPECT_EQ(big31.error().Message(), kErrTooLarge);
  EXPECT_FALSE(store->Import(tmp / "absent.ttf"));

  auto exact = store->Import(SizedFile(tmp / "Exact.WOFF2", kMaxUpload));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->File, "exact-1700000000123.woff2");
  EXPECT_EQ(exact->Family, "Exact");
}

TEST_F(FontsFixture, FamiliesFromFileNames) {
  struct Case {
    std::string file, family, prefix;
  } cases[] = {
      {"Мой Шрифт!.woff2", "Мой Шрифт", "font-"},
      {"!!!.woff", std::string(kDefaultFamily), "font-"},
      {"garbage.ttf", "garbage", "garbage-"},  // a name table that cannot be read
      {"Open Sans Bold.OTF", "Open Sans Bold", "open-sans-bold-"},
  };
  for (const auto& c : cases) {
    auto r = store->Import(SizedFile(tmp / c.file, 64));
    ASSERT_TRUE(r) << c.file << ": " << r.error().Message();
    EXPECT_EQ(r->Family, c.family) << c.file;
    EXPECT_THAT(r->File, StartsWith(c.prefix)) << c.file;
    EXPECT_TRUE(validFile(r->File)) << r->File;
  }
  EXPECT_THAT(RenamedFont(tmp.Path(), "x/renamed.ttf", "Open Sans X"), HasSubstr("renamed"));
  auto named = store->Import(tmp / "x/renamed.ttf");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Family, "Open Sans X");
  EXPECT_THAT(named->File, StartsWith("open-sans-x-"));
}

// The clock stands still: every import happens in the same millisecond.
TEST_F(FontsFixture, ImportsInTheSameTickKeepTheirOwnFiles) {
  std::vector<std::future<Result<Uploaded>>> runs;
  for (int i = 0; i < 6; ++i) runs.push_back(std::async(std::launch::async, [&] { return store->Import(kDejaVu); }));
  std::set<std::string> files;
  for (auto& r : runs) {
    auto up = r.get();
    ASSERT_TRUE(up) << up.error().Message();
    files.insert(up->File);
  }
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(store->Fonts().Uploaded.size(), 6u);
  // A store made later (a restart) does not reuse the names either.
  auto again = Store::New(dir, {}, [this] { return now; })->Import(kDejaVu);
  ASSERT_TRUE(again);
  EXPECT_FALSE(files.contains(again->File));
}

TEST_F(FontsFixture, DeleteRules) {
  fs::create_directories(dir);
  ASSERT_TRUE(platform::WriteFile(tmp / "overlays/x.ttf", "keep"));
  auto climb = store->Delete("../x.ttf");
  ASSERT_FALSE(climb);
  EXPECT_EQ(climb.error().Message(), "шрифт \"../x.ttf\" не найден");
  EXPECT_TRUE(fs::exists(tmp / "overlays/x.ttf"));
  EXPECT_TRUE(store->Delete("absent-1.ttf"));
}

TEST_F(FontsFixture, ListingSkipsForeignFilesAndSurvivesABrokenRecord) {
  fs::create_directories(dir + "/sub.ttf");
  for (std::string f : {"b-font-1.ttf", "a-font-2.woff", "x.ttf.tmp", "Upper.ttf", "notes.txt"})
    ASSERT_TRUE(platform::WriteFile(dir + "/" + f, "x"));
  ASSERT_TRUE(platform::WriteFile(dir + "/families.json", "{broken"));
  auto list = store->Fonts().Uploaded;
  EXPECT_THAT(list, ElementsAre(Uploaded{"a-font-2.woff", "a-font-2"}, Uploaded{"b-font-1.ttf", "b-font-1"}));
  // The next write replaces the broken file.
  ASSERT_TRUE(store->Import(kDejaVu));
  EXPECT_EQ(store->Fonts().Uploaded.front().Family, "a-font-2");
  EXPECT_TRUE(ParseJSON(ReadAll(dir + "/families.json")));
}

TEST_F(FontsFixture, StyleSheet) {
  EXPECT_EQ(store->CSS(), "/* Fonts uploaded in QELM. */\n");
  ASSERT_TRUE(store->Import(kDejaVu));
  now += std::chrono::milliseconds(1);
  ASSERT_TRUE(store->Import(SizedFile(tmp / "Alpha \"Q\".woff2", 10)));
  EXPECT_EQ(store->CSS(),
            "/* Fonts uploaded in QELM. */\n"
            "@font-face { font-family: \"Alpha Q\"; src: url(\"/overlay/fonts/alpha-q-1700000000124.woff2\") "
            "format(\"woff2\"); font-display: block; }\n"
            "@font-face { font-family: \"DejaVu Sans\"; src: url(\"/overlay/fonts/dejavu-sans-1700000000123.ttf\") "
            "format(\"truetype\"); font-display: block; }\n");
}

TEST(FontScan, InstalledFamiliesOnce) {
  TempDir tmp;
  // Walked in name order: the first spelling of a family wins.
  RenamedFont(tmp.Path(), "a/1.ttf", "DEJAVU SANS");
  RenamedFont(tmp.Path(), "a/sub/2.TTF", "DejaVu Sans");
  RenamedFont(tmp.Path(), "b/3.otf", "@ejaVu Sans");
  RenamedFont(tmp.Path(), "b/4.ttc", ".ejaVu Sans");
  RenamedFont(tmp.Path(), "b/5.ttc", "Aaaa Bbbb 1");
  RenamedFont(tmp.Path(), "b/6.woff", "Zzzz Woff 1");  // not scanned
  SizedFile(tmp / "b/7.ttf", 100);
  std::vector<std::string> dirs = {tmp / "a", tmp / "missing", tmp / "b"};
  EXPECT_THAT(scanFamilies(dirs), ElementsAre("Aaaa Bbbb 1", "DEJAVU SANS"));

  std::atomic<int> calls = 0;
  auto store = Store::New(tmp / "fonts", [&] {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return dirs;
  });
  store->Prefetch();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto a = std::async(std::launch::async, [&] { return store->Fonts().Installed; });
  auto b = std::async(std::launch::async, [&] { return store->Fonts().Installed; });
  EXPECT_THAT(a.get(), ElementsAre("Aaaa Bbbb 1", "DEJAVU SANS"));
  EXPECT_THAT(b.get(), ElementsAre("Aaaa Bbbb 1", "DEJAVU SANS"));
  EXPECT_EQ(calls.load(), 1);

  // New folders are scanned at the next list.
  store->SetSystemDirs({tmp / "a/sub"});
  EXPECT_THAT(store->Fonts().Installed, ElementsAre("DejaVu Sans"));
  EXPECT_EQ(calls.load(), 1);
}

TEST(FontScan, SystemFolders) {
  auto dirs = systemDirs();
  EXPECT_THAT(dirs, ::testing::Contains("/usr/share/fonts"));
  // The scan of this machine finds the DejaVu package.
  EXPECT_THAT(scanFamilies(dirs), ::testing::Contains("DejaVu Sans"));
}

TEST_F(FontsFixture, Route) {
  server::Server srv(0, "");
  ASSERT_TRUE(srv.Mount(std::string(kRoute), store->Handler()));
  srv.Start();
  std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  net::HTTPClient client;
  auto get = [&](const std::string& path, std::string method = "GET") {
    auto r = client.Do(Context(), net::HTTPRequest{.method = method, .url = base + path});
    EXPECT_TRUE(r) << path;
    return r ? *r : net::HTTPResponse{};
  };

  auto up = store->Import(kDejaVu);
  ASSERT_TRUE(up);
  auto css = get("/overlay/fonts/fonts.css");
  EXPECT_EQ(css.statusCode, 200);
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(css.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_THAT(css.body, HasSubstr("font-family: \"DejaVu Sans\"; src: url(\"/overlay/fonts/" + up->File + "\")"));

  for (std::string method : {"GET", "POST"}) {
    auto font = get("/overlay/fonts/" + up->File, method);
    EXPECT_EQ(font.statusCode, 200) << method;
    EXPECT_EQ(font.Header("Cache-Control"), "max-age=31536000, immutable");
    EXPECT_EQ(font.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(font.Header("Content-Type"), "font/ttf");
    EXPECT_EQ(font.body.size(), fs::file_size(kDejaVu));
  }
  auto range = client.Do(Context(), net::HTTPRequest{.url = base + "/overlay/fonts/" + up->File,
                                                     .headers = {{"Range", "bytes=0-3"}}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->statusCode, 206);
  EXPECT_EQ(range->body, ReadAll(kDejaVu).substr(0, 4));

  fs::create_directories(dir + "/sub");
  fs::copy_file(kDejaVu, dir + "/sub/a.ttf");
  for (std::string path : {"/overlay/fonts/sub/a.ttf", "/overlay/fonts/DejaVu.ttf", "/overlay/fonts/families.json",
                           "/overlay/fonts/absent-1.ttf", "/overlay/fonts/"}) {
    auto r = get(path);
    EXPECT_EQ(r.statusCode, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(r.Header("Cache-Control"), "") << path;
  }
  (void)srv.Shutdown(Context().WithTimeout(std::chrono::seconds(3)));
}

}  // namespace
}  // namespace qelm::fonts
