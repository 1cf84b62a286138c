/*
 * Pulls the goal widget's id out of a DonateX widget address for the provider's checks. The
 * address is parsed as a URI reference and only its path is searched, so query strings and host
 * names never match. The result is the id in lower case.
 */
#include "services/donate/goalkit/goalprovider/donatex/widget_url.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>

#include "core/text.h"

namespace qelm::donate::donatex {

Result<std::string> ParseWidgetURL(std::string_view url) {
  static const RE2 kGoal("(?i)/widgets/donation-goal/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  static const RE2 kAlerts("(?i)/widgets/donations/");
  auto u = boost::urls::parse_uri_reference(TrimSpace(url));
  if (!u) return Failf("invalid widget URL: {}", u.error().message());
  std::string path = u->path();
  // The alerts pattern is tried first, so a path that holds both forms is refused rather than read
  // as a goal.
  if (RE2::PartialMatch(path, kAlerts))
    return Fail("DonateX alerts widget is not supported; use /widgets/donation-goal/{id}");
  std::string id;
  if (!RE2::PartialMatch(path, kGoal, &id)) return Fail("widget URL must contain /widgets/donation-goal/{id}");
  return AsciiLower(id);
}

qelm::Status Provider::ValidateURL(std::string_view widgetURL) const {
  if (auto id = ParseWidgetURL(widgetURL); !id) return Fail(id.error());
  return {};
}

}  // namespace qelm::donate::donatex
