// Styles and packages: ids, listing, fields, and imports from zips and
// folders, hostile ones included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "services/chat/package.h"
#include "services/chat/styles.h"
#include "overlaypkg/zip_test_support.h"
#include "testing/support.h"

namespace qelm::chatsvc {
namespace {

namespace fs = std::filesystem;
namespace test = overlaypkg::test;
using test::WriteZip;
using test::ZipEntry;
using ::testing::HasSubstr;

// Ids are trimmed and lowercased, Cyrillic letters included; empty ones, ones that start with - or
// _, and ones that contain a dot, a slash or a space are refused with the messages shown.
TEST(OverlayID, Rules) {
  struct Case {
    const char* in;
    const char* id;  // nullptr: fails with err
    const char* err;
  } cases[] = {
      {"  My-Pack_2 ", "my-pack_2", nullptr},
      {"Чат-Дизайн", "чат-дизайн", nullptr},
      {"", nullptr, "id is required"},
      {"   ", nullptr, "id is required"},
      {"-lead", nullptr, "invalid overlay id \"-lead\""},
      {"_lead", nullptr, "invalid overlay id \"_lead\""},
      {"a.b", nullptr, "invalid overlay id \"a.b\""},
      {"a/b", nullptr, "invalid overlay id \"a/b\""},
      {"a b", nullptr, "invalid overlay id \"a b\""},
      {"..", nullptr, "invalid overlay id \"..\""},
  };
  for (const auto& c : cases) {
    auto r = sanitizeOverlayID(c.in);
    if (c.id) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.id);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
  // The limit is 64: 64 bytes pass and 65 fail.
  EXPECT_TRUE(sanitizeOverlayID(std::string(64, 'a')));
  EXPECT_EQ(sanitizeOverlayID(std::string(65, 'a')).error().Message(), "id is too long");
  std::string cyrillic;
  // Each "ж" takes two bytes in UTF-8, so 33 letters make 66 bytes, which is over the limit.
  for (int i = 0; i < 33; ++i) cyrillic += "ж";
  EXPECT_EQ(sanitizeOverlayID(cyrillic).error().Message(), "id is too long") << "bytes count, not letters";
}

// A temporary folder whose overlays/chat subfolder is the package folder; Put writes files, Zip
// builds archives inside it.
class Packages : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_ / "overlays/chat"; }
  // A package folder with the given files.
  void Put(const std::string& rel, const std::string& data) {
    // Parent folders are created first, so nested paths can be written in one call.
    fs::path p = fs::path(dir_.Path()) / rel;
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(platform::WriteFile(p.string(), data));
  }
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const auto& s : listStyles(Dir())) out.push_back(s.ID);
    return out;
  }
  std::string Zip(const std::string& name, const std::vector<ZipEntry>& entries) {
    std::string path = dir_ / name;
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(WriteZip(path, entries));
    return path;
  }

  qelm::testing::TempDir dir_;
};

// Only folders that hold widget.js, with a valid id not taken by a built-in, are listed, after the
// built-ins; "Neon" is listed as "neon", and the id in its manifest is not used.
TEST_F(Packages, ListingReadsFoldersAndTheirFiles) {
  Put("overlays/chat/Neon/widget.js", "x");
  Put("overlays/chat/Neon/manifest.json", R"({"id": "ignored", "name": " Неон ", "width": 500, "height": 300})");
  Put("overlays/chat/Neon/fields.json", R"({
    "c": {"type": "Slider", "label": "Размер:", "value": 20, "min": "1", "max": 40, "step": 0.5},
    "a": {"type": "hidden", "value": "x"},
    "b": {"type": "dropdown", "value": true, "options": ["one", "two"]},
    "skip": "not an object",
    "d": {"type": "dropdown", "options": {"z": "Зэ", "y": ""}, "group": " Цвета "},
    "c": {"type": "slider", "value": 0.5}
  })");
  Put("overlays/chat/-bad/widget.js", "x");
  Put("overlays/chat/a.b/widget.js", "x");
  Put("overlays/chat/classic/widget.js", "x");
  Put("overlays/chat/empty/readme.txt", "x");
  Put("overlays/chat/broken/manifest.json", "{");
  Put("overlays/chat/plain/widget.js", "x");

  EXPECT_THAT(IDs(), ::testing::ElementsAre("classic", "bubbles", "neon", "plain"));
  auto styles = listStyles(Dir());
  const OverlayStyle& neon = styles[2];
  EXPECT_EQ(neon.Label, "Неон");
  EXPECT_FALSE(neon.Builtin);
  EXPECT_EQ(neon.Width, 500);
  EXPECT_EQ(neon.Height, 300);
  ASSERT_FALSE(neon.Version.empty());
  // The URL keeps the folder name as written on disk, "Neon", not the lowercased id.
  EXPECT_EQ(neon.Script, "/overlay/chat/custom/Neon/widget.js?v=" + neon.Version);
  // Fields keep their file order; a hidden field and an entry that is not an object are skipped.
  // The repeated key "c" keeps its first place but takes the values of its second definition.
  ASSERT_EQ(neon.Fields.size(), 3u) << "c, b, d in file order; hidden and non-objects skipped";
  EXPECT_EQ(neon.Fields[0].Key, "c");
  EXPECT_EQ(neon.Fields[0].Type, "slider") << "a repeated key keeps its first place and its last value";
  // Numbers and booleans are stored as text, 0.5 as "0.5" and true as "true"; a missing label
  // falls back to the key.
  EXPECT_EQ(neon.Fields[0].Value, "0.5");
  EXPECT_EQ(neon.Fields[0].Label, "c");
  EXPECT_EQ(neon.Fields[1].Key, "b");
  EXPECT_EQ(neon.Fields[1].Value, "true");
  ASSERT_EQ(neon.Fields[1].Options.size(), 2u);
  EXPECT_EQ(neon.Fields[1].Options[1], (FieldOption{"two", "two"}));
  EXPECT_EQ(neon.Fields[2].Group, "Цвета");
  // Options in an object keep their file order, and an empty label falls back to the option's
  // value, so "y" gets "y".
  EXPECT_EQ(neon.Fields[2].Options, (std::vector<FieldOption>{{"z", "Зэ"}, {"y", "y"}}));

  const OverlayStyle& plain = styles[3];
  // Without a manifest the label is the folder name and the size falls back to 400 × 720.
  EXPECT_EQ(plain.Label, "plain");
  EXPECT_EQ(plain.Width, 400);
  EXPECT_EQ(plain.Height, 720);
  EXPECT_EQ(plain.HTML, "/overlay/chat/custom/plain/widget.html?v=" + plain.Version);

  ordered_json j = neon;
  // The second definition of "c" had no min, max or step, so none are written; the built-in slider
  // writes all three as numbers.
  EXPECT_EQ(j["fields"][0].dump(), R"({"key":"c","type":"slider","label":"c","value":"0.5"})");
  EXPECT_EQ(ordered_json(styles[0])["fields"][0].dump(),
            R"({"key":"messagesLimit","type":"slider","label":"Лимит сообщений","value":"20","min":1,"max":50,"step":1})");
  // Built-in styles carry no version key.
  EXPECT_FALSE(ordered_json(styles[0]).contains("version"));
}

TEST_F(Packages, ChangedScriptGetsANewVersion) {
  Put("overlays/chat/p/widget.js", "one");
  auto before = listStyles(Dir()).back().Version;
  auto path = Dir() + "/p/widget.js";
  // Moving the script's modification time forward by three seconds must produce a new version and
  // a new query in the script URL.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
  auto after = listStyles(Dir()).back();
  EXPECT_NE(after.Version, before);
  EXPECT_THAT(after.Script, ::testing::EndsWith("?v=" + after.Version));
  // base36 uses digits then letters: 35 is "z" and 36 × 36 = 1296 is "100".
  EXPECT_EQ(base36(35), "z");
  EXPECT_EQ(base36(36 * 36), "100");
}

TEST_F(Packages, ZipImportsFindTheirRootAndId) {
  // The package root is the folder that holds widget.js, here top/dist; files outside it and the
  // .md files are not copied, and the upper-case .PNG is accepted.
  auto fromDist = Zip("dist-pack.zip", {{"top/", "", ZipEntry::Dir},
                                        {"top/README.md", "skip"},
                                        {"top/dist/widget.js", "js"},
                                        {"top/dist/manifest.json", R"({"id": "Glow", "name": "Свечение"})"},
                                        {"top/dist/notes.md", "skip"},
                                        {"top/dist/img/a.PNG", "png"}});
  auto id = importOverlayPackage(Dir(), fromDist);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "glow");
  EXPECT_TRUE(fs::exists(Dir() + "/glow/widget.js"));
  EXPECT_TRUE(fs::exists(Dir() + "/glow/img/a.PNG"));
  EXPECT_FALSE(fs::exists(Dir() + "/glow/notes.md"));
  EXPECT_EQ(platform::ReadFile(Dir() + "/glow/manifest.json").value(), R"({"id": "Glow", "name": "Свечение"})")
      << "a complete manifest is kept as it is";

  auto bare = Zip("Bare Top.zip", {{"widget.js", "js"}, {"widget.css", "css"}});
  // Without a manifest or a root folder the id comes from the zip's file name; "Bare Top"
  // lowercases to "bare top", whose space makes it invalid.
  EXPECT_EQ(importOverlayPackage(Dir(), bare).error().Message(), "invalid overlay id \"bare top\"");
  auto top = Zip("TopLevel.zip", {{"widget.js", "js"}, {"widget.css", "css"}});
  id = importOverlayPackage(Dir(), top);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "toplevel");
  auto man = ParseJSON(platform::ReadFile(Dir() + "/toplevel/manifest.json").value());
  ASSERT_TRUE(man);
  EXPECT_EQ((*man)["id"], "toplevel");
  EXPECT_EQ((*man)["name"], "toplevel");
  // The written manifest fills in id and name from that file name and has all eight keys.
  EXPECT_EQ(man->size(), 8u);
  EXPECT_EQ(listStyles(Dir()).back().Label, "toplevel");

  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* err;
  } bad[] = {
      {"two.zip", {{"a/widget.css", "x"}, {"b/widget.css", "x"}}, "overlay package needs widget.js"},
      {"builtin.zip", {{"widget.js", "x"}, {"manifest.json", R"({"id": "Classic"})"}},
       "id \"classic\" is taken by a built-in overlay, choose another id in manifest.json"},
      {"badman.zip", {{"widget.js", "x"}, {"manifest.json", "{"}}, "parse overlay manifest: "},
      {"big.zip", {{"widget.js", "x"}, {"big.png", std::string(kMaxPackageFile + 1, 'x')}},
       "file big.png is larger than 8 MB"},
  };
  for (const auto& c : bad) {
    auto r = importOverlayPackage(Dir(), Zip(c.name, c.entries));
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.err)) << c.name;
  }
  // A missing source, an archive that is not a zip, a blank source and an empty overlay folder
  // each fail before anything is copied.
  EXPECT_THAT(importOverlayPackage(Dir(), dir_ / "missing.zip").error().Message(), HasSubstr("No such file"));
  Put("x.rar", "r");
  EXPECT_EQ(importOverlayPackage(Dir(), dir_ / "x.rar").error().Message(), "import a .zip or a folder");
  EXPECT_EQ(importOverlayPackage(Dir(), "  ").error().Message(), "source path is required");
  EXPECT_EQ(importOverlayPackage("", top).error().Message(), "overlay directory is not configured");
}

// Sizes count what is written: many small entries that inflate past the
// total fail even though the zip itself is tiny.
TEST_F(Packages, InflatedTotalIsCountedOnWrittenBytes) {
  std::vector<ZipEntry> entries{{"widget.js", "x"}};
  // Five files of 7 MiB zeros add up to 35 MiB, over the 32 MB total while each stays under the 8
  // MB file cap; zeros compress well, so the zip stays under 1 MiB.
  for (int i = 0; i < 5; ++i) entries.push_back({"f" + std::to_string(i) + ".png", std::string(7 << 20, '\0')});
  auto zip = Zip("bomb.zip", entries);
  EXPECT_LT(fs::file_size(zip), 1u << 20);
  auto r = importOverlayPackage(Dir(), zip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unzipped overlay is larger than 32 MB");
  // The failed import leaves no package folder behind.
  EXPECT_FALSE(fs::exists(Dir() + "/bomb"));
}

// A zip that claims a small size for a large file is stopped by what it
// really unpacks to.
TEST_F(Packages, ClaimedSizesAreNotTrusted) {
  auto zip = Zip("liar.zip", {{"widget.js", "x"}, {"big.png", std::string(9 << 20, '\0')}});
  // The entry really holds 9 MiB, but its header is changed to claim 100 bytes; the cap still
  // stops it.
  ASSERT_TRUE(test::ClaimSize(zip, 9 << 20, 100));
  auto r = importOverlayPackage(Dir(), zip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file big.png is larger than 8 MB");
  EXPECT_FALSE(fs::exists(Dir() + "/liar"));
}

// A hostile zip fails whole and the package it meant to replace stays.
TEST_F(Packages, HostileEntriesAreRefusedAndThePreviousPackageStays) {
  auto good = Zip("neon.zip", {{"widget.js", "v1"}});
  ASSERT_TRUE(importOverlayPackage(Dir(), good));
  struct Case {
    const char* name;
    ZipEntry entry;
    const char* err;
  } cases[] = {
      {"climb", {"../evil.js", "x"}, "zip entry \"../evil.js\" leaves the package"},
      {"deep", {"a/../../evil.js", "x"}, "zip entry \"a/../../evil.js\" leaves the package"},
      {"backslash", {"a\\..\\..\\evil.js", "x"}, "leaves the package"},
      {"absolute", {"/tmp/evil.js", "x"}, "zip entry \"/tmp/evil.js\" has an absolute path"},
      {"drive", {"C:/evil.js", "x"}, "has an absolute path"},
      {"link", {"steal.txt", "", ZipEntry::Link, "/etc/passwd"}, "zip entry \"steal.txt\" is a link"},
  };
  for (const auto& c : cases) {
    // Each case's zip is named neon.zip in its own folder, so its id would replace the existing
    // neon package.
    auto zip = Zip(std::string(c.name) + "/neon.zip", {{"widget.js", "v2"}, c.entry});
    auto r = importOverlayPackage(Dir(), zip);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err)) << c.name;
    // After each refusal the earlier package's script must still read "v1".
    EXPECT_EQ(platform::ReadFile(Dir() + "/neon/widget.js").value_or(""), "v1") << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "evil.js"));
  EXPECT_FALSE(fs::exists(dir_.Path() + "/overlays/evil.js"));
  // Nothing of the failed imports is left beside the packages.
  std::vector<std::string> left;
  // Only the neon folder may remain, so the refused imports leave no temporary folders beside the
  // packages.
  for (const auto& e : fs::directory_iterator(Dir())) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::ElementsAre("neon"));

  // A later good import replaces it whole: files of the old one are gone.
  Put("overlays/chat/neon/old.css", "old");
  // A file added to the old neon folder is gone after the new import, because the new package
  // replaces the folder as a whole.
  ASSERT_TRUE(importOverlayPackage(Dir(), Zip("v3/neon.zip", {{"widget.js", "v3"}})));
  EXPECT_EQ(platform::ReadFile(Dir() + "/neon/widget.js").value(), "v3");
  EXPECT_FALSE(fs::exists(Dir() + "/neon/old.css"));
}

TEST_F(Packages, FolderImportsSkipToolingAndRefuseLinks) {
  Put("src/my.pack/widget.js", "js");
  Put("src/my.pack/style/a.css", "css");
  Put("src/my.pack/node_modules/x/widget.js", "dep");
  Put("src/my.pack/.git/config", "git");
  Put("src/my.pack/build.sh", "sh");
  // The id comes from the folder name "my.pack" and comes out as "my"; node_modules, .git and
  // build.sh are not copied, while style/a.css is.
  auto id = importOverlayPackage(Dir(), dir_ / "src/my.pack");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "my");
  EXPECT_TRUE(fs::exists(Dir() + "/my/style/a.css"));
  EXPECT_FALSE(fs::exists(Dir() + "/my/node_modules"));
  EXPECT_FALSE(fs::exists(Dir() + "/my/.git"));
  EXPECT_FALSE(fs::exists(Dir() + "/my/build.sh"));

  Put("src/linked/widget.js", "js");
  // A symbolic link inside the folder fails the import, and no package folder is created.
  fs::create_symlink("/etc/passwd", dir_ / "src/linked/secret.txt");
  auto r = importOverlayPackage(Dir(), dir_ / "src/linked");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file secret.txt is a link");
  EXPECT_FALSE(fs::exists(Dir() + "/linked"));
}

}  // namespace
}  // namespace qelm::chatsvc
