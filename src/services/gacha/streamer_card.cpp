/*
 * Replaces the seed face of the streamer card with the channel's avatar cut into a round portrait.
 * personalizeStreamerCard checks that some "stream_streamer" card still shows the seed face, gets
 * the channel user from the bus, downloads the avatar, decodes the seed PNG from the media folder
 * and composes the card. It stores the result as a processed asset, reloads the settings and saves
 * them pointing at it. startStreamerCard runs this on cardTask_ in the background and only logs a
 * failure, and stopStreamerCard stops the task. Checks of ctx.Done keep a stopped task from
 * writing.
 */
#include "services/gacha/streamer_card.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <stb_image_resize.h>

#include "applog/log.h"
#include "core/text.h"
#include "net/http.h"
#include "net/proxy.h"
#include "platform/platform.h"
#include "services/gacha/media.h"
#include "services/gacha/service.h"

namespace qelm::gacha {

// Neither loop stops at a match, so every matching card in every collection is repointed. An empty
// path only asks whether one is left.
bool setDefaultStreamerFace(FileConfig& cfg, std::string_view path) {
  bool found = false;
  for (auto& col : cfg.Collections) {
    for (auto& item : col.Items) {
      if (item.ID != kStreamerCardID) continue;
      auto face = item.Assets.find("face");
      if (face == item.Assets.end() || face->second != kSeedStreamerFace) continue;
      found = true;
      if (!path.empty()) face->second = std::string(path);
    }
  }
  return found;
}

Result<imaging::RGBAImage> downloadAvatar(const Context& ctx, std::string_view address) {
  const std::string url(TrimSpace(address));
  // Anything but an https address with a host fails before any request is made.
  auto parts = net::SplitURL(url);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return Fail("channel has no avatar");
  // One byte over the limit tells a picture of exactly the limit from a
  // larger one without reading the rest.
  net::HTTPRequest req{.url = url,
                       .timeout = kAvatarTimeout,
                       .maxBody = kMaxAvatarBytes + 1,
                       .truncateBody = true};
  auto resp = net::HTTPClient::Default().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->statusCode != 200) return Fail("avatar download: " + resp->status);
  if (resp->body.size() > kMaxAvatarBytes) return Fail("avatar is too large");
  return imaging::decodeImage(resp->body);
}

// Each pixel's coverage is taken at its centre (x+0.5, y+0.5) as r − d + 0.5, clamped to 0..1. For
// r=2, pixel (0,0) has d≈2.121, so c≈0.379 and the value is 96; pixel (1,1) has d≈0.707, so the
// value is 255. r ≤ 0 gives an empty mask.
std::vector<uint8_t> circleMask(int r) {
  if (r <= 0) return {};
  const int side = 2 * r;
  std::vector<uint8_t> mask(static_cast<size_t>(side) * side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double d = std::hypot(x + 0.5 - r, y + 0.5 - r);
      const double c = std::clamp(r - d + 0.5, 0.0, 1.0);
      mask[static_cast<size_t>(y) * side + x] = static_cast<uint8_t>(std::floor(255 * c));
    }
  }
  return mask;
}

namespace {

// Porter-Duff "over" of one non-premultiplied pixel, the source's alpha
// scaled by the mask value m.
void blendOver(uint8_t* dst, const uint8_t* src, uint8_t m) {
  // A zero mask value, outside the disc, leaves the card's pixel untouched.
  if (m == 0) return;
  const double sa = src[3] / 255.0 * (m / 255.0);
  const double da = dst[3] / 255.0;
  const double oa = sa + da * (1 - sa);
  // Two transparent inputs give a zero pixel instead of a division by zero.
  if (oa <= 0) {
    dst[0] = dst[1] = dst[2] = dst[3] = 0;
    return;
  }
  for (int i = 0; i < 3; ++i) {
    // Each colour is weighted by its alpha and divided by the output alpha, so the result stays
    // non-premultiplied.
    const double c = (src[i] * sa + dst[i] * da * (1 - sa)) / oa;
    dst[i] = static_cast<uint8_t>(std::lround(std::clamp(c, 0.0, 255.0)));
  }
  dst[3] = static_cast<uint8_t>(std::lround(oa * 255));
}

}  // namespace

// Works on a copy of the base, so the PNG keeps the base's size.
Result<std::string> composeStreamerCard(const imaging::RGBAImage& base, const imaging::RGBAImage& avatar) {
  imaging::RGBAImage card = base;
  const int w = avatar.Width, h = avatar.Height, s = std::min(w, h);
  // The buffer must hold exactly w·h RGBA pixels, or reads of the square would run past it.
  if (s <= 0 || avatar.Pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
    return Fail("avatar has invalid dimensions");
  // The centred square is cut out first, so the resampler's edge samples
  // come from the square itself and nothing beside it bleeds in.
  const int x0 = (w - s) / 2, y0 = (h - s) / 2;
  std::vector<uint8_t> square(static_cast<size_t>(s) * s * 4);
  for (int y = 0; y < s; ++y)
    std::memcpy(&square[static_cast<size_t>(y) * s * 4], avatar.At(x0, y0 + y), static_cast<size_t>(s) * 4);
  std::vector<uint8_t> portrait(static_cast<size_t>(kPortraitSize) * kPortraitSize * 4);
  // The resize uses four channels with alpha at index 3, clamped edges, a Catmull-Rom filter and
  // linear colour.
  if (!stbir_resize_uint8_generic(square.data(), s, s, s * 4, portrait.data(), kPortraitSize, kPortraitSize,
                                  kPortraitSize * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    return Fail("resize avatar failed");
  // A radius of half the portrait size makes the mask exactly kPortraitSize square, so it shares
  // the index i with the portrait.
  const std::vector<uint8_t> mask = circleMask(kPortraitSize / 2);
  // A base smaller than a card keeps its own size; the portrait is cut at
  // its edges.
  for (int y = 0; y < kPortraitSize && kPortraitY + y < card.Height; ++y) {
    for (int x = 0; x < kPortraitSize && kPortraitX + x < card.Width; ++x) {
      const size_t i = static_cast<size_t>(y) * kPortraitSize + x;
      uint8_t* dst = &card.Pixels[(static_cast<size_t>(kPortraitY + y) * card.Width + kPortraitX + x) * 4];
      blendOver(dst, &portrait[i * 4], mask[i]);
    }
  }
  return imaging::encodePNG(card);
}

// ---- the service's task ----

qelm::Status Service::personalizeStreamerCard(const Context& ctx) {
  // Without a bus there is no channel to ask, and the task ends as a success.
  if (!bus_) return {};
  auto cfg = loadConfig();
  if (!cfg) return Fail(cfg.error());
  // Once no card shows the seed face, each later start ends here without a download.
  if (!setDefaultStreamerFace(*cfg, "")) return {};
  auto user = bus_->ChannelUser(ctx);
  if (!user) return Fail(user.error());
  auto avatar = downloadAvatar(ctx, user->ProfileImageURL);
  if (!avatar) return Fail(avatar.error());
  auto basePath = localMediaAssetPath(mediaDir_, kSeedStreamerFace);
  if (!basePath) return Fail(basePath.error());
  auto baseBytes = platform::ReadFile(*basePath);
  if (!baseBytes) return Fail(baseBytes.error());
  auto info = imaging::readImageInfo(*baseBytes);
  if (!info) return Fail(info.error());
  // Only a PNG base is accepted.
  if (info->Format != "png") return Fail("decode base picture: not a PNG file");
  auto base = imaging::decodeImage(*baseBytes);
  if (!base) return Fail(base.error());
  auto png = composeStreamerCard(*base, *avatar);
  if (!png) return Fail(png.error());
  // A stop while the picture was made ends the task here: nothing is
  // written after the service stopped.
  if (ctx.Done()) return ctx.Err();
  auto stored = saveProcessedAsset(mediaDir_, kStreamerCardID, "face", pngDataURL(*png), false, opts_.mediaFault);
  if (!stored) return Fail(stored.error());
  // The settings are read again, since they may have changed during the download. If the card no
  // longer shows the seed face, the streamer's choice stays and the stored picture goes unused.
  auto again = loadConfig();
  if (!again) return Fail(again.error());
  if (!setDefaultStreamerFace(*again, *stored)) return {};
  if (ctx.Done()) return ctx.Err();
  return SaveConfig(*again);
}

void Service::startStreamerCard() {
  cardTask_.Reopen();
  cardTask_.Spawn([this](const Context& ctx) {
    // Failures are only logged at info level and never reach the caller.
    if (auto st = personalizeStreamerCard(ctx); !st)
      applog::Info("gacha streamer card avatar skipped", {{"error", st.error().Message()}});
  });
}

// The stop reaches ctx.Done in personalizeStreamerCard, which ends the task before its next write.
void Service::stopStreamerCard() { cardTask_.Stop(); }

}  // namespace qelm::gacha
