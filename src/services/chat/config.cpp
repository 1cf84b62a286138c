#include "services/chat/config.h"

#include <cmath>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "services/chat/json_reader.h"

namespace qelm::chatsvc {

namespace {

using detail::Reader;

void readReply(Reader& r, ReplySpec& s) {
  r.str("text", s.Text);
  r.str("kind", s.Kind);
  r.str("as", s.As);
  r.boolean("pin", s.Pin);
  r.str("announceColor", s.AnnounceColor);
  r.boolean("reply", s.Reply);
}

void writeReply(ordered_json& j, const ReplySpec& s) {
  j["text"] = s.Text;
  j["kind"] = s.Kind;
  j["as"] = s.As;
  j["pin"] = s.Pin;
  j["announceColor"] = s.AnnounceColor;
  j["reply"] = s.Reply;
}

// Each element of a list as an object, read by fn.
template <class T, class Fn>
void readList(Reader& r, std::string_view key, std::vector<T>& out, Fn fn) {
  const json* list = r.array(key);
  if (!list) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const json& el = (*list)[i];
    std::string path = fmt::format("{}[{}]", r.where(key), i);
    T item{};
    if (!el.is_null()) {
      if (!el.is_object()) {
        r.bad(fmt::format("{}[{}]", key, i), "an object");
        return;
      }
      Reader inner(el, path);
      fn(inner, item);
      r.adopt(inner);
    }
    out.push_back(std::move(item));
  }
}

}  // namespace

ordered_json plainNumber(double v) {
  double whole = 0;
  if (std::isfinite(v) && std::modf(v, &whole) == 0.0 && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

ordered_json ToJSON(const FileConfig& c) {
  ordered_json overlay = ordered_json::object();
  overlay["style"] = c.Overlay.Style;
  if (!c.Overlay.Fields.empty()) {
    ordered_json fields = ordered_json::object();
    for (const auto& [k, v] : c.Overlay.Fields) fields[k] = v;
    overlay["fields"] = std::move(fields);
  }
  const auto& b = c.Overlay.Behavior;
  ordered_json behavior = {{"hideCommands", b.HideCommands},
                           {"hideBots", b.HideBots},
                           {"ignoredUsers", b.IgnoredUsers},
                           {"hideAfterSec", b.HideAfterSec},
                           {"edgeFadePx", b.EdgeFadePx},
                           {"hideThirdPartyEmotes", b.HideThirdPartyEmotes},
                           {"hideGifs", b.HideGifs}};
  if (!b.EventTemplates.empty()) {
    ordered_json t = ordered_json::object();
    for (const auto& [k, v] : b.EventTemplates) t[k] = v;
    behavior["eventTemplates"] = std::move(t);
  }
  overlay["behavior"] = std::move(behavior);

  ordered_json j = ordered_json::object();
  j["overlay"] = std::move(overlay);
  ordered_json commands = ordered_json::array();
  for (const auto& cmd : c.Commands) {
    ordered_json e = {{"trigger", cmd.Trigger},
                      {"enabled", cmd.Enabled},
                      {"cooldownSec", cmd.CooldownSec},
                      {"permission", cmd.Permission}};
    writeReply(e, cmd);
    commands.push_back(std::move(e));
  }
  j["commands"] = std::move(commands);
  ordered_json timers = ordered_json::array();
  for (const auto& t : c.Timers) {
    ordered_json e = {{"id", t.ID}, {"enabled", t.Enabled}, {"everySec", t.EverySec}, {"onlyLive", t.OnlyLive}};
    writeReply(e, t);
    timers.push_back(std::move(e));
  }
  j["timers"] = std::move(timers);
  ordered_json events = ordered_json::array();
  for (const auto& ev : c.StreamEvents) {
    ordered_json e = {{"on", ev.On}, {"enabled", ev.Enabled}};
    writeReply(e, ev);
    events.push_back(std::move(e));
  }
  j["streamEvents"] = std::move(events);
  j["donations"] = {{"showInOverlay", c.Donations.ShowInOverlay}, {"minAmount", plainNumber(c.Donations.MinAmount)}};
  if (c.TTS) j["tts"] = *c.TTS;
  return j;
}

void to_json(ordered_json& j, const FileConfig& c) { j = ToJSON(c); }

Result<FileConfig> FileConfigFromJSON(const json& j) {
  if (!j.is_object()) return Fail("want an object");
  FileConfig c;
  Reader r(j, "");
  if (const json* o = r.object("overlay")) {
    Reader ov(*o, "overlay");
    ov.str("style", c.Overlay.Style);
    ov.strings("fields", c.Overlay.Fields);
    if (const json* bj = ov.object("behavior")) {
      Reader br(*bj, "overlay.behavior");
      auto& b = c.Overlay.Behavior;
      br.boolean("hideCommands", b.HideCommands);
      br.boolean("hideBots", b.HideBots);
      br.str("ignoredUsers", b.IgnoredUsers);
      br.integer("hideAfterSec", b.HideAfterSec);
      br.integer("edgeFadePx", b.EdgeFadePx);
      br.boolean("hideThirdPartyEmotes", b.HideThirdPartyEmotes);
      br.boolean("hideGifs", b.HideGifs);
      br.strings("eventTemplates", b.EventTemplates);
      ov.adopt(br);
    }
    r.adopt(ov);
  }
  readList(r, "commands", c.Commands, [](Reader& e, Command& cmd) {
    e.str("trigger", cmd.Trigger);
    e.boolean("enabled", cmd.Enabled);
    e.integer("cooldownSec", cmd.CooldownSec);
    e.str("permission", cmd.Permission);
    readReply(e, cmd);
  });
  readList(r, "timers", c.Timers, [](Reader& e, Timer& t) {
    e.str("id", t.ID);
    e.boolean("enabled", t.Enabled);
    e.integer("everySec", t.EverySec);
    e.boolean("onlyLive", t.OnlyLive);
    readReply(e, t);
  });
  readList(r, "streamEvents", c.StreamEvents, [](Reader& e, StreamEvent& ev) {
    e.str("on", ev.On);
    e.boolean("enabled", ev.Enabled);
    readReply(e, ev);
  });
  if (const json* d = r.object("donations")) {
    Reader dr(*d, "donations");
    dr.boolean("showInOverlay", c.Donations.ShowInOverlay);
    dr.number("minAmount", c.Donations.MinAmount);
    r.adopt(dr);
  }
  if (const json* t = r.find("tts")) c.TTS = ordered_json::parse(t->dump());
  if (!r.err().empty()) return Fail(r.err());
  if (chat::Trim(c.Overlay.Style).empty()) c.Overlay.Style = std::string(kClassic);
  return c;
}

Result<FileConfig> ParseFileConfig(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return FailWrap("parse chat.json", j.error());
  auto c = FileConfigFromJSON(*j);
  if (!c) return FailWrap("parse chat.json", c.error());
  return c;
}

std::string EffectiveStyle(std::string_view style) {
  std::string s = chat::Trim(style);
  return s.empty() ? std::string(kClassic) : s;
}

bool overlaySettingsEqual(const OverlaySettings& a, const OverlaySettings& b) {
  return EffectiveStyle(a.Style) == EffectiveStyle(b.Style) && a.Behavior == b.Behavior && a.Fields == b.Fields;
}

std::vector<EventKindSpec> EventKinds() {
  return {{"online", "стрим запущен"},
          {"offline", "стрим остановлен"},
          {"follow", "фоллоу"},
          {"subscribe", "подписка"},
          {"resub", "ресаб"},
          {"subgift", "подарочная подписка"},
          {"raid", "рейд"},
          {"cheer", "чиры / bits"},
          {"redemption", "награда канала"},
          {"watch_streak", "серия просмотров"},
          {"hype_train", "hype train"},
          {"poll", "опрос"},
          {"prediction", "прогноз"},
          {"shoutout", "шаутаут"},
          {"ad_break", "реклама"},
          {"donation", "донат"}};
}

void to_json(ordered_json& j, const EventKindSpec& k) { j = ordered_json{{"id", k.ID}, {"label", k.Label}}; }

}  // namespace qelm::chatsvc
