#pragma once
// The download host of the speech tests: testing/peers/archive_host.py over
// a folder of archives made by testing/peers/speech_fixtures.py.
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "net/http.h"
#include "testing/support.h"

namespace qelm::speechrt::testdata {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += {kDigits[md[i] >> 4], kDigits[md[i] & 15]};
  return s;
}

class Host {
 public:
  // Makes a fixture set ("archives", "runtime", "bytes <name> <n>") in the folder.
  bool Make(const std::string& set) {
    std::string cmd = "/usr/bin/python3 " + qelm::testing::SourceDir() + "/testing/peers/speech_fixtures.py " +
                      set.substr(0, set.find(' ')) + " " + dir_.Path() +
                      (set.find(' ') == std::string::npos ? "" : set.substr(set.find(' ')));
    return std::system(cmd.c_str()) == 0;
  }
  bool Start() {
    if (!proc_.Start({"/usr/bin/python3", "-u", qelm::testing::SourceDir() + "/testing/peers/archive_host.py",
                      dir_.Path()}))
      return false;
    if (!proc_.WaitForOutput("listening ", std::chrono::seconds(10))) return false;
    std::string out = proc_.Output();
    port_ = std::atoi(out.c_str() + out.find("listening ") + 10);
    return port_ > 0;
  }
  std::string URL(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }
  std::string Path(const std::string& file) const { return dir_ / file; }
  std::string Digest(const std::string& file) const { return Sha256Hex(ReadAll(Path(file))); }
  int64_t Size(const std::string& file) const { return static_cast<int64_t>(ReadAll(Path(file)).size()); }
  const std::string& Dir() const { return dir_.Path(); }
  // The paths asked so far, one per line.
  std::string Asked() const {
    auto r = net::HTTPClient::Default().Do(Context(), {.url = URL("_log")});
    return r ? r->body : "";
  }

 private:
  qelm::testing::TempDir dir_;
  qelm::testing::Process proc_;
  int port_ = 0;
};

}  // namespace qelm::speechrt::testdata
