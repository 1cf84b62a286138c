// DonateX: SignalR messages of its hub (frames split on the record
// separator, as the connector does), the handshake answer, the negotiation
// answer and single donations.
#include "donation_check.h"
#include "donations/donatex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  using namespace qelm::donations;
  std::string_view text = fuzz::AsText(data, size);
  (void)handshakeError(text);
  std::string_view message = text;
  while (!message.empty()) {
    size_t sep = message.find(kRecordSeparator);
    std::string_view part = message.substr(0, sep);
    message = sep == std::string_view::npos ? std::string_view() : message.substr(sep + 1);
    if (auto frame = parseSignalRFrame(part)) {
      for (const Donation& d : frame->donations) fuzz::ConsumeDonation(d);
    }
  }
  if (auto j = ParseJSON(text)) {
    (void)negotiatedAddress("https://donatex.invalid/hub", *j, "token");
    if (auto d = decodeDXDonation(*j)) fuzz::ConsumeDonation(*d);
  }
  return 0;
}
