// Overlay packages as the style list reads them from the folder.
#include "services/gacha/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/hub.h"
#include "platform/platform.h"
#include "services/gacha/service.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

// Creates the parent folders first. A failed ASSERT returns only from Put, so the calling test
// carries on.
void Put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::MkdirAll(path.substr(0, path.find_last_of('/'))));
  ASSERT_TRUE(platform::WriteFile(path, text));
}

TEST(GachaPackages, TheFolderIsListedAfreshWithDefaultsAndFields) {
  qelm::testing::TempDir dir;
  Put(dir / "My-Pack/widget.js", "x");
  // The name is padded with spaces and the height is 0, so both the trimming and the default page
  // size are exercised.
  Put(dir / "My-Pack/manifest.json", R"({"name": " Неон ", "width": 800, "height": 0, "js": "main.js",
                                         "reveals": [{"id": "glow", "label": "Свечение"}], "catalog": true})");
  // Field types come in mixed case. Hidden and BUTTON must be dropped whatever their case, and the
  // rest must come back in key order.
  Put(dir / "My-Pack/fields.json", R"({"speed": {"type": "Number", "label": "Скорость", "value": 1.5, "min": "0.5x", "max": 3},
                                       "secret": {"type": "Hidden"}, "alpha": {"type": "checkbox", "value": true},
                                       "go": {"type": "BUTTON"}})");
  // The ids of the folders below are rejected in turn: an invalid id, a built-in id, a manifest
  // that fails to parse, and a missing widget.js.
  Put(dir / "_x/widget.js", "x");                       // not a package id
  Put(dir / "cards/widget.js", "x");                    // a built-in id is never a package
  Put(dir / "broken/manifest.json", "{");               // unreadable manifest
  Put(dir / "empty/readme.txt", "no widget");            // no manifest, no widget.js
  Put(dir / "plain/widget.js", "x");                     // no manifest: made up from the folder

  // Only My-Pack and plain survive. "My-Pack" sorts before "plain" because 'M' comes before 'p' in
  // byte order.
  auto list = listPackageStyles(dir.Path());
  ASSERT_EQ(list.size(), 2u);
  const StyleSpec& neon = list[0];
  EXPECT_EQ(neon.ID, "my-pack");
  EXPECT_EQ(neon.Label, "Неон");
  EXPECT_EQ(neon.Script, "/overlay/gacha/custom/my-pack/main.js");
  EXPECT_EQ(neon.CSS, "/overlay/gacha/custom/my-pack/widget.css");
  EXPECT_EQ(neon.HTML, "/overlay/gacha/custom/my-pack/widget.html");
  // Width 800 is ignored because the height is 0, so both sides take the default.
  EXPECT_EQ(neon.Width, 960);
  EXPECT_EQ(neon.Height, 540);
  EXPECT_TRUE(neon.Catalog);
  EXPECT_FALSE(neon.Builtin);
  EXPECT_EQ(neon.Reveals, (std::vector<RevealSpec>{{"glow", "Свечение"}}));
  EXPECT_EQ(neon.Slots, (std::vector<AssetSlot>{{"face", "Лицо", true}, {"back", "Рубашка", false}}));
  ASSERT_EQ(neon.Fields.size(), 2u);
  // alpha has no label and gets its key; the types are expected lowercased, and speed's "0.5x"
  // minimum is expected as 0.5.
  EXPECT_EQ(neon.Fields[0], (OverlayField{"alpha", "checkbox", "alpha", "true", 0, 0, 0}));
  EXPECT_EQ(neon.Fields[1], (OverlayField{"speed", "number", "Скорость", "1.5", 0.5, 3, 0}));

  EXPECT_EQ(list[1].ID, "plain");
  EXPECT_EQ(list[1].Label, "plain");
  EXPECT_EQ(list[1].Reveals, (std::vector<RevealSpec>{{"classic", "Классический"}}));

  EXPECT_EQ(loadOverlayManifest(dir / "empty", "empty").error().Message(), "overlay package is missing widget.js");
  // rfind from position 0 is a starts-with check, since the parser detail after the prefix is not
  // fixed.
  EXPECT_EQ(loadOverlayManifest(dir / "broken", "broken").error().Message().rfind("parse overlay manifest: ", 0), 0u);
  EXPECT_TRUE(listPackageStyles("").empty());
  // A blank directory and a missing directory both give an empty list, not an error.
  EXPECT_TRUE(listPackageStyles(dir / "missing").empty());
}

// ---- importing ----

namespace fs = std::filesystem;

class Reloads : public core::Broadcaster {
 public:
  // Keeps only overlay:reload broadcasts. Both methods take mu, so Count can be read while
  // broadcasts are recorded.
  void BroadcastJSON(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu);
    if (event == "overlay:reload") payloads.push_back(payload);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
  std::mutex mu;
  std::vector<json> payloads;
};

// Every regular file of a tree by its path inside it, with its content.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Unreadable files are recorded as "?". An iteration error ends the walk without failing the
  // test.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out[it->path().lexically_relative(root).generic_string()] =
                                   platform::ReadFile(it->path().string()).value_or("?");
  return out;
}

class GachaPackageImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tmp folder must exist before any import, because TMPDIR points the importer's working
    // folders there.
    ASSERT_TRUE(platform::MkdirAll(dir_ / "tmp"));
    hub_->SetBroadcaster(reloads_);
    Options opts;
    // Counts down the "copy" fault points and fails exactly one. With failAtCopy_ = 2, the first
    // copy makes it 1 and passes, the second makes it 0 and fails, and later copies pass because
    // it stays 0. At 0 nothing ever fails.
    opts.packageFault = [this](std::string_view point) -> Status {
      if (point == "copy" && failAtCopy_ > 0 && --failAtCopy_ == 0) return Fail("no space left on device");
      return {};
    };
    svc_ = Service::New(nullptr, hub_, nullptr, dir_ / "gacha.json", dir_ / "media", overlays(), opts);
  }
  std::string overlays() { return dir_ / "overlays"; }
  // A zip made by python's zipfile from a list of entries (see make_zip.py).
  std::string Zip(const std::string& name, const json& entries) {
    std::string spec = dir_ / (name + ".json"), out = dir_ / name;
    EXPECT_TRUE(platform::WriteFile(spec, entries.dump()));
    // Needs python3 on PATH. A non-zero exit is reported together with the command line.
    std::string cmd = "python3 '" + qelm::testing::SourceDir() + "/src/services/gacha/testdata/make_zip.py' '" + out +
                      "' '" + spec + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  // Nothing of a finished import is left behind: no working folder, no
  // staged or parked copy.
  void ExpectNoLeftovers() {
    // Names starting with '.' are taken as the importer's staged or parked copies, so none may
    // remain in the overlays folder.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "working folder left";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(overlays(), ec))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }

  qelm::testing::TempDir dir_;
  // The import's working folders go here, so the test sees every one.
  qelm::testing::ScopedEnv tmp_{"TMPDIR", dir_ / "tmp"};
  std::shared_ptr<core::Hub> hub_ = std::make_shared<core::Hub>();
  std::shared_ptr<Reloads> reloads_ = std::make_shared<Reloads>();
  std::shared_ptr<Service> svc_;
  int failAtCopy_ = 0;
};

TEST_F(GachaPackageImport, AZipInstallsTheFolderThatHoldsWidgetJS) {
  // widget.js sits in neon-src/dist, so dist becomes the package root. README.md lies outside that
  // root, and notes.md has an extension the package does not take.
  std::string zip = Zip("Neon.zip", json::array({
                                        {{"name", "neon-src/"}, {"dir", true}},
                                        {{"name", "neon-src/README.md"}, {"data", "not served"}},
                                        {{"name", "neon-src/dist/widget.js"}, {"data", "registerStyle()"}},
                                        {{"name", "neon-src/dist/manifest.json"},
                                         {"data", R"({"id": "Neon", "name": " ", "width": 800, "height": 600})"}},
                                        {{"name", "neon-src/dist/img/glow.PNG"}, {"data", "png"}},
                                        {{"name", "neon-src/dist/notes.md"}, {"data", "skipped"}},
                                    }));
  // The spaces around the path must be trimmed before the source is opened.
  auto spec = svc_->ImportOverlay(" " + zip + " ");
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->ID, "neon");
  EXPECT_EQ(spec->Label, "neon");
  EXPECT_EQ(spec->Script, "/overlay/gacha/custom/neon/widget.js");
  EXPECT_EQ(spec->Width, 800);
  auto files = Tree(overlays() + "/neon");
  // Three files are kept: widget.js, the manifest, and glow.PNG, whose extension is matched
  // regardless of case.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files["widget.js"], "registerStyle()");
  EXPECT_EQ(files["img/glow.PNG"], "png");
  // The blank name was completed; the rest of the manifest kept.
  auto man = ParseJSON(files["manifest.json"]).value();
  EXPECT_EQ(man["id"], "Neon");
  EXPECT_EQ(man["name"], "neon");
  EXPECT_EQ(man["width"], 800);
  EXPECT_TRUE(files["manifest.json"].ends_with("}\n"));
  EXPECT_EQ(reloads_->payloads, (std::vector<json>{json{{"overlay", "gacha"}}}));
  // Three built-in styles are listed first, so the imported package is the fourth.
  ASSERT_EQ(svc_->ListStyles().size(), 4u);
  EXPECT_EQ(svc_->ListStyles()[3].ID, "neon");
  ExpectNoLeftovers();
}

TEST_F(GachaPackageImport, HostileArchiveEntriesStayInsideAndLinksAreNeverMade) {
  // Each entry tries to escape or smuggle something: parent steps, an absolute path, backslashes,
  // an executable, a symlink and a "./" folder.
  std::string zip = Zip("hostile.zip", json::array({
                                           {{"name", "widget.js"}, {"data", "w"}},
                                           {{"name", "../x.js"}, {"data", "climbed"}},
                                           {{"name", "../../up/y.css"}, {"data", "y"}},
                                           {{"name", "/abs.js"}, {"data", "abs"}},
                                           {{"name", "a\\b.js"}, {"data", "slashes"}},
                                           {{"name", "run.exe"}, {"data", "MZ"}},
                                           {{"name", "link.js"}, {"link", "../../config/app.json"}},
                                           {{"name", "./"}, {"dir", true}},
                                       }));
  auto spec = svc_->ImportOverlay(zip);
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->ID, "hostile");  // no manifest: named after the archive
  // Leading "/" and ".." parts are dropped, and backslashes become folder separators; run.exe is
  // dropped by its extension.
  EXPECT_EQ(Tree(overlays() + "/hostile"),
            (std::map<std::string, std::string>{{"a/b.js", "slashes"},
                                                {"abs.js", "abs"},
                                                {"up/y.css", "y"},
                                                {"widget.js", "w"},
                                                {"x.js", "climbed"}}));
  struct stat st {};
  // lstat is used so that a symlink counts as present even if its target is missing.
  EXPECT_NE(::lstat((overlays() + "/hostile/link.js").c_str(), &st), 0);
  EXPECT_FALSE(fs::exists(dir_ / "x.js"));
  ExpectNoLeftovers();
}

TEST_F(GachaPackageImport, RefusedImportsSayWhyAndLeaveNothing) {
  const std::string mb(1 << 20, 'a');
  json many = json::array({{{"name", "widget.js"}, {"data", "w"}}});
  // Forty entries of 1 MiB each stay under the per-file cap, but together they exceed the 32 MB
  // unzipped total.
  for (int i = 0; i < 40; ++i) many.push_back({{"name", "f" + std::to_string(i) + ".js"}, {"zeros", 1 << 20}});
  {
    // An archive over the limit is refused by its size alone.
    std::FILE* f = std::fopen((dir_ / "huge.zip").c_str(), "w");
    ASSERT_TRUE(f);
    // A sparse file one byte past 32 MiB, so the import must refuse it by size without reading any
    // contents.
    ASSERT_EQ(::ftruncate(::fileno(f), (32 << 20) + 1), 0);
    std::fclose(f);
  }
  ASSERT_TRUE(platform::WriteFile(dir_ / "note.txt", "x"));
  struct Case {
    std::string source, want;
  };
  for (const auto& tc : std::vector<Case>{
           {Zip("two.zip", json::array({{{"name", "a/widget.css"}, {"data", "x"}},
                                        {{"name", "b/dist/readme.txt"}, {"data", "x"}}})),
            "overlay package needs widget.js"},
           {Zip("Fancy Pack.zip", json::array({{{"name", "widget.js"}, {"data", "x"}}})),
            R"(invalid overlay id "fancy pack")"},
           {Zip("c.zip", json::array({{{"name", "widget.js"}, {"data", "x"}},
                                      {{"name", "manifest.json"}, {"data", R"({"id": " Cards "})"}}})),
            "cannot replace the built-in cards overlay"},
           {Zip("m.zip", json::array({{{"name", "widget.js"}, {"data", "x"}}, {{"name", "manifest.json"}, {"data", "{"}}})),
            "parse overlay manifest: "},
           {Zip("claims.zip", json::array({{{"name", "widget.js"}, {"data", "x"}},
                                           {{"name", "big.js"}, {"data", "small"}, {"claim", 9 << 20}}})),
            "file big.js is larger than 8 MB"},
           {Zip("lies.zip", json::array({{{"name", "widget.js"}, {"data", "x"}},
                                         {{"name", "lie.js"}, {"zeros", 9 << 20}, {"claim", 100}}})),
            "file lie.js is larger than 8 MB"},
           {Zip("many.zip", many), "unzipped overlay is larger than 32 MB"},
           {dir_ / "huge.zip", "zip is larger than 32 MB"},
           {dir_ / "note.txt", "import a .zip or a folder"},
           {"  ", "source path is required"},
       }) {
    auto r = svc_->ImportOverlay(tc.source);
    ASSERT_FALSE(r) << tc.source;
    // Only a fragment of each message is checked, since some messages carry further detail.
    EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << tc.source << ": " << r.error().Message();
  }
  auto missing = svc_->ImportOverlay(dir_ / "gone.zip");
  ASSERT_FALSE(missing);
  // A missing source keeps its not-exist error kind instead of being reworded.
  EXPECT_TRUE(missing.error().Is(platform::kNotExist)) << missing.error().Message();
  // Calls the free function directly, because the service always has an overlay directory set.
  EXPECT_EQ(importOverlay("", dir_ / "note.txt").error().Message(), "overlay directory is not configured");
  // No refused import may broadcast a reload or change the style list.
  EXPECT_EQ(reloads_->Count(), 0u);
  EXPECT_EQ(svc_->ListStyles().size(), 3u);
  ExpectNoLeftovers();
}

TEST_F(GachaPackageImport, AFolderGivesOnlyItsRegularFiles) {
  std::string src = dir_ / "My-Folder";
  Put(src + "/widget.js", "w");
  Put(src + "/sub/pic.png", "png");
  Put(src + "/node_modules/dep.js", "dep");
  // node_modules, .git and the .exe are all expected to be left out of the copy.
  Put(src + "/.git/config.js", "git");
  Put(src + "/tool.exe", "MZ");
  Put(dir_ / "config/app.json", R"({"twitchToken": "secret"})");
  Put(dir_ / "outside/pic.png", "outside");
  // Links (to a file and to a folder) and a named pipe, all with names a
  // package would take.
  ASSERT_EQ(::symlink((dir_ / "config/app.json").c_str(), (src + "/x.js").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (src + "/assets").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/pipe.js").c_str(), 0644), 0);

  // With the trailing slash, the id still comes from the folder name.
  auto spec = svc_->ImportOverlay(src + "/");
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->ID, "my-folder");  // no manifest: named after the folder
  EXPECT_EQ(Tree(overlays() + "/" + spec->ID), (std::map<std::string, std::string>{{"sub/pic.png", "png"},
                                                                                  {"widget.js", "w"}}));
  ExpectNoLeftovers();
}

TEST_F(GachaPackageImport, FolderSizesAreCappedLikeArchives) {
  std::string src = dir_ / "pack";
  Put(src + "/widget.js", "w");
  Put(src + "/manifest.json", R"({"id": "pack", "name": "Pack"})");
  // ftruncate sets the size without writing data, so large files cost no disk space.
  auto sparse = [&](const std::string& path, off_t size) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    ASSERT_EQ(::ftruncate(::fileno(f), size), 0);
    std::fclose(f);
  };
  // Five files of 7 MiB each stay under the 8 MB file cap, but their 35 MiB total exceeds the 32
  // MB folder cap.
  for (int i = 0; i < 5; ++i) sparse(src + "/part" + std::to_string(i) + ".js", 7 << 20);
  EXPECT_EQ(svc_->ImportOverlay(src).error().Message(), "overlay folder is larger than 32 MB");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(platform::Remove(src + "/part" + std::to_string(i) + ".js"));
  // One byte over 8 MiB triggers the per-file cap on its own.
  sparse(src + "/big.js", (8 << 20) + 1);
  EXPECT_EQ(svc_->ImportOverlay(src).error().Message(), "file big.js is larger than 8 MB");
  ExpectNoLeftovers();
}

TEST_F(GachaPackageImport, AReimportThatFailsWhileCopyingKeepsTheEarlierPackage) {
  std::string v1 = dir_ / "v1", v2 = dir_ / "v2";
  Put(v1 + "/widget.js", "version 1");
  Put(v1 + "/manifest.json", R"({"id": "glow", "name": "Glow"})");
  Put(v1 + "/old.css", "only in 1");
  Put(v2 + "/widget.js", "version 2");
  Put(v2 + "/manifest.json", R"({"id": "glow", "name": "Glow 2"})");
  Put(v2 + "/new.css", "only in 2");
  ASSERT_TRUE(svc_->ImportOverlay(v1));
  auto before = Tree(overlays() + "/glow");

  // The failure hits after the copy into the new package has started.
  failAtCopy_ = 2;  // the second file copied into the package fails
  auto r = svc_->ImportOverlay(v2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no space left on device");
  // The old folder must be untouched, with old.css still present and no new.css.
  EXPECT_EQ(Tree(overlays() + "/glow"), before);
  EXPECT_EQ(svc_->styleByID("glow").Label, "Glow");
  // The one reload counted is the first import's; the failed import sends none.
  EXPECT_EQ(reloads_->Count(), 1u);
  ExpectNoLeftovers();

  // A re-import that goes through replaces the whole folder.
  auto ok = svc_->ImportOverlay(v2);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Label, "Glow 2");
  // old.css is gone, so a successful import replaces the folder rather than merging into it.
  EXPECT_EQ(Tree(overlays() + "/glow"),
            (std::map<std::string, std::string>{{"manifest.json", R"({"id": "glow", "name": "Glow 2"})"},
                                                {"new.css", "only in 2"},
                                                {"widget.js", "version 2"}}));
  ExpectNoLeftovers();
}

TEST(GachaPackageNames, OnlyFilesAPageUsesBelongInAPackage) {
  // Names are judged by the extension of the base name, in any letter case.
  for (const char* ok : {"widget.js", "WIDGET.CSS", "img/a.Png", "s.ogg", "f.woff2", "notes.txt", "x.json"})
    EXPECT_TRUE(allowedOverlayName(ok)) << ok;
  // "js" has no extension, "a.js.bak" ends in .bak, and ".htaccess" and "dir/" have no usable base
  // name and extension.
  for (const char* no : {"run.exe", "readme.md", "js", "a.js.bak", ".htaccess", "dir/"})
    EXPECT_FALSE(allowedOverlayName(no)) << no;
}

}  // namespace
}  // namespace qelm::gacha
