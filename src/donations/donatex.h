#pragma once
// DonateX: a SignalR hub (JSON hub protocol over a WebSocket) that pushes
// donations, and the latest-donations list that fills every gap: before and
// right after each hub connection, and every 15 s while the hub is down.
#include <chrono>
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

inline constexpr std::string_view kDonateXLabel = "DonateX";
inline constexpr std::string_view kDonateXRefused = "DonateX отклонил токен: создайте новый в «Настройки → API и доступ»";
// {"protocol":"json","version":1} and the record separator.
inline constexpr std::string_view kSignalRHandshake = "{\"protocol\":\"json\",\"version\":1}\x1e";
inline constexpr char kRecordSeparator = '\x1e';

// One DonateX donation as a record; an error naming the member when it is
// no object of the expected field types. Entries without an id are the
// caller's to drop.
Result<Donation> decodeDXDonation(const json& v);
// The id without "donatex:".
std::string dxRawID(const Donation& d);

// The hub's answer to the handshake: "" when accepted, else why not.
std::string handshakeError(std::string_view message);

// One frame of the hub: the donations it carries and, for a close frame,
// the close text.
struct SignalRFrame {
  std::vector<Donation> donations;
  std::optional<std::string> closed;
};
std::optional<SignalRFrame> parseSignalRFrame(std::string_view part);

// The WebSocket address from a negotiation answer: the answer's url (and
// accessToken) when given, else the hub with the connection's id; http
// becomes ws, https wss; access_token always set; query keys sorted.
Result<std::string> negotiatedAddress(std::string_view hub, const json& answer, std::string_view apiToken);

// The account name of a token ("" when the answer names none).
Result<std::string> donateXAccount(const Context& ctx, const Service& svc, std::string_view token);

// Timings of the connector (tests shorten them).
struct DonateXTimings {
  std::chrono::milliseconds catchUpEvery{15000};
  std::chrono::milliseconds pingEvery{15000};
  std::chrono::milliseconds read{45000};
};

class DonateXConnector : public Connector {
 public:
  explicit DonateXConnector(std::string token, DonateXTimings t = {}) : token_(std::move(token)), t_(t) {}
  std::string key() const override { return "dx:" + token_; }
  void run(const Context& ctx, const RunEnv& env) override;

 private:
  void catchUp(const Context& ctx, const RunEnv& env);
  Status hub(const Context& ctx, const RunEnv& env);
  std::string token_;
  DonateXTimings t_;
};

}  // namespace qelm::donations
