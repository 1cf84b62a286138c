/*
 * Turns a widget address into its goal number and widget token, and validates a URL for the
 * provider by that parse alone. The checks run in order: URI syntax, the goal path, a numeric id
 * above zero, then a non-empty trimmed token. The first failure's message is returned.
 */
#include "services/donate/goalkit/goalprovider/donationalerts/widget_url.h"

#include <charconv>

#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "core/text.h"

namespace qelm::donate::donationalerts {

Result<WidgetAddress> ParseWidgetURL(std::string_view url) {
  // The match is case-sensitive and may occur anywhere in the path, so "/Widget/Goal/4" fails; the
  // greedy group takes all the digits.
  static const RE2 kGoal("/widget/goal/([0-9]+)");
  auto u = boost::urls::parse_uri_reference(TrimSpace(url));
  if (!u) return Failf("invalid widget URL: {}", u.error().message());
  std::string path = u->path();
  std::string digits;
  if (!RE2::PartialMatch(path, kGoal, &digits)) return Fail("widget URL must contain /widget/goal/{id}");
  WidgetAddress out;
  // from_chars reports an id too large for int64 through ec, and the check also refuses 0.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.GoalID);
  if (ec != std::errc() || end != digits.data() + digits.size() || out.GoalID <= 0)
    return Fail("invalid goal id in widget URL");
  auto params = u->params();
  auto it = params.find("token");
  // A bare "?token" has no value, and "%20%20" decodes to spaces that trim to nothing; both leave
  // Token empty and fail below.
  if (it != params.end() && (*it).has_value) out.Token = std::string(TrimSpace((*it).value));
  if (out.Token.empty()) return Fail("widget URL must contain ?token= parameter");
  return out;
}

qelm::Status Provider::ValidateURL(std::string_view widgetURL) const {
  // Only the error matters here; a parsed address is discarded.
  if (auto a = ParseWidgetURL(widgetURL); !a) return Fail(a.error());
  return {};
}

}  // namespace qelm::donate::donationalerts
