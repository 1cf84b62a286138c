// DonationAlerts: the Centrifugo connect reply and push lines of its
// socket (each line of a message on its own, as the connector reads them),
// the user answer and listed donations.
#include "donation_check.h"
#include "donations/connect.h"
#include "donations/donationalerts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  using namespace qelm::donations;
  std::string_view text = fuzz::AsText(data, size);
  const std::string channel = DonationAlertsChannel(42);
  (void)centrifugo::ConnectReplyClient(text);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto d = parseDonationAlertsPush(line, channel)) fuzz::ConsumeDonation(*d);
  }
  if (auto j = ParseJSON(text)) {
    (void)decodeDonationAlertsUser(*j);
    if (auto d = decodeDADonation(*j)) fuzz::ConsumeDonation(toDonation(*d));
    if (j->is_object() && j->contains("data") && (*j)["data"].is_array()) {
      for (const json& e : (*j)["data"]) {
        if (auto d = decodeDADonation(e)) fuzz::ConsumeDonation(toDonation(*d));
      }
    }
  }
  return 0;
}
