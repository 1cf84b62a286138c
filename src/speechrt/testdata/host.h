#pragma once
// The download host of the speech tests: testing/peers/archive_host.py over
// a folder of archives made by testing/peers/speech_fixtures.py.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/http.h"
#include "speechrt/download.h"
#include "speechrt/python.h"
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
  // The file as a download pinned to its digest and size.
  Download Pinned(const std::string& file) const { return {URL(file), Digest(file), Size(file)}; }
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

// The archive of one Piper voice of the "piper" set.
inline std::string PiperVoiceFile(const std::string& id) { return "vits-piper-ru_RU-" + id + "-medium.tar.bz2"; }

// The Python runtime of the "runtime" set with the vosk-tts pack of the
// "vosk" set (stand-in vosk_tts and onnxruntime wheels), installed in dir.
inline std::shared_ptr<Python> VoskRuntime(const Host& host, const std::string& dir) {
  Pack pack{"vosk-tts",
            {{"linux/amd64",
              {host.Pinned("onnxruntime-1.0-py3-none-any.whl"), host.Pinned("vosk_tts-0.3.61-py3-none-any.whl")}}}};
  return std::make_shared<Python>(dir, BuildTable{{"linux/amd64", host.Pinned("runtime.tar.gz")}},
                                  std::vector<Pack>{pack}, "linux/amd64");
}

// The set-up the suites over the host share: one host for the whole suite
// with the fixture sets Suite::kSets made, and a fresh folder per test. A
// suite whose stand-in programs log their calls names the variable they
// read in Suite::kLogVar; each test's calls then land in its own folder.
template <class Suite>
class HostedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new Host;
    for (const char* set : Suite::kSets) ASSERT_TRUE(host_->Make(set)) << set;
    ASSERT_TRUE(host_->Start());
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    if constexpr (requires { Suite::kLogVar; }) ::setenv(Suite::kLogVar, (tmp_ / "calls.log").c_str(), 1);
  }
  void TearDown() override {
    if constexpr (requires { Suite::kLogVar; }) ::unsetenv(Suite::kLogVar);
  }
  static Download Pinned(const std::string& file) { return host_->Pinned(file); }
  // The stand-ins' calls in this test so far, one JSON object each.
  std::vector<json> LoggedCalls() const {
    std::vector<json> out;
    std::istringstream in(ReadAll(tmp_ / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(ParseJSON(line).value_or(json()));
    return out;
  }

  static inline Host* host_ = nullptr;
  qelm::testing::TempDir tmp_;
};

}  // namespace qelm::speechrt::testdata
