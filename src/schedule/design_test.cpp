// Design packages imported from zips made here (hostile ones too) and from
// folders on disk, listed and removed.
#include "schedule/design.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "overlaypkg/zip_test_support.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::schedule {
namespace {

namespace fs = std::filesystem;
using overlaypkg::test::ZipEntry;
using overlaypkg::test::WriteZip;
using ::testing::HasSubstr;

// A designs folder and a work folder; the imports' own temporary folders
// go into `tmp`, so a test can see that none is left behind.
struct Place {
  // Members initialize in declaration order, so dir must come first: designs and tmp are built
  // from it.
  qelm::testing::TempDir dir;
  std::string designs = dir / "designs";
  std::string tmp = dir / "tmp";
  // Read in the member initializer, before the constructor body replaces TMPDIR, so it holds the
  // caller's value.
  std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  // TMPDIR is process-wide, so every import in the test makes its temporary folders under tmp,
  // where Leftovers can see them.
  Place() {
    platform::MkdirAll(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~Place() {
    // With no recorded value TMPDIR is removed rather than set to an empty string.
    if (oldTmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", oldTmp.c_str(), 1);
  }
  // Archives go into dir, outside designs and tmp, so they never show up in Leftovers; EXPECT is
  // used because ASSERT cannot return from a function that returns a value.
  std::string Zip(const std::string& name, const std::vector<ZipEntry>& entries) const {
    std::string path = dir / name;
    EXPECT_TRUE(WriteZip(path, entries));
    return path;
  }
  std::string Read(const std::string& rel) const { return platform::ReadFile(designs + "/" + rel).value_or("<none>"); }
  // symlink_status makes a link count as present even when its target is missing, so a link made
  // by an import is caught.
  bool Has(const std::string& rel) const { return fs::exists(fs::symlink_status(designs + "/" + rel)); }
  // What is left in the designs folder and the temporary folder, by name.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& root : {designs, tmp}) {
      // Skipped because the designs folder exists only after an import has made it, and iterating
      // a missing folder throws.
      if (!fs::exists(root)) continue;
      for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The manifest id " My-Design " is trimmed and lower-cased; entries that climb out with ".." or
// start at "/" land inside the package; .md and .psd are dropped as non-page kinds; ".PNG" passes
// in any case; the link entry is never made.
TEST(ScheduleDesigns, ZipImportContainsEntriesAndTakesOnlyPageFiles) {
  Place p;
  auto zip = p.Zip("pack.zip", {
                                   {"manifest.json", R"({"id":" My-Design ","name":"Моя неделя"})"},
                                   {"widget.html", "<main></main>"},
                                   {"../../x.js", "console.log(1)"},
                                   {"/abs/style.css", "b{}"},
                                   {"readme.md", "# readme"},
                                   {"photo.psd", "psd"},
                                   {"img/", "", ZipEntry::Dir},
                                   {"img/sun.PNG", "png"},
                                   {"evil.js", "", ZipEntry::Link, "/etc/passwd"},
                               });
  auto info = ImportDesign(p.designs, zip);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(*info, (DesignInfo{"my-design", "Моя неделя", false, 0, 0}));
  EXPECT_EQ(p.Read("my-design/x.js"), "console.log(1)");
  EXPECT_EQ(p.Read("my-design/abs/style.css"), "b{}");
  EXPECT_EQ(p.Read("my-design/img/sun.PNG"), "png");
  EXPECT_FALSE(p.Has("my-design/readme.md"));
  EXPECT_FALSE(p.Has("my-design/photo.psd"));
  EXPECT_FALSE(p.Has("my-design/evil.js"));
  // designs/my-design/../../x.js would be dir/x.js, so this checks that the ".." entry did not
  // escape.
  EXPECT_FALSE(fs::exists(p.dir / "x.js"));
  // The manifest as written: the id it imported as, the three file names.
  auto m = ParseJSON(p.Read("my-design/manifest.json"));
  ASSERT_TRUE(m);
  // The written manifest carries the normalized id and the default file names, not the id text as
  // given.
  EXPECT_EQ(*m, json::parse(R"({"id":"my-design","name":"Моя неделя","html":"widget.html","css":"widget.css",
                                "js":"widget.js"})"));
  // The package folder's permission bits are expected to be 0755.
  EXPECT_EQ(platform::FileMode(p.designs + "/my-design").value_or(0) & 0777, 0755u);
  EXPECT_EQ(p.Leftovers(), std::vector<std::string>{"my-design"});
}

TEST(ScheduleDesigns, RefusedImportsSayWhyAndLeaveNothing) {
  Place p;
  // 9 MiB passes the 32 MiB total but not the 8 MiB per-file cap, so the error must name the file.
  const std::string bigPNG(9 << 20, 'p');
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // "Night" lower-cases to the built-in "night"; "custom" is reserved though not listed; an
  // index.html with no manifest naming it is no root; with no manifest id the zip's name gives
  // "neon week", and its space is refused.
  const std::vector<Case> cases = {
      {"big.zip", {{"widget.html", "x"}, {"img/big.png", bigPNG}}, "файл img/big.png больше 8 МБ"},
      {"night.zip", {{"manifest.json", R"({"id":"Night"})"}, {"widget.js", "x"}},
       "id \"night\" занят встроенным дизайном: поменяйте id в manifest.json"},
      {"custom.zip", {{"manifest.json", R"({"id":"custom"})"}, {"widget.js", "x"}},
       "id \"custom\" занят встроенным дизайном: поменяйте id в manifest.json"},
      {"index.zip", {{"index.html", "x"}}, "в дизайне нужен widget.html или widget.js (для Vite — собранная папка dist)"},
      {"Neon Week.zip", {{"widget.html", "x"}}, "id дизайна \"neon week\": только латиница, цифры, - и _"},
      {"broken.zip", {{"manifest.json", "{"}, {"widget.html", "x"}}, "manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ImportDesign(p.designs, p.Zip(c.name, c.entries));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  // An index.html named by the manifest is a root.
  auto named = ImportDesign(p.designs, p.Zip("named.zip", {{"manifest.json", R"({"html":"index.html"})"},
                                                           {"index.html", "x"}}));
  // With no id in the manifest, the id comes from the archive's name "named.zip".
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->ID, "named");

  platform::WriteFile(p.dir / "notes.txt", "x");
  EXPECT_EQ(ImportDesign(p.designs, p.dir / "notes.txt").error().Message(), "выберите .zip или папку с дизайном");
  EXPECT_EQ(ImportDesign("", p.dir / "named.zip").error().Message(), "папка дизайнов не настроена");
  // A missing source only has to fail; its message is not checked.
  EXPECT_FALSE(ImportDesign(p.designs, p.dir / "missing.zip"));
  // None of the refused imports left a package or a temporary folder behind.
  EXPECT_EQ(p.Leftovers(), std::vector<std::string>{"named"});
}

// An archive whose entries claim a few bytes each but unpack to far more:
// what is written is counted, not what is claimed, and the import fails
// without touching the design it would have replaced.
TEST(ScheduleDesigns, ArchiveHoldingMoreThanItDeclaresIsDamagedAndKeepsTheEarlierDesign) {
  Place p;
  auto first = ImportDesign(p.designs, p.Zip("week.zip", {{"manifest.json", R"({"id":"week"})"},
                                                          {"widget.html", "<p>first</p>"}}));
  ASSERT_TRUE(first) << first.error().Message();

  // Five fills of 7 MiB make 35 MiB, above the 32 MiB total while each stays under 8 MiB.
  const uint32_t real = 7 << 20;
  std::vector<ZipEntry> entries = {{"manifest.json", R"({"id":"week"})"}, {"widget.html", "<p>second</p>"}};
  // Each fill is one repeated letter, so the archive stays small; the check below confirms it is
  // under kMaxDesignZip.
  for (int i = 0; i < 5; ++i) entries.push_back({"fill" + std::to_string(i) + ".txt", std::string(real, 'a' + i)});
  auto zip = p.Zip("lying.zip", entries);
  ASSERT_TRUE(overlaypkg::test::ClaimSize(zip, real, 1000));
  // Makes sure the refusal comes from the unpacked bytes, not from the archive file's own size
  // cap.
  ASSERT_LT(fs::file_size(zip), static_cast<uintmax_t>(kMaxDesignZip));

  auto r = ImportDesign(p.designs, zip);
  ASSERT_FALSE(r);
  // fill0.txt is the first entry whose bytes go past the size it declares, so it is the one named.
  EXPECT_THAT(r.error().Message(), HasSubstr("zip повреждён: fill0.txt"));
  EXPECT_EQ(p.Read("week/widget.html"), "<p>first</p>");
  EXPECT_FALSE(p.Has("week/fill0.txt"));
  EXPECT_EQ(p.Leftovers(), std::vector<std::string>{"week"});

  // An honest one of the same id replaces it whole.
  auto again = ImportDesign(p.designs, p.Zip("week2.zip", {{"manifest.json", R"({"id":"week","width":1920,
                                                            "height":100})"}, {"widget.js", "2"}}));
  // Width 1920 is in range but height 100 is below 320, so both are dropped and the name falls
  // back to the id.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, (DesignInfo{"week", "week", false, 0, 0}));
  EXPECT_FALSE(p.Has("week/widget.html"));
  EXPECT_EQ(p.Read("week/widget.js"), "2");
  EXPECT_EQ(p.Leftovers(), std::vector<std::string>{"week"});
}

TEST(ScheduleDesigns, FolderImportFollowsNoLinksAndSkipsToolFolders) {
  Place p;
  // The package sits in the only sub-folder of the source, in its dist.
  const std::string src = p.dir / "node_modules";  // a source may itself be called that
  // The package sits in the source's only sub-folder, pkg, inside its dist; node_modules and .git
  // there are below the top and are skipped.
  platform::MkdirAll(src + "/pkg/dist/node_modules/dep");
  platform::MkdirAll(src + "/pkg/dist/.git");
  platform::MkdirAll(src + "/pkg/dist/img");
  platform::WriteFile(src + "/pkg/dist/manifest.json", R"({"id":"Folder-One","width":1080,"height":1920})");
  platform::WriteFile(src + "/pkg/dist/widget.js", "draw()");
  platform::WriteFile(src + "/pkg/dist/img/a.svg", "<svg/>");
  platform::WriteFile(src + "/pkg/dist/node_modules/dep/index.js", "dep");
  platform::WriteFile(src + "/pkg/dist/.git/config.txt", "git");
  platform::WriteFile(p.dir / "secret.json", R"({"token":"t"})");
  // One link points at a file outside the package and one at a folder above it; neither may be
  // followed or made again.
  ASSERT_EQ(::symlink((p.dir / "secret.json").c_str(), (src + "/pkg/dist/leak.json").c_str()), 0);
  ASSERT_EQ(::symlink(p.dir.Path().c_str(), (src + "/pkg/dist/up").c_str()), 0);

  auto info = ImportDesign(p.designs, src);
  ASSERT_TRUE(info) << info.error().Message();
  // 1080 and 1920 both lie in 320..4000, so both sizes are kept.
  EXPECT_EQ(*info, (DesignInfo{"folder-one", "folder-one", false, 1080, 1920}));
  EXPECT_EQ(p.Read("folder-one/widget.js"), "draw()");
  EXPECT_EQ(p.Read("folder-one/img/a.svg"), "<svg/>");
  for (auto rel : {"leak.json", "up", "node_modules", ".git"}) EXPECT_FALSE(p.Has(std::string("folder-one/") + rel)) << rel;

  // A file over 8 MiB in a folder fails naming it.
  platform::WriteFile(src + "/pkg/dist/huge.woff2", std::string((8 << 20) + 1, 'w'));
  auto big = ImportDesign(p.designs, src);
  ASSERT_FALSE(big);
  // The path in the error is relative to the source folder, not to the package root.
  EXPECT_EQ(big.error().Message(), "файл pkg/dist/huge.woff2 больше 8 МБ");
  // The failed import keeps the design already in place.
  EXPECT_EQ(p.Read("folder-one/widget.js"), "draw()");
}

TEST(ScheduleDesigns, ListingAndRemoval) {
  Place p;
  // "mid" has an empty name and is listed under its id; the order is by lower-cased name, and
  // without lowering "Бета" (U+0411) would sort before "альфа" (U+0430).
  for (auto [id, name] : {std::pair{"zeta", "альфа"}, std::pair{"alpha", "Бета"}, std::pair{"mid", ""}}) {
    auto r = ImportDesign(p.designs, p.Zip(std::string(id) + ".zip",
                                           {{"manifest.json", json{{"id", id}, {"name", name}}.dump()},
                                            {"widget.html", "x"}}));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Left out: a folder whose name is not an id as written, one with a
  // broken manifest, a built-in's name, a plain file.
  platform::MkdirAll(p.designs + "/Upper");
  platform::MkdirAll(p.designs + "/broken");
  platform::WriteFile(p.designs + "/broken/manifest.json", "{");
  platform::MkdirAll(p.designs + "/night");
  platform::WriteFile(p.designs + "/loose", "x");

  std::vector<std::string> ids;
  for (const auto& d : ListDesigns(p.designs)) ids.push_back(d.ID + (d.Builtin ? "*" : "") + ":" + d.Name);
  // Built-ins come first in their own order, and "custom" is not among them; then "mid" sorts
  // before the Cyrillic names.
  EXPECT_EQ(ids, (std::vector<std::string>{"night*:Ночь", "neon*:Неон", "light*:Светлый",
                                           "photo*:Своё фото или «Duva»", "mid:mid", "zeta:альфа", "alpha:Бета"}));
  // A designs folder that does not exist lists only the built-ins.
  EXPECT_EQ(ListDesigns(p.dir / "none").size(), BuiltinDesigns().size());

  EXPECT_EQ(RemoveDesign(p.designs, "night").error().Message(), "встроенный дизайн удалить нельзя");
  EXPECT_EQ(RemoveDesign(p.designs, "custom").error().Message(), "встроенный дизайн удалить нельзя");
  EXPECT_EQ(RemoveDesign("", "zeta").error().Message(), "папка дизайнов не настроена");
  // "../designs" is not a valid id, so it fails rather than reaching the folder above.
  EXPECT_FALSE(RemoveDesign(p.designs, "../designs"));
  // Removing an id that was never imported succeeds.
  EXPECT_TRUE(RemoveDesign(p.designs, "never-was"));
  // The id is trimmed and lower-cased before removal, so " ZETA " removes "zeta".
  EXPECT_TRUE(RemoveDesign(p.designs, " ZETA "));
  EXPECT_FALSE(p.Has("zeta"));
  EXPECT_TRUE(p.Has("alpha"));
}

}  // namespace
}  // namespace qelm::schedule
