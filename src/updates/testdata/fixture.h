/*
 * Helpers for the updater tests: file reading and writing, a SHA-256 hex digest, a release peer
 * process controlled through files in its own temporary folder, and signed release records. Record
 * describes content by size and digest, SignedBody envelops it with a TestSigner, and PutLatest
 * and PutFile place the envelope and the file where the peer serves them.
 */
#pragma once
// Test support for the updater: a local release peer on loopback and
// signed records made with a throw-away key.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "official/release.h"
#include "official/test_signing.h"
#include "testing/support.h"

namespace qelm::updates::testing {

// Lowercase hex of the digest, high nibble first; EVP_Digest sets n to 32 for SHA-256, giving 64
// characters.
inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {kHex[md[i] >> 4], kHex[md[i] & 15]};
  return out;
}

// A file that cannot be opened yields "".
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders first, then replaces any earlier content.
inline void Spit(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A release_peer.js process serving its folder on loopback. latest.json, latest.status,
// releases/<name> and releases/<name>.redirect are the files it reads, and its output is the
// request log. SetStatus(0) removes the status file.
class ReleasePeer {
 public:
  ReleasePeer() {
    std::filesystem::create_directories(dir_ / "releases");
    ok_ = qelm::testing::StartNodePeer(proc_, "release_peer.js", {"--dir", dir_.Path()}, port_);
  }
  bool Ok() const { return ok_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Requests() const { return proc_.Output(); }
  const std::string& Dir() const { return dir_.Path(); }

  void PutLatest(const std::string& body) { Spit(dir_ / "latest.json", body); }
  void RemoveLatest() { std::filesystem::remove(dir_ / "latest.json"); }
  void SetStatus(int code) {
    if (code == 0) std::filesystem::remove(dir_ / "latest.status");
    else Spit(dir_ / "latest.status", std::to_string(code));
  }
  void PutFile(const std::string& name, const std::string& data) { Spit(dir_ / ("releases/" + name), data); }
  void Redirect(const std::string& name, const std::string& to) { Spit(dir_ / ("releases/" + name + ".redirect"), to); }

 private:
  qelm::testing::TempDir dir_;
  qelm::testing::Process proc_;
  int port_ = 0;
  bool ok_ = false;
};

// A record for content published as name on origin.
inline official::Release Record(const std::string& origin, const std::string& version, const std::string& name,
                                const std::string& content) {
  // A linux/amd64 record whose size and SHA-256 are those of content, so a download of the file
  // put under the same name matches it.
  official::Release r;
  r.Kind = "qelm-release-v1";
  r.Version = version;
  r.OS = "linux";
  r.Arch = "amd64";
  r.Notes = "Исправления <и> улучшения & прочее";
  r.URL = origin + "/releases/" + name;
  r.Size = static_cast<int64_t>(content.size());
  r.SHA256 = Sha256Hex(content);
  return r;
}

// The envelope as a gateway sends it: the payload in its own spacing.
inline std::string SignedBody(const official::testing::TestSigner& signer, const official::Release& r) {
  // dump(1) indents with one space, so the signed payload's bytes differ from a compact dump of
  // the same JSON.
  std::string payload = official::ReleaseJSON(r).dump(1);
  return official::EncodeEnvelope(signer.Envelop(payload)) + "\n";
}

}  // namespace qelm::updates::testing
