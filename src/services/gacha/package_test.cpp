// Overlay packages as the style list reads them from the folder.
#include "services/gacha/package.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::gacha {
namespace {

void Put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::MkdirAll(path.substr(0, path.find_last_of('/'))));
  ASSERT_TRUE(platform::WriteFile(path, text));
}

TEST(GachaPackages, TheFolderIsListedAfreshWithDefaultsAndFields) {
  qelm::testing::TempDir dir;
  Put(dir / "My-Pack/widget.js", "x");
  Put(dir / "My-Pack/manifest.json", R"({"name": " Неон ", "width": 800, "height": 0, "js": "main.js",
                                         "reveals": [{"id": "glow", "label": "Свечение"}], "catalog": true})");
  Put(dir / "My-Pack/fields.json", R"({"speed": {"type": "Number", "label": "Скорость", "value": 1.5, "min": "0.5x", "max": 3},
                                       "secret": {"type": "Hidden"}, "alpha": {"type": "checkbox", "value": true},
                                       "go": {"type": "BUTTON"}})");
  Put(dir / "_x/widget.js", "x");                       // not a package id
  Put(dir / "cards/widget.js", "x");                    // a built-in id is never a package
  Put(dir / "broken/manifest.json", "{");               // unreadable manifest
  Put(dir / "empty/readme.txt", "no widget");            // no manifest, no widget.js
  Put(dir / "plain/widget.js", "x");                     // no manifest: made up from the folder

  auto list = listPackageStyles(dir.Path());
  ASSERT_EQ(list.size(), 2u);
  const StyleSpec& neon = list[0];
  EXPECT_EQ(neon.ID, "my-pack");
  EXPECT_EQ(neon.Label, "Неон");
  EXPECT_EQ(neon.Script, "/overlay/gacha/custom/my-pack/main.js");
  EXPECT_EQ(neon.CSS, "/overlay/gacha/custom/my-pack/widget.css");
  EXPECT_EQ(neon.HTML, "/overlay/gacha/custom/my-pack/widget.html");
  EXPECT_EQ(neon.Width, 960);
  EXPECT_EQ(neon.Height, 540);
  EXPECT_TRUE(neon.Catalog);
  EXPECT_FALSE(neon.Builtin);
  EXPECT_EQ(neon.Reveals, (std::vector<RevealSpec>{{"glow", "Свечение"}}));
  EXPECT_EQ(neon.Slots, (std::vector<AssetSlot>{{"face", "Лицо", true}, {"back", "Рубашка", false}}));
  ASSERT_EQ(neon.Fields.size(), 2u);
  EXPECT_EQ(neon.Fields[0], (OverlayField{"alpha", "checkbox", "alpha", "true", 0, 0, 0}));
  EXPECT_EQ(neon.Fields[1], (OverlayField{"speed", "number", "Скорость", "1.5", 0.5, 3, 0}));

  EXPECT_EQ(list[1].ID, "plain");
  EXPECT_EQ(list[1].Label, "plain");
  EXPECT_EQ(list[1].Reveals, (std::vector<RevealSpec>{{"classic", "Классический"}}));

  EXPECT_EQ(loadOverlayManifest(dir / "empty", "empty").error().Message(), "overlay package is missing widget.js");
  EXPECT_EQ(loadOverlayManifest(dir / "broken", "broken").error().Message().rfind("parse overlay manifest: ", 0), 0u);
  EXPECT_TRUE(listPackageStyles("").empty());
  EXPECT_TRUE(listPackageStyles(dir / "missing").empty());
}

}  // namespace
}  // namespace qelm::gacha
