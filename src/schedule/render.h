#pragma once
// The schedule picture's last step: a page laid out by a design becomes a
// PNG of exactly the picture's size, taken by a headless Chromium-family
// browser.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace qelm::schedule {

// What starts the browser: the program, its arguments, and how it runs.
struct BrowserCommand {
  std::string path;
  std::vector<std::string> args;
};

// Applied to every browser command before it starts (set once at start-up,
// before any screenshot). Its default leaves the command as it is.
using PrepareBrowserFn = std::function<void(BrowserCommand&)>;
void SetPrepareBrowser(PrepareBrowserFn fn);

// What the program sets: the browser runs unseen and on its own, without
// the sandbox when we run as root (the browser refuses to start otherwise),
// and reaches out to no update or sync service of its maker.
void HideBrowser(BrowserCommand& cmd);

// The browser to use: $QELM_BROWSER when set, else Edge or Chrome in the
// Windows program folders, else a Chromium-family program on PATH.
Result<std::string> Browser();

// A screenshot of the page at width × height; the browser may take up to
// 60 s (the whole process group is killed then, or when ctx ends).
Result<std::string> Screenshot(const Context& ctx, std::string_view page, int width, int height);

// The last week picture taken: the same page at the same size is taken
// once, since every picture starts a browser. One picture is taken at a
// time; a failure leaves the kept one as it was.
class PictureCache {
 public:
  using Shoot = std::function<Result<std::string>(const Context&, std::string_view page, int width, int height)>;
  explicit PictureCache(Shoot shoot = Screenshot) : shoot_(std::move(shoot)) {}
  Result<std::string> Get(const Context& ctx, std::string_view page, int width, int height);

 private:
  std::mutex mu_;
  std::string page_;
  int width_ = 0, height_ = 0;
  std::string png_;
  Shoot shoot_;
};

namespace detail {
// The PNG cut to at most width × height from its top left; the same bytes
// when it is no larger.
Result<std::string> CropPNG(std::string_view png, int width, int height);
// The last line of the trimmed text.
std::string LastLine(std::string_view text);
// "#" and six hexadecimal digits.
bool IsColor(std::string_view text);
// How long a screenshot may take (tests shorten it).
void SetScreenshotLimit(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace qelm::schedule
