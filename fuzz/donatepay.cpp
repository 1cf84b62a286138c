// DonatePay: the transactions answer (history and live list), the socket's
// connect reply, JWT subjects and the two forms of its times.
#include "donation_check.h"
#include "donations/connect.h"
#include "donations/donatepay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  using namespace qelm::donations;
  std::string_view text = fuzz::AsText(data, size);
  (void)jwtSubject(text);
  (void)centrifugo::ConnectReplyClient(text);
  (void)isDonatePayAuthMessage(text);
  if (auto j = ParseJSON(text)) {
    for (bool live : {false, true}) {
      if (auto page = readDonatePayAnswer(*j, live)) {
        fuzz::Check(page->donations.size() <= page->listed, "more donations kept than listed");
        for (const Donation& d : page->donations) {
          fuzz::ConsumeDonation(d);
          (void)pushedKey(d);
        }
      }
    }
    if (auto t = decodeDPTransaction(*j)) fuzz::ConsumeDonation(t->record);
    (void)donatePayTime(*j);
  }
  return 0;
}
