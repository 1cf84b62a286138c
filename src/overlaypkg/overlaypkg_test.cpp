// The one reader and importer of overlay packages, run with the rules of
// two kinds side by side: what the rules name differs, nothing else.
#include "overlaypkg/overlaypkg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "overlaypkg/zip_test_support.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::overlaypkg {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Makes the parent folders first, so a test can write at any depth; an ASSERT here returns only
// from this helper, not from the calling test.
void Put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::MkdirAll(fs::path(path).parent_path().string()));
  ASSERT_TRUE(platform::WriteFile(path, text));
}

// Reduces the fields to their keys, so the order checks compare nothing but the order.
std::vector<std::string> Keys(const std::vector<OverlayField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.Key);
  return out;
}

// The file repeats "c", with a different object each time. Under File order, "a" (hidden) is
// dropped, so the result is c, b, d, and c keeps its first place. Under Key order the keys go in
// byte order, and with button skipped too only c and d are left.
TEST(OverlayFields, OrderSkippedTypesAndStrayMembersFollowTheRules) {
  qelm::testing::TempDir dir;
  const std::string path = dir / "fields.json";
  Put(path, R"({"c": {"type": " Slider ", "label": 5, "value": 20, "min": "0.5x", "max": "x", "step": 0.25},
                "a": {"type": "Hidden"}, "b": {"type": "button"},
                "d": {"type": "dropdown", "options": {"z": "Зэ", "y": ""}, "group": " Цвета "},
                "c": {"type": "slider", "value": 0.5, "min": "1"}})");
  const FieldRules file{.order = FieldRules::Order::File, .skipped = {"hidden"}};
  const FieldRules key{.order = FieldRules::Order::Key, .skipped = {"hidden", "button"}, .objectsOnly = true};
  EXPECT_THAT(Keys(ReadFields(path, file)), ElementsAre("c", "b", "d"));
  EXPECT_THAT(Keys(ReadFields(path, key)), ElementsAre("c", "d"));

  auto fields = ReadFields(path, file);
  ASSERT_EQ(fields.size(), 3u);
  // Only the last "c" object counts, and the two are not merged. Its label falls back to the key,
  // 0.5 becomes the text "0.5", min "1" reads as 1, and max and step stay 0.
  EXPECT_EQ(fields[0], (OverlayField{"c", "slider", "c", "0.5", 1, 0, 0})) << "a repeated key: first place, last value";
  // The group's text is trimmed.
  EXPECT_EQ(fields[2].Group, "Цвета");
  // Options keep the file's order, z before y, and the empty label of y falls back to its value.
  EXPECT_EQ(fields[2].Options, (std::vector<FieldOption>{{"z", "Зэ"}, {"y", "y"}}));
  // The JSON form leaves out the zero max and step and the empty group and options.
  EXPECT_EQ(ordered_json(fields[0]).dump(), R"({"key":"c","type":"slider","label":"c","value":"0.5","min":1})");

  // A member that is no object: left out, or the whole file is void.
  Put(path, R"({"x": {"type": "text"}, "stray": 1})");
  // "stray" is no object: File rules drop only that member, while objectsOnly under Key rules
  // voids the whole file.
  EXPECT_THAT(Keys(ReadFields(path, file)), ElementsAre("x"));
  EXPECT_TRUE(ReadFields(path, key).empty());
  // An array, text cut short and an empty file all read as no fields.
  for (const char* text : {"[]", "{", ""}) {
    Put(path, text);
    EXPECT_TRUE(ReadFields(path, file).empty()) << text;
  }
  EXPECT_TRUE(ReadFields(dir / "missing.json", file).empty());
}

TEST(OverlayManifest, ReadsTheCommonKeysAndAKindsOwn) {
  qelm::testing::TempDir dir;
  Put(dir / "full/manifest.json", R"({"id": "Neon", "name": "Неон", "js": "main.js", "width": 800.7, "height": 600,
                                     "catalog": true})");
  bool catalog = false;
  // The kind's callback reads "catalog" from the same reader as the common keys.
  auto m = ReadManifest(dir / "full", [&](const JSONReader& r) { catalog = r.Bool("catalog"); });
  ASSERT_TRUE(m && *m) << (m ? "" : m.error().Message());
  EXPECT_EQ((*m)->ID, "Neon");
  EXPECT_EQ((*m)->JS, "main.js");
  // 800.7 reads as 800: the fraction is dropped.
  EXPECT_EQ((*m)->Width, 800);
  EXPECT_TRUE(catalog);

  // widget.js with no manifest is a success that holds no manifest.
  Put(dir / "bare/widget.js", "x");
  auto bare = ReadManifest(dir / "bare");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(*bare);

  struct Case {
    const char* name;
    const char* manifest;  // nullptr: none, and no widget.js
    const char* err;
  };
  // The "broken" case checks only the prefix, because the cause after it is the parser's own text;
  // "extra" shows that a mistake in the kind's own key fails the read just as a common key would.
  for (const Case& c : {Case{"none", nullptr, "overlay package is missing widget.js"},
                        Case{"broken", "{", "parse overlay manifest: "},
                        Case{"list", "[]", "parse overlay manifest: expected object, got array"},
                        Case{"typed", R"({"name": 5})", "parse overlay manifest: name: expected string, got number"},
                        Case{"extra", R"({"catalog": "yes"})", "parse overlay manifest: catalog: expected boolean"}}) {
    std::string d = dir / c.name;
    ASSERT_TRUE(platform::MkdirAll(d));
    if (c.manifest) Put(d + "/manifest.json", c.manifest);
    auto r = ReadManifest(d, [](const JSONReader& r) { (void)r.Bool("catalog"); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.err)) << c.name;
  }
}

// Two kinds that differ in every rule a kind has.
PackageKind Strict() {
  // Strict keeps only .js and .css, refuses hostile entries, writes a manifest with the eight
  // common keys, and takes the id "classic" as owned by a built-in style.
  return {.tempPrefix = "qelm-a-",
          .extensions = {".js", ".css"},
          .grownFile = "file is larger than allowed",
          .hostile = PackageKind::Hostile::Refuse,
          .form = PackageKind::ManifestForm::CommonKeys,
          .checkID = [](const std::string& id) -> Status {
            if (id == "classic") return Fail("taken");
            return {};
          }};
}
// Lenient also takes .ogg, caps a whole folder source, keeps hostile entries inside the package,
// names a package by its root folder and only completes a manifest the package already has.
PackageKind Lenient() {
  return {.tempPrefix = "qelm-b-",
          .extensions = {".js", ".css", ".ogg"},
          .grownFile = "image is larger than 8 MB",
          .capFolder = true,
          .hostile = PackageKind::Hostile::Contain,
          .idFromRootFolder = true,
          .form = PackageKind::ManifestForm::FileKeys};
}

class Importing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::MkdirAll(dir_ / "tmp")); }
  // A dot-named entry left in out, or anything left in tmp, would be a staged, parked or work copy
  // that was not removed.
  void TearDown() override {
    // No work folder, staged or parked copy is left behind.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    std::error_code ec;
    // The error_code form yields no entries instead of throwing when a test never made out.
    for (const auto& e : fs::directory_iterator(dir_ / "out", ec)) EXPECT_NE(e.path().filename().string()[0], '.');
  }
  std::string Zip(const std::string& name, const std::vector<test::ZipEntry>& entries) {
    std::string path = dir_ / name;
    EXPECT_TRUE(platform::MkdirAll(fs::path(path).parent_path().string()));
    EXPECT_TRUE(test::WriteZip(path, entries));
    return path;
  }
  // Maps each regular file's path inside the package to its contents; a read that fails throws
  // through value().
  std::map<std::string, std::string> Tree(const std::string& id) {
    std::map<std::string, std::string> out;
    std::string root = dir_ / ("out/" + id);
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
      if (it->is_regular_file())
        out[it->path().lexically_relative(root).generic_string()] = platform::ReadFile(it->path().string()).value();
    return out;
  }
  std::string Out() { return dir_ / "out"; }

  qelm::testing::TempDir dir_;
  // The work folders go here, so the test sees every one.
  qelm::testing::ScopedEnv tmp_{"TMPDIR", dir_ / "tmp"};
};

TEST_F(Importing, AManifestIsCompletedInTheKindsForm) {
  auto zip = Zip("Top.zip", {{"widget.js", "w"}, {"s.ogg", "o"}});
  // With no manifest the id is the archive's name, lower-cased (Top.zip becomes top); s.ogg is
  // dropped because Strict does not allow .ogg.
  ASSERT_EQ(Import(Out(), zip, Strict()).value_or("?"), "top");
  auto written = ParseOrderedJSON(Tree("top").at("manifest.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->dump(), R"({"id":"top","name":"top","html":"","css":"","js":"","script":"","width":0,"height":0})");
  EXPECT_FALSE(Tree("top").contains("s.ogg"));

  // Removes out so the Lenient import below starts from an empty folder.
  ASSERT_TRUE(platform::RemoveAll(Out()));
  // FileKeys with no manifest.json in the package: none is written, and s.ogg is kept.
  ASSERT_EQ(Import(Out(), zip, Lenient()).value_or("?"), "top");
  EXPECT_EQ(Tree("top"), (std::map<std::string, std::string>{{"s.ogg", "o"}, {"widget.js", "w"}}))
      << "no manifest.json of its own: none is made";

  // The package id is "top", yet the file's own "id": "Top" stays as written; the missing name is
  // added after the existing keys, and the file is written with two-space indents and a final
  // newline.
  auto named = Zip("x/Top.zip", {{"widget.js", "w"}, {"manifest.json", R"({"id": "Top", "catalog": true})"}});
  ASSERT_EQ(Import(Out(), named, Lenient()).value_or("?"), "top");
  EXPECT_EQ(Tree("top").at("manifest.json"), "{\n  \"id\": \"Top\",\n  \"catalog\": true,\n  \"name\": \"top\"\n}\n");
}

TEST_F(Importing, ARootInASubFolderNamesThePackageByTheKindsRule) {
  auto zip = Zip("Source.zip", {{"inner/dist/widget.js", "w"}});
  // The root is inner/dist: Strict names the package by the archive, Lenient by the folder that
  // holds widget.js, which is dist and not inner.
  EXPECT_EQ(Import(Out(), zip, Strict()).value_or("?"), "source");
  EXPECT_EQ(Import(Out(), zip, Lenient()).value_or("?"), "dist");
  // checkID's own text comes back unchanged.
  EXPECT_EQ(Import(Out(), Zip("classic.zip", {{"widget.js", "w"}}), Strict()).error().Message(), "taken");
}

TEST_F(Importing, HostileEntriesFailTheImportOrStayInside) {
  // Puts a v1 package in place first, so each refused import can be shown to leave it served.
  ASSERT_TRUE(Import(Out(), Zip("v1/pack.zip", {{"widget.js", "v1"}}), Strict()));
  struct Case {
    test::ZipEntry entry;
    std::string refused;  // Strict's error
    std::string inside;   // where Lenient puts it; "" for nowhere
  };
  const Case cases[] = {
      {{"../up.js", "x"}, "zip entry \"../up.js\" leaves the package", "up.js"},
      {{"a\\..\\..\\b.js", "x"}, "leaves the package", "b.js"},
      {{"/abs.js", "x"}, "zip entry \"/abs.js\" has an absolute path", "abs.js"},
      {{"link.js", "", test::ZipEntry::Link, "/etc/passwd"}, "zip entry \"link.js\" is a link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name);
    auto zip = Zip("v2/pack.zip", {{"widget.js", "v2"}, c.entry});
    auto r = Import(Out(), zip, Strict());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.refused));
    EXPECT_EQ(platform::ReadFile(Out() + "/pack/widget.js").value_or(""), "v1") << "the earlier package stays";

    // Lenient imports into a separate folder, replacing pack on each case.
    ASSERT_EQ(Import(dir_ / "lenient", zip, Lenient()).value_or("?"), "pack");
    std::map<std::string, std::string> want{{"widget.js", "v2"}};
    if (!c.inside.empty()) want[c.inside] = "x";
    std::map<std::string, std::string> got;
    // Symlinks are listed too, so a link that had been made would show up in got.
    for (fs::recursive_directory_iterator it(dir_ / "lenient/pack"), end; it != end; ++it)
      if (it->is_symlink() || it->is_regular_file())
        got[it->path().lexically_relative(dir_ / "lenient/pack").generic_string()] =
            platform::ReadFile(it->path().string()).value_or("?");
    EXPECT_EQ(got, want);
  }
  // Neither climbing entry was written beside the test's folders.
  EXPECT_FALSE(fs::exists(dir_ / "up.js"));
  EXPECT_FALSE(fs::exists(dir_ / "b.js"));

  // A link in a folder source.
  Put(dir_ / "src/widget.js", "w");
  // A link in a folder source: Strict fails and names the file relative to the source, while
  // Lenient leaves the link out.
  fs::create_symlink("/etc/passwd", dir_ / "src/secret.js");
  EXPECT_EQ(Import(Out(), dir_ / "src", Strict()).error().Message(), "file secret.js is a link");
  ASSERT_EQ(Import(Out(), dir_ / "src", Lenient()).value_or("?"), "src");
  EXPECT_EQ(Tree("src"), (std::map<std::string, std::string>{{"widget.js", "w"}}));
}

// Five files of 7 MiB plus widget.js come to just over 35 MiB, which is past the 32 MiB cap while
// each file stays under 8 MiB.
TEST_F(Importing, AFolderIsCappedOnlyWhereTheKindSaysSo) {
  Put(dir_ / "big/widget.js", "w");
  for (int i = 0; i < 5; ++i) {
    // Sparse: 35 MiB in all, every file under the 8 MiB of one.
    std::string part = dir_ / ("big/part" + std::to_string(i) + ".js");
    Put(part, "");
    // truncate grows the empty file to 7 MiB (7340032 bytes) without writing any data.
    ASSERT_EQ(::truncate(part.c_str(), 7 << 20), 0);
  }
  // Only Lenient caps the folder as a whole; Strict checks each file alone, so the import
  // succeeds.
  EXPECT_EQ(Import(Out(), dir_ / "big", Lenient()).error().Message(), "overlay folder is larger than 32 MB");
  EXPECT_EQ(Import(Out(), dir_ / "big", Strict()).value_or("?"), "big");
}

}  // namespace
}  // namespace qelm::overlaypkg
