/*
 * Pulls the widget token out of a streamer's DonatePay or DonationAlerts alert widget link. Both
 * functions parse the trimmed link as a URI and require its lower-cased host to end with the given
 * domain. Each then checks its own path shape and where the token sits. A token must be 1 to 256
 * characters, each a letter, a digit, '-' or '_'. Any mismatch yields "" instead of an error.
 */
#include "services/donate/voice_links.h"

#include <optional>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/text.h"

namespace qelm::donate {

namespace {

constexpr size_t kMaxToken = 256;

// isalnum gets an unsigned char, so bytes above 127 are never passed in as negative values.
bool tokenChars(std::string_view t) {
  if (t.empty() || t.size() > kMaxToken) return false;
  for (unsigned char c : t) {
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

// For example, "//alert-box/widget/abc/" becomes "alert-box/widget/abc".
std::string_view stripSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The parsed link when its host ends with the domain.
std::optional<boost::urls::url_view> onDomain(std::string_view link, std::string_view domain) {
  // Only the end of the host is compared, so a subdomain of the domain also matches. An empty
  // domain matches nothing.
  auto u = boost::urls::parse_uri(TrimSpace(link));
  if (!u || domain.empty()) return std::nullopt;
  std::string host = AsciiLower(u->host());
  if (!host.ends_with(AsciiLower(domain))) return std::nullopt;
  return *u;
}

}  // namespace

// The path is split on every '/'. For example, "/alert-box/widget/Ab_1" gives three parts and the
// token "Ab_1". An extra segment, or an empty one as in "alert-box//widget/x", changes the count
// and the link is rejected.
std::string donatePayWidgetToken(std::string_view link, std::string_view domain) {
  auto u = onDomain(link, domain);
  if (!u) return "";
  std::string path = u->path();
  std::string_view rest = stripSlashes(path);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3 || parts[0] != "alert-box" || parts[1] != "widget") return "";
  return tokenChars(parts[2]) ? std::string(parts[2]) : "";
}

// Only the first "token" parameter counts. A "token" that has no '=' has no value, so it yields
// "".
std::string donationAlertsWidgetToken(std::string_view link, std::string_view domain) {
  auto u = onDomain(link, domain);
  if (!u) return "";
  std::string path = u->path();
  if (!stripSlashes(path).starts_with("widget/")) return "";
  auto params = u->params();
  auto it = params.find("token");
  if (it == params.end()) return "";
  std::string token = (*it).has_value ? std::string((*it).value) : "";
  return tokenChars(token) ? token : "";
}

}  // namespace qelm::donate
