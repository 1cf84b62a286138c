#pragma once
// One rendered announcement, as the senders deliver it. Its JSON form is
// the body the generic web hook receives.
#include <cstdint>
#include <string>

#include "core/json.h"

namespace qelm::announce {

struct Post {
  std::string Kind;  // a message's kind, "test" or "schedule"
  std::string Text;
  std::string Link;
  std::string Image;  // a picture on the web (the live preview), or empty
  std::string Channel;
  std::string Title;
  std::string Game;
  std::string Uptime;
  int64_t Viewers = 0;
  std::string ImageData;  // the picture to upload, bytes; never in the JSON
  std::string ImageName;

  std::string imageName() const { return ImageName.empty() ? "image.png" : ImageName; }
};

inline void to_json(ordered_json& j, const Post& p) {
  j = ordered_json{{"event", p.Kind}, {"text", p.Text}, {"link", p.Link}};
  if (!p.Image.empty()) j["preview"] = p.Image;
  j["channel"] = p.Channel;
  j["title"] = p.Title;
  j["game"] = p.Game;
  if (!p.Uptime.empty()) j["uptime"] = p.Uptime;
  j["viewers"] = p.Viewers;
}

}  // namespace qelm::announce
