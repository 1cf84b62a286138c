// What the media check reads from an answer before the stream: the
// content type (sniffed from the first bytes when the server names none or
// a vague one), the size from Content-Range or Content-Length, the name
// from Content-Disposition, and redirects. The first byte picks the slot's
// kind, the second record on is the peer's answers; the first record is the
// file's name under /media/ (kept to a safe alphabet: the check only ever
// asks this computer's loopback peer).
#include <memory>

#include "mediacheck/mediacheck.h"
#include "net/http.h"
#include "server/files.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  if (size == 0) return 0;
  static const char* kinds[] = {"image", "sound", "video", "visual", "any"};
  const char* kind = kinds[data[0] % 5];
  auto records = fuzz::Records(fuzz::AsText(data + 1, size - 1));
  std::string ref = "/media/";
  for (char c : records[0].substr(0, 64)) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_';
    if (safe) ref += c;
  }
  records.erase(records.begin());
  for (std::string_view r : records) {
    (void)server::SniffContentType(r);
  }
  fuzz::ScriptedHTTP& peer = fuzz::ScriptedHTTP::Get();
  peer.Script(records);
  static const mediacheck::Checker checker = [&] {
    net::HTTPClientOptions o;
    o.proxy = net::ProxyConfig{};
    return mediacheck::Checker(peer.Base(), net::HTTPClient(o));
  }();
  mediacheck::Result r = checker.Check(Context(), ref, kind);
  fuzz::Check(r.Level == "ok" || r.Level == "warn" || r.Level == "bad", "a verdict outside ok/warn/bad");
  fuzz::Check(r.Size >= 0, "a negative size");
  (void)EncodeJSON(json(r));
  for (const std::string& served : peer.Served()) {
    fuzz::Check(served.starts_with("GET /"), "the check asked something else than a GET on this peer");
  }
  return 0;
}
