#pragma once
// The streamer's own card. The seed collection has the legendary card
// "stream_streamer" with a generic face; at each start of the service a
// background task (Service::personalizeStreamerCard) puts the channel's
// Twitch avatar into that face as a round portrait, stores the picture as
// the card's processed face and points the card at it. It only works while
// a card still shows the seed face, so it runs once and never replaces a
// picture the streamer chose.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "services/gacha/config.h"
#include "imaging/image.h"

namespace qelm::gacha {

inline constexpr std::string_view kStreamerCardID = "stream_streamer";
inline constexpr std::string_view kSeedStreamerFace = "gacha/stream_streamer/face.png";
// Twitch avatars are small; anything above this is not one.
inline constexpr size_t kMaxAvatarBytes = 4 << 20;
inline constexpr std::chrono::seconds kAvatarTimeout{15};

// Where the round portrait sits on the card, and its size.
inline constexpr int kPortraitX = 138, kPortraitY = 155, kPortraitSize = 264;

// Whether a card "stream_streamer" still shows the seed face, in any
// collection. With a non-empty path every such card's face is set to it.
bool setDefaultStreamerFace(FileConfig& cfg, std::string_view path);

// The picture at an https address, within kAvatarTimeout, at most
// kMaxAvatarBytes: "channel has no avatar" for any other address (nothing
// is sent then), "avatar download: <status>" for an answer other than 200,
// "avatar is too large", or the decoder's failure.
Result<imaging::RGBAImage> downloadAvatar(const Context& ctx, std::string_view address);

// The base with the avatar's centred square, scaled to the portrait size
// with the Catmull-Rom kernel, drawn through circleMask at the portrait's
// place; PNG bytes of the base's size.
Result<std::string> composeStreamerCard(const imaging::RGBAImage& base, const imaging::RGBAImage& avatar);

// A 2r × 2r alpha mask of a disc of radius r, its edge smoothed over about
// one pixel; row by row.
std::vector<uint8_t> circleMask(int r);

}  // namespace qelm::gacha
