/*
 * Service setters for the weekly schedule picture, and the steps that turn the saved config into a
 * week page and its screenshot. The setters and weekHTML touch the asset fields only under mu_.
 * RenderWeek reads the config, builds the page for the week at the given offset from now, then
 * shoots it at the config's image size.
 */
#include <algorithm>

#include "core/text.h"
#include "schedule/page.h"
#include "services/announce/service.h"

namespace qelm::announce {

void Service::SetDrawer(std::shared_ptr<Drawer> drawer) {
  std::lock_guard lock(mu_);
  drawer_ = std::move(drawer);
}

void Service::SetAssetsDir(std::string dir) {
  std::lock_guard lock(mu_);
  assetsDir_ = std::move(dir);
}

void Service::SetAssetsURL(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  std::lock_guard lock(mu_);
  assetsURL_ = std::move(url);
}

void Service::SetScreenshot(schedule::PictureCache::Shoot shoot) {
  std::lock_guard lock(mu_);
  shoot_ = std::move(shoot);
}

std::string Service::designsDir() {
  const std::string dir = assetsDir();
  return dir.empty() ? std::string() : dir + "/designs";
}

std::string Service::channel() { return channelLogin(sources_); }

schedule::ZonedTime Service::weekStart(int offset, const FileConfig& c) {
  return schedule::WeekStartAt(c.Schedule, now(), offset);
}

Result<std::string> Service::weekHTML(int offset, const FileConfig& c) {
  schedule::WeekAssets assets;
  {
    // Dir and URL are copied under the lock, and the page is built after the lock is released.
    std::lock_guard lock(mu_);
    assets.Dir = assetsDir_;
    assets.URL = assetsURL_;
  }
  return schedule::WeekHTML(c.Schedule, c.Image, weekStart(offset, c), channel(), assets);
}

Result<std::string> Service::WeekHTML(int offset) {
  auto c = config();
  if (!c) return Fail(c.error());
  return weekHTML(offset, *c);
}

Result<std::string> Service::RenderWeek(const Context& ctx, int offset) {
  auto c = config();
  if (!c) return Fail(c.error());
  auto page = weekHTML(offset, *c);
  if (!page) return page;
  return shoot(ctx, *page, static_cast<int>(c->Image.Width), static_cast<int>(c->Image.Height));
}

}  // namespace qelm::announce
