/*
 * Decides which donation provider a pasted goal widget address belongs to, and keeps the providers
 * by id. DetectFromWidgetURL checks, in order, that an address is present, that it parses as an
 * http or https URI with a host, that its host maps to a provider id, that the registry holds that
 * id, and finally that the provider's own ValidateURL accepts it. Registry::Connect does the same
 * lookup, then runs ValidateConfig before Connect.
 */
#include "services/donate/goalkit/goalcore/widget_url.h"

#include <boost/url/parse.hpp>

#include "core/text.h"
#include "net/endpoints.h"

namespace qelm::donate::goalcore {

namespace {

// Only plain spaces are trimmed, so tabs or newlines stay and a tab-only address does not count as
// missing.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool belongsTo(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  // A subdomain needs a dot right before the domain: for domain donatex.gg, host a.donatex.gg
  // matches but xdonatex.gg does not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

const Sites& DefaultSites() {
  static const Sites sites{net::Endpoint("DONATEX_DOMAIN"), net::Endpoint("DONATIONALERTS_DOMAIN")};
  return sites;
}

void Registry::Register(std::shared_ptr<const DataProvider> p) {
  // The id is read before the lock is taken, so ID() runs outside the writer lock.
  std::string id = p->ID();
  std::unique_lock lock(mu_);
  providers_[id] = std::move(p);
}

Result<std::shared_ptr<const DataProvider>> Registry::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = providers_.find(id);
  if (it == providers_.end()) return Failf("unknown provider: {}", id);
  return it->second;
}

Result<std::unique_ptr<ProviderSession>> Registry::Connect(const Context& ctx, std::string_view id,
                                                           std::string_view raw) const {
  auto p = Get(id);
  if (!p) return Fail(p.error());
  if (auto st = (*p)->ValidateConfig(raw); !st) return Fail(st.error());
  return (*p)->Connect(ctx, raw);
}

bool IsWidgetURLMissing(std::string_view url) {
  std::string_view s = trimSpaces(url);
  return s.empty() || s.find("YOUR_WIDGET_TOKEN") != std::string_view::npos;
}

std::string ProviderIDFromWidgetURL(std::string_view url, const Sites& sites) {
  auto u = boost::urls::parse_uri(TrimSpace(url));
  if (!u || !u->has_authority()) return "";
  std::string host = AsciiLower(u->host());
  if (host.empty()) return "";
  if (belongsTo(host, AsciiLower(sites.DonateX))) return std::string(kDonateX);
  if (belongsTo(host, AsciiLower(sites.DonationAlerts))) return std::string(kDonationAlerts);
  return "";
}

Result<std::string> DetectFromWidgetURL(std::string_view url, const Registry& registry, const Sites& sites) {
  std::string_view s = trimSpaces(url);
  if (IsWidgetURLMissing(s)) return Fail("widgetUrl is required");
  auto u = boost::urls::parse_uri(s);
  if (!u || !u->has_authority() || u->host().empty()) return Fail("widget URL must use http or https");
  std::string scheme = AsciiLower(u->scheme());
  if (scheme != "http" && scheme != "https") return Fail("widget URL must use http or https");
  std::string id = ProviderIDFromWidgetURL(s, sites);
  auto provider = registry.Get(id);
  // An empty id is looked up as well; the message is the same whether no site matched or the
  // matched provider is not registered.
  if (id.empty() || !provider) return Failf("unsupported widget URL: expected {} or {}", sites.DonationAlerts, sites.DonateX);
  if (auto st = (*provider)->ValidateURL(s); !st) return Fail(st.error());
  return id;
}

}  // namespace qelm::donate::goalcore
