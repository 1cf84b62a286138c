// The quote book's media import through the operations table, with the
// file dialog scripted: one picture under two names, refusals by content
// and size, a cancelled dialog, and no temporary file left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/ops.h"
#include "app/ops_test_support.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/base64.h"
#include "desktop/file_dialog.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

namespace fs = std::filesystem;

// The picture content used for every import in this test; .value() assumes the decode succeeds.
const std::string kPNG =
    Base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
        .value();

class QuoteBookOps : public test::OpsTest {
 protected:
  void SetUp() override {
    Prepare({{"twitchChannel", "#Chan"}}, 0600);
    // Start runs only if Prepare raised no fatal failure, because an ASSERT inside a helper
    // returns only from that helper.
    if (!HasFatalFailure()) Start();
  }
  // Writes the file under the test home and scripts its path as the dialog's next answer.
  std::string pick(const std::string& name, std::string_view bytes) {
    std::string p = home_ / name;
    EXPECT_TRUE(platform::WriteFile(p, bytes));
    dialog_.Answer(p);
    return p;
  }
  // The file names in the quote book's media folder; a missing folder gives an empty list.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    std::string dir = paths_.MediaDir + "/zareriva";
    if (fs::exists(dir))
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(QuoteBookOps, ImportThroughTheDialog) {
  pick("first.png", kPNG);
  auto a = Call("ImportZarerivaMedia", {"visual"});
  ASSERT_TRUE(a) << a.error().Message();
  pick("Второе имя.PNG", kPNG);
  auto b = Call("ImportZarerivaMedia", {"visual"});
  ASSERT_TRUE(b) << b.error().Message();
  // The same content under two names gives one address, so the address depends on the content, not
  // the name. The regex below expects 64 hex digits.
  EXPECT_EQ(*a, *b);
  std::string address = *a;
  EXPECT_THAT(address, ::testing::MatchesRegex("/media/zareriva/[0-9a-f]{64}\\.png"));
  auto media = Call("GetZarerivaMedia").value();
  ASSERT_EQ(media.size(), 1u);
  // The single listed asset carries the later import's name.
  EXPECT_EQ(media[0]["name"], "Второе имя.PNG");
  EXPECT_EQ(media[0]["url"], address);
  EXPECT_EQ(media[0]["kind"], "image");

  auto asked = dialog_.Asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].title, "Выберите медиа для Zudizuzu");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].displayName, "Медиа");
  // The visual slot's pattern; the audio slot gets its own, checked after the refusals.
  EXPECT_EQ(asked[0].filters[0].pattern, "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.mp4;*.webm");

  struct Case {
    std::string name, bytes, slot, want;
  };
  const Case refused[] = {
      {"tune.mp3", kPNG, "audio", "содержимое файла не соответствует выбранному формату"},
      {"empty.mp3", "", "audio", "выберите непустой медиафайл до 256 МБ"},
  };
  for (const auto& c : refused) {
    pick(c.name, c.bytes);
    auto r = Call("ImportZarerivaMedia", {c.slot});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  EXPECT_EQ(dialog_.Asked().back().filters[0].pattern, "*.mp3;*.wav;*.ogg");
  // This call's dialog gets no scripted path. A blank path is answered with an empty address
  // without reaching the service.
  EXPECT_EQ(*Call("ImportZarerivaMedia", {"visual"}), "") << "a cancelled dialog is an empty address";
  // The folder holds only the one stored file, so neither the refusals nor the duplicate import
  // left anything behind.
  EXPECT_THAT(stored(), ::testing::ElementsAre(address.substr(std::string("/media/zareriva/").size())))
      << "no temporary file stays behind";
  EXPECT_EQ(Call("GetZarerivaMedia").value().size(), 1u);
}

}  // namespace
}  // namespace qelm::app
