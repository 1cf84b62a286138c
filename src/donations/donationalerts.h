#pragma once
// DonationAlerts: the account request, the Centrifugo socket that pushes the
// account's donations, the recent list that recovers the ones missed while
// offline, and the sign-in address of its implicit-grant OAuth.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "donations/donation.h"
#include "donations/service.h"

namespace qelm::donations {

inline constexpr std::string_view kDonationAlertsLabel = "DonationAlerts";
inline constexpr std::string_view kDonationAlertsRefused = "DonationAlerts отклонил токен: подключите аккаунт заново";
inline constexpr std::string_view kDonationAlertsScopes =
    "oauth-user-show oauth-donation-subscribe oauth-donation-index";

// The account behind a token (the "data" of the user request).
struct DonationAlertsUser {
  std::int64_t ID = 0;
  std::string Code;
  std::string Name;
  std::string SocketToken;
};
Result<DonationAlertsUser> decodeDonationAlertsUser(const json& data);

// One donation as DonationAlerts sends it, pushed or listed.
struct daDonation {
  std::string ID;
  std::string Name;
  std::string Username;
  std::string MessageType;
  std::string Message;
  double Amount = 0;
  std::string Currency;
  double AmountInUserCurrency = 0;
  std::string CreatedAt;
};
Result<daDonation> decodeDADonation(const json& v);

// The record: id "donationalerts:<id>", an empty message of a kind other
// than text becomes that kind in square brackets ("[audio]").
Donation toDonation(const daDonation& d);
// The id without the "donationalerts:" prefix (the cursor's own id).
std::string daRawID(const Donation& d);

// "$alerts:donation_<account id>".
std::string DonationAlertsChannel(std::int64_t accountID);

// The donation in one line of a socket message, when the line is a push of
// `channel` carrying one; a reply to the program's own frames, a push of
// another channel, an empty donation or anything undecodable gives none.
std::optional<Donation> parseDonationAlertsPush(std::string_view line, std::string_view channel);

// <web>/oauth/authorize?client_id=…&redirect_uri=…&response_type=token&scope=…&state=…
std::string DonationAlertsAuthorizeURL(std::string_view web, std::string_view clientID, std::string_view redirect,
                                       std::string_view state);
// <web>/application/clients: where the streamer registers an application.
std::string DonationAlertsClientsPage(std::string_view web);

// The requests, through doJSON with the label "DonationAlerts".
Result<DonationAlertsUser> fetchDonationAlertsUser(const Context& ctx, const Service& svc, std::string_view token);

// The connector of one access token.
class DonationAlertsConnector : public Connector {
 public:
  explicit DonationAlertsConnector(std::string token) : token_(std::move(token)) {}
  std::string key() const override { return "da:" + token_; }
  void run(const Context& ctx, const RunEnv& env) override;

 private:
  Status connectOnce(const Context& ctx, const RunEnv& env);
  std::string token_;
};

}  // namespace qelm::donations
