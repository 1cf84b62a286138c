/*
 * Reads and writes the chat service's chat.json. ToJSON writes overlay, commands, timers, stream
 * events, donations and, when set, the speech settings in a fixed order. FileConfigFromJSON starts
 * from the FileConfig defaults and overwrites only the members present. It reads the three reply
 * lists through readList and one shared reply reader. The reader's error is checked once, after
 * every member has been read, and ParseFileConfig prefixes any failure with "parse chat.json".
 */
#include "services/chat/config.h"

#include <cmath>

#include <fmt/format.h>

#include "core/chat/text.h"
#include "core/json_reader.h"

namespace qelm::chatsvc {

namespace {

// A key that is absent or null keeps the field's default.
void str(const JSONReader& r, const char* key, std::string& out) { out = r.Str(key, std::move(out)); }
void boolean(const JSONReader& r, const char* key, bool& out) { out = r.Bool(key, out); }
void integer(const JSONReader& r, const char* key, int64_t& out) { out = r.Int(key, out); }

// Commands, timers and stream events share these reply members, so one reader and one writer serve
// all three.
void readReply(const JSONReader& r, ReplySpec& s) {
  str(r, "text", s.Text);
  str(r, "kind", s.Kind);
  str(r, "as", s.As);
  boolean(r, "pin", s.Pin);
  str(r, "announceColor", s.AnnounceColor);
  boolean(r, "reply", s.Reply);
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
void readList(const JSONReader& r, std::string_view key, std::vector<T>& out, Fn fn) {
  for (const JSONReader& el : r.List(key).Elements()) {
    T item{};
    // A null element still adds a default item, so positions are kept. A present element that is
    // not an object stops the reading of this list and keeps the items read so far.
    if (el.Present()) {
      if (!el.Expect(JSONKind::Object)) return;
      fn(el, item);
    }
    out.push_back(std::move(item));
  }
}

}  // namespace

ordered_json plainNumber(double v) {
  double whole = 0;
  // Whole finite values below 9e15 in magnitude are written as integers, so 100.0 is stored as 100
  // while 2.5 stays 2.5. Infinities and NaN stay doubles.
  if (std::isfinite(v) && std::modf(v, &whole) == 0.0 && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

ordered_json ToJSON(const FileConfig& c) {
  ordered_json overlay = ordered_json::object();
  overlay["style"] = c.Overlay.Style;
  // Empty field and template maps are left out of the output rather than written as {}.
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
  JSONReader r(j, "", JSONWording::Want);
  if (JSONReader ov = r.Obj("overlay"); ov.Present()) {
    str(ov, "style", c.Overlay.Style);
    // Fields and event templates are merged into the maps by key rather than replacing them.
    for (auto& [k, v] : ov.Member("fields").AsStrMap()) c.Overlay.Fields[k] = std::move(v);
    if (JSONReader br = ov.Obj("behavior"); br.Present()) {
      auto& b = c.Overlay.Behavior;
      boolean(br, "hideCommands", b.HideCommands);
      boolean(br, "hideBots", b.HideBots);
      str(br, "ignoredUsers", b.IgnoredUsers);
      integer(br, "hideAfterSec", b.HideAfterSec);
      integer(br, "edgeFadePx", b.EdgeFadePx);
      boolean(br, "hideThirdPartyEmotes", b.HideThirdPartyEmotes);
      boolean(br, "hideGifs", b.HideGifs);
      for (auto& [k, v] : br.Member("eventTemplates").AsStrMap()) b.EventTemplates[k] = std::move(v);
    }
  }
  readList(r, "commands", c.Commands, [](const JSONReader& e, Command& cmd) {
    str(e, "trigger", cmd.Trigger);
    boolean(e, "enabled", cmd.Enabled);
    integer(e, "cooldownSec", cmd.CooldownSec);
    str(e, "permission", cmd.Permission);
    readReply(e, cmd);
  });
  readList(r, "timers", c.Timers, [](const JSONReader& e, Timer& t) {
    str(e, "id", t.ID);
    boolean(e, "enabled", t.Enabled);
    integer(e, "everySec", t.EverySec);
    boolean(e, "onlyLive", t.OnlyLive);
    readReply(e, t);
  });
  readList(r, "streamEvents", c.StreamEvents, [](const JSONReader& e, StreamEvent& ev) {
    str(e, "on", ev.On);
    boolean(e, "enabled", ev.Enabled);
    readReply(e, ev);
  });
  if (JSONReader dr = r.Obj("donations"); dr.Present()) {
    boolean(dr, "showInOverlay", c.Donations.ShowInOverlay);
    c.Donations.MinAmount = dr.Num("minAmount", c.Donations.MinAmount);
  }
  // The speech settings are kept as written, in their own order.
  if (const json* t = r.Member("tts").Value()) {
    // Any JSON value is taken here. It is encoded to text without HTML escaping and parsed again
    // as ordered JSON; if that parse fails, TTS stays unset.
    if (auto tts = ParseOrderedJSON(EncodeJSON(*t, {.escapeHTML = false}))) c.TTS = std::move(*tts);
  }
  // A type error anywhere fails the whole file, even though the fields above were already filled.
  if (!r.Ok()) return Fail(r.Err());
  // A style that is empty or only whitespace becomes kClassic, the same rule EffectiveStyle
  // applies.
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

// Trims the style and falls back to kClassic, so "" and "  " name the same style.
std::string EffectiveStyle(std::string_view style) {
  std::string s = chat::Trim(style);
  return s.empty() ? std::string(kClassic) : s;
}

bool overlaySettingsEqual(const OverlaySettings& a, const OverlaySettings& b) {
  // Styles are compared after EffectiveStyle, so "" equals any style that trims to kClassic.
  // Behavior and fields must match exactly.
  return EffectiveStyle(a.Style) == EffectiveStyle(b.Style) && a.Behavior == b.Behavior && a.Fields == b.Fields;
}

// The stream event kinds in their listing order, each with the Russian label shown for it.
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

// Each kind is written as an object with "id" and "label", in that order.
void to_json(ordered_json& j, const EventKindSpec& k) { j = ordered_json{{"id", k.ID}, {"label", k.Label}}; }

}  // namespace qelm::chatsvc
