// Statistics widgets: the data document a widget page draws, the
// recommended page sizes, the page list of the donation alerts' manifest
// and the routes under "/overlay/donate/stats/".
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "donations/format.h"
#include "donstats/service.h"
#include "embed_donstats_static.h"

namespace qelm::donstats {

namespace {

constexpr std::string_view kRoute = "/overlay/donate/stats/";
constexpr std::string_view kPagePrefix = "donstats-";

bool isAmountKey(std::string_view k) { return k == "user" || k == "amount" || k == "total"; }

// The texts of a carousel slide, by its type.
WidgetTexts carouselTexts(std::string_view type) {
  if (type == "last" || type == "recent" || type == "biggest" || type == "total") return DefaultTexts(type);
  return DefaultTexts("top");
}

std::string trimZeros(std::string s) {
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

double roundHalfAway(double v) { return std::round(v); }

}  // namespace

// ---- JSON forms ----

ordered_json ToJSON(const std::vector<Part>& parts) {
  ordered_json a = ordered_json::array();
  for (const auto& p : parts) {
    ordered_json o{{"text", p.Text}};
    if (p.Accent) o["accent"] = true;
    a.push_back(std::move(o));
  }
  return a;
}

ordered_json ToJSON(const Row& r) {
  ordered_json o{{"place", r.Place}, {"name", r.Name}, {"amount", r.Amount}};
  if (!r.Message.empty()) o["message"] = r.Message;
  o["parts"] = ToJSON(r.Parts);
  return o;
}

ordered_json ToJSON(const SlideData& s) {
  ordered_json rows = ordered_json::array();
  for (const auto& r : s.Rows) rows.push_back(ToJSON(r));
  return {{"type", s.Type},
          {"period", s.Period},
          {"title", s.Title ? ToJSON(*s.Title) : ordered_json(nullptr)},
          {"rows", rows},
          {"empty", s.Empty}};
}

ordered_json ToJSON(const WidgetData& d) {
  ordered_json slides = nullptr;
  if (d.Slides) {
    slides = ordered_json::array();
    for (const auto& s : *d.Slides) slides.push_back(ToJSON(s));
  }
  return {{"id", d.ID},     {"name", d.Name},         {"type", d.Type},    {"design", d.Design},
          {"look", ToJSON(d.Look)}, {"slideSec", d.SlideSec}, {"slides", slides}};
}

// ---- texts ----

std::vector<Part> fillParts(std::string_view textIn, const std::map<std::string, std::string>& values,
                            bool keepAmounts) {
  std::string text(textIn);
  if (!keepAmounts) {
    for (std::string_view ph : {"{total}", "{amount}"}) {
      for (size_t p; (p = text.find(ph)) != std::string::npos;) text.erase(p, ph.size());
    }
    re2::RE2::Replace(&text, patterns::TrailingSeparator(), "");
  }
  std::vector<Part> parts;
  auto plain = [&](std::string_view s) {
    if (!s.empty()) parts.push_back({std::string(s), false});
  };
  size_t from = 0, i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && text[j] >= 'a' && text[j] <= 'z') ++j;
    if (j == i + 1 || j >= text.size() || text[j] != '}') {
      ++i;
      continue;
    }
    plain(std::string_view(text).substr(from, i - from));
    std::string name = text.substr(i + 1, j - i - 1);
    if (auto it = values.find(name); it != values.end()) {
      parts.push_back({it->second, isAmountKey(name)});
    } else {
      parts.push_back({text.substr(i, j - i + 1), false});
    }
    i = from = j + 1;
  }
  plain(std::string_view(text).substr(from));
  return parts;
}

std::string formatAmount(double amount, const WidgetLook& look) {
  double a = std::fabs(amount);
  if (look.AmountFormat == "short" && a >= 1000) {
    bool millions = a >= 1e6;
    double v = roundHalfAway(amount / (millions ? 1e6 : 1e3) * 10) / 10;
    return fmt::format("{}{} \u20BD", trimZeros(fmt::format("{:.1f}", v)), millions ? "M" : "K");
  }
  return donations::FormatAmount(roundHalfAway(amount), "RUB");
}

// ---- sizes ----

namespace {

std::pair<double, double> slideSize(std::string_view type, const Widget& w) {
  const WidgetLook& l = w.Look;
  double f = l.FontSize > 0 ? l.FontSize : 28;
  double tt = l.ShowTitle ? 1.2 * f : 0;
  double n = (type == "biggest" || type == "last" || type == "total") ? 1 : std::max(1, w.Count);
  double r = 1.36 * f + (l.ShowMessage && type != "total" ? 0.6 * f * 1.3 : 0);
  if (w.Design == "card")
    return {18 * f, 0.3 * f + (f + tt + 1.35 * f * 1.2 * 2) + (l.ShowMessage ? 0.6 * f * 1.3 * 2 : 0)};
  if (w.Design == "line") return {std::min(1920.0, (4 + 9.5 * n) * f + (l.ShowTitle ? 10 * f : 0)), 2.3 * f};
  if (w.Design == "podium" && (type == "top" || type == "carousel"))
    return {30 * f, 0.5 * f + 3.2 * f + 0.8 * f * 1.3 + 1.3 * f + f + tt + (n >= 4 ? (n - 3) * f * 0.75 * 1.4 : 0)};
  if (w.Design == "ticker") return {46 * f, 2.2 * f};
  return {20 * f, f + tt + r * n + 0.18 * f * (n - 1)};
}

int roundUp10(double v) {
  int out = static_cast<int>(10 * std::ceil(v / 10));
  return out < 40 ? 40 : out;
}

}  // namespace

std::pair<int, int> RecommendedSize(const Widget& w) {
  std::vector<std::string> types;
  if (w.Type == "carousel") {
    for (const auto& s : w.Slides) types.push_back(s.Type);
    if (types.empty()) types.push_back("carousel");
  } else {
    types.push_back(w.Type);
  }
  double width = 0, height = 0;
  for (const auto& t : types) {
    auto [sw, sh] = slideSize(t, w);
    width = std::max(width, sw);
    height = std::max(height, sh);
  }
  return {roundUp10(width), roundUp10(height)};
}

// ---- widget data ----

Row Service::row(std::string_view rowText, int place, std::string_view name, const std::string& amount,
                 int64_t count, std::string_view message, const donstats::Widget& w, const donstats::Config& cfg) {
  Row r;
  r.Place = place;
  r.Name = SafeName(name, cfg);
  r.Amount = amount;
  if (w.Look.ShowMessage) r.Message = std::string(message);
  std::map<std::string, std::string> values{{"place", std::to_string(place)},
                                            {"user", r.Name},
                                            {"amount", amount},
                                            {"count", std::to_string(count)},
                                            {"message", r.Message}};
  r.Parts = fillParts(rowText, values, w.Look.ShowAmounts);
  return r;
}

SlideData Service::slide(std::string_view type, std::string_view periodName, const WidgetTexts& texts,
                         const donstats::Widget& w, const donstats::Config& cfg) {
  SlideData s;
  s.Type = std::string(type);
  s.Period = std::string(periodName);
  s.Empty = texts.Empty;
  std::map<std::string, std::string> values{{"period", PeriodLabel(periodName)}};
  if (type == "recent" || type == "last") {
    if (auto list = Recent(type == "last" ? 1 : w.Count)) {
      int place = 0;
      for (const auto& v : *list)
        s.Rows.push_back(row(texts.Row, ++place, v.Name, formatAmount(v.Amount, w.Look), 1, v.Message, w, cfg));
    }
  } else if (type == "biggest") {
    if (auto st = period(periodName, ""); st && st->Biggest) {
      const DonationView& b = *st->Biggest;
      s.Rows.push_back(row(texts.Row, 1, b.Name, formatAmount(b.Amount, w.Look), 1, b.Message, w, cfg));
    }
  } else if (type == "total") {
    if (auto st = period(periodName, "")) {
      std::string total = formatAmount(st->Total, w.Look);
      values["total"] = total;
      values["count"] = std::to_string(st->Count);
      bool neverStreamed = periodName == "stream" && st->StreamID == 0;
      if (!(st->Count < 1 && neverStreamed)) {
        Row r;
        r.Place = 1;
        r.Amount = total;
        r.Parts = fillParts(texts.Row, values, w.Look.ShowAmounts);
        s.Rows.push_back(std::move(r));
      }
    }
  } else {
    if (auto st = period(periodName, "")) {
      for (const auto& d : st->Donors) {
        if (static_cast<int>(s.Rows.size()) >= w.Count) break;
        s.Rows.push_back(row(texts.Row, d.Place, d.Name, formatAmount(d.Amount, w.Look), d.Count, "", w, cfg));
      }
    }
  }
  auto title = fillParts(texts.Title, values, true);
  if (!title.empty()) s.Title = std::move(title);
  return s;
}

WidgetData Service::widgetData(const donstats::Widget& w, const donstats::Config& cfg) {
  WidgetData d;
  d.ID = w.ID;
  d.Name = w.Name;
  d.Type = w.Type;
  d.Design = w.Design;
  d.Look = w.Look;
  d.SlideSec = w.SlideSec;
  if (w.Type != "carousel") {
    d.Slides = std::vector<SlideData>{slide(w.Type, w.Period, w.Texts, w, cfg)};
    return d;
  }
  if (w.Slides.empty()) return d;
  d.Slides.emplace();
  for (const auto& sl : w.Slides) {
    WidgetTexts t = carouselTexts(sl.Type);
    if (sl.Type == "top") t.Row = w.Texts.Row;
    if (!w.Texts.Empty.empty()) t.Empty = w.Texts.Empty;
    d.Slides->push_back(slide(sl.Type, sl.Period, t, w, cfg));
  }
  return d;
}

std::optional<WidgetData> Service::Widget(std::string_view id) {
  donstats::Config cfg = config();
  for (const auto& w : cfg.Widgets)
    if (w.ID == id) return widgetData(w, cfg);
  return std::nullopt;
}

WidgetData Service::PreviewWidget(donstats::Widget w) {
  w.normalize();
  return widgetData(w, config());
}

std::vector<core::OverlayPage> Service::Pages() {
  std::vector<core::OverlayPage> out;
  for (const auto& w : config().Widgets) {
    auto [width, height] = RecommendedSize(w);
    out.push_back({std::string(kPagePrefix) + w.ID, "Донаты: " + w.Name, std::string(kRoute) + w.ID, width, height});
  }
  return out;
}

std::tuple<int, int, bool> Service::PageSize(std::string_view pageID) {
  if (!pageID.starts_with(kPagePrefix)) return {0, 0, false};
  std::string_view id = pageID.substr(kPagePrefix.size());
  for (const auto& w : config().Widgets) {
    if (w.ID != id) continue;
    auto [width, height] = RecommendedSize(w);
    return {width, height, true};
  }
  return {0, 0, false};
}

// ---- routes ----

namespace {

// The name cleaned as a path rooted at "/", so ".." stays inside the folder.
std::string cleanRooted(std::string_view name) {
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view seg = name.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.emplace_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

std::string contentType(std::string_view file) {
  if (file.ends_with(".css")) return "text/css; charset=utf-8";
  if (file.ends_with(".html")) return "text/html; charset=utf-8";
  if (file.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "";
}

void serveStatic(std::string_view name, server::ResponseWriter& w) {
  std::string file = cleanRooted(name);
  auto data = embed::donstats_static().Find(file);
  if (file.empty() || !data) return server::WriteError(w, 404, server::kNotFound);
  if (auto ct = contentType(file); !ct.empty()) w.Header().Set("Content-Type", ct);
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(*data);
}

}  // namespace

void Service::serve(server::Request& req, server::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") return server::WriteError(w, 405, server::kMethodNotAllowed);
  std::string_view path = req.path;
  if (!path.starts_with(kRoute)) return server::WriteError(w, 404, server::kNotFound);
  std::string_view rest = path.substr(kRoute.size());
  if (rest.starts_with("_/")) return serveStatic(rest.substr(2), w);
  size_t slash = rest.find('/');
  std::string_view id = rest.substr(0, slash);
  std::string_view sub = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (id.empty()) return server::WriteError(w, 404, server::kNotFound);
  bool page = sub.empty() || sub == "/" || sub == "/index.html";
  if (!page && sub != "/data") return server::WriteError(w, 404, server::kNotFound);
  if (page) {
    donstats::Config cfg = config();
    bool known = std::any_of(cfg.Widgets.begin(), cfg.Widgets.end(), [&](const auto& x) { return x.ID == id; });
    if (!known) return server::WriteError(w, 404, server::kNotFound);
    return serveStatic("stats.html", w);
  }
  auto data = Widget(id);
  if (!data) return server::WriteError(w, 404, server::kNotFound);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  w.Write(EncodeJSON(ToJSON(*data), {.indent = -1, .escapeHTML = true, .finalNewline = true}));
}

server::Handler Service::Handler() {
  std::weak_ptr<Service> self = weak_from_this();
  return [self](server::Request& req, server::ResponseWriter& w) {
    auto s = self.lock();
    if (!s) return server::WriteError(w, 404, server::kNotFound);
    s->serve(req, w);
  };
}

}  // namespace qelm::donstats
