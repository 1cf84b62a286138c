/*
 * Checks a release gateway for a newer signed build and downloads it into a cache directory,
 * keeping a shared status that observers receive through the changed callback. Client keeps
 * status_ and the last verified envelope env_ under mu_, while op_ makes Check and DownloadRelease
 * wait for each other. Check fetches a size-capped envelope, verifies its signature and release
 * fields, and stores it. DownloadRelease verifies that stored envelope again, streams the file
 * into a temporary while hashing and counting it, then renames it into place. HashFile and
 * VerifyFile check a file already on disk against a release's size and hash.
 */
#include "updates/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/text.h"
#include "net/http.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"
#include "updates/fetch.h"

namespace qelm::updates {

namespace {

// A check has its caller's limit; this only bounds a caller that forgot.
constexpr std::chrono::milliseconds kRequestCeiling = std::chrono::hours(1);

// Wraps an EVP digest context that the unique_ptr's deleter frees; feed it with Update, then
// finish it once with HexDigest.
class SHA256 {
 public:
  SHA256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  // Each digest byte becomes two lowercase hex digits, high nibble first, so byte 0x3f gives "3f"
  // and a full SHA-256 gives 64 characters, which is why callers compare with AsciiLower of the
  // expected hash.
  std::string HexDigest() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(kHex[md[i] >> 4]);
      out.push_back(kHex[md[i] & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The extension of the release file's name, when it is one of the kinds
// the program knows how to hand over.
std::string FileExtension(std::string_view url) {
  size_t dot = url.find_last_of('.');
  if (dot == std::string_view::npos || url.find_first_of("/\\", dot) != std::string_view::npos) return ".bin";
  std::string_view ext = url.substr(dot);
  // Matching is exact and case-sensitive, so ".ZIP" falls back to ".bin", and so does "a.tar.gz",
  // whose last part is ".gz".
  for (std::string_view known : {".exe", ".zip", ".dmg", ".AppImage"})
    if (ext == known) return std::string(ext);
  return ".bin";
}

}  // namespace

ordered_json StatusJSON(const UpdateStatus& s) {
  ordered_json j{{"currentVersion", s.CurrentVersion}, {"available", s.Available},
                 {"supported", s.Supported},           {"checking", s.Checking},
                 {"downloading", s.Downloading},       {"release", official::ReleaseJSON(s.Release)}};
  // An empty path or error is left out of the JSON rather than written as an empty string.
  if (!s.DownloadPath.empty()) j["downloadPath"] = s.DownloadPath;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

Client::Client(ClientOptions opt)
    : origin_(opt.originForTests.empty() ? official::BuiltInOrigin() : official::OriginOf(opt.originForTests)),
      os_(std::move(opt.os)),
      arch_(std::move(opt.arch)),
      cache_(std::move(opt.cache)),
      changed_(std::move(opt.changed)) {
  status_.CurrentVersion = std::move(opt.currentVersion);
  // Options naming another OS or architecture still allow checks, but the status reports them as
  // unsupported.
  status_.Supported = os_ == platform::OSName() && arch_ == platform::ArchName();
  if (auto k = official::ReleasePublicKey()) key_ = *k;
  if (official::HasReleaseKeyText()) signer_ = "release";
}

UpdateStatus Client::Current() const {
  std::lock_guard lock(mu_);
  return status_;
}

// Current locks mu_, so emit must be called with mu_ released; the callback itself runs outside
// the lock.
void Client::emit() {
  if (changed_) changed_(Current());
}

std::string Client::LatestURL() const {
  std::string url = origin_ + "/v1/releases/latest?os=" + net::QueryEscape(os_) + "&arch=" + net::QueryEscape(arch_);
  if (!signer_.empty()) url += "&signer=" + signer_;
  return url;
}

// Checking is still true in this snapshot; Check replaces it after the inner step returns.
std::pair<UpdateStatus, qelm::Status> Client::fail(const Error& err) {
  {
    std::lock_guard lock(mu_);
    status_.Error = err.Message();
  }
  return {Current(), Fail(err)};
}

std::pair<UpdateStatus, qelm::Status> Client::Check(const Context& ctx) {
  // op_ is held for the whole check, so a concurrent check or download waits until it ends.
  std::lock_guard op(op_);
  {
    std::lock_guard lock(mu_);
    status_.Checking = true;
    status_.Error.clear();
  }
  emit();
  auto result = [&]() -> std::pair<UpdateStatus, qelm::Status> {
    std::string body;
    // Chunks are cut to the room left and the callback asks to stop once the cap is reached: with
    // a cap of 1000 and 990 bytes stored, a 50-byte chunk adds 10 and returns false.
    auto code = StreamGet(ctx, LatestURL(), kRequestCeiling, [&](std::string_view chunk) {
      size_t room = kMaxEnvelopeBytes - body.size();
      body.append(chunk.substr(0, room));
      return body.size() < kMaxEnvelopeBytes;
    });
    if (!code) return fail(code.error());
    // A 404 clears the release and the stored envelope, so a later download fails with
    // kNoNewVersion.
    if (*code == 404) {
      std::lock_guard lock(mu_);
      status_.Available = false;
      status_.Release = {};
      env_ = {};
      return {status_, {}};
    }
    if (*code != 200) return fail(Error(fmt::format("update gateway: HTTP {}", *code)));
    auto env = official::ParseEnvelope(body);
    if (!env) return fail(env.error());
    auto rel = official::Verify(key_, env->Payload, env->Signature);
    if (!rel) return fail(rel.error());
    if (auto st = official::ValidateRelease(origin_, os_, arch_, *rel); !st) return fail(st.error());
    std::lock_guard lock(mu_);
    // The signed envelope is kept rather than the parsed release, so DownloadRelease can verify it
    // again.
    env_ = std::move(*env);
    status_.Release = *rel;
    status_.Available = official::Newer(rel->Version, status_.CurrentVersion);
    return {status_, {}};
  }();
  {
    std::lock_guard lock(mu_);
    status_.Checking = false;
    // The inner snapshot was taken while Checking was true; replacing it makes the returned status
    // match what the final emit reports.
    result.first = status_;
  }
  emit();
  return result;
}

Result<Download> Client::DownloadRelease(const Context& ctx) {
  std::lock_guard op(op_);
  official::Envelope env;
  UpdateStatus st;
  {
    std::lock_guard lock(mu_);
    env = env_;
    st = status_;
    status_.Downloading = true;
  }
  emit();
  auto result = [&]() -> Result<Download> {
    if (!st.Available) return Fail(std::string(kNoNewVersion));
    // URL, size and hash come from the re-verified signed payload, not from status_.Release.
    auto rel = official::Verify(key_, env.Payload, env.Signature);
    if (!rel) return Fail(rel.error());
    if (auto v = official::ValidateRelease(origin_, os_, arch_, *rel); !v) return Fail(v.error());
    if (auto mk = platform::MkdirAll(cache_, 0700); !mk) return Fail(mk.error());
    auto file = platform::File::CreateTemp(cache_, "download-", 0600);
    if (!file) return Fail(file.error());
    std::string tmp = file->Path();
    // Removes the temporary file on every early return; clearing path after the rename keeps the
    // finished file.
    struct Cleanup {
      std::string path;
      ~Cleanup() {
        if (!path.empty()) (void)platform::Remove(path);
      }
    } cleanup{tmp};

    SHA256 sha;
    int64_t copied = 0;
    qelm::Status writeErr;
    auto code = StreamGet(ctx, rel->URL, kRequestCeiling, [&](std::string_view chunk) {
      // One byte more than promised is enough to know the file is wrong.
      chunk = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(chunk.size(), rel->Size + 1 - copied)));
      sha.Update(chunk);
      copied += static_cast<int64_t>(chunk.size());
      if (auto w = file->Write(chunk); !w) {
        writeErr = w;
        return false;
      }
      return copied <= rel->Size;
    });
    if (!code) return Fail(code.error());
    if (*code != 200) return Failf("download: HTTP {}", *code);
    auto closed = file->Close();
    if (!writeErr) return Fail(writeErr.error());
    if (!closed) return Fail(closed.error());
    // Both size and hash must match, so a short file or a 101-byte overrun is reported as corrupt.
    if (copied != rel->Size || sha.HexDigest() != AsciiLower(rel->SHA256)) return Fail(std::string(kCorruptUpdate));

    std::string name = "qelm-" + rel->Version + "-" + os_ + "-" + arch_ + FileExtension(rel->URL);
    std::string path = platform::Join(cache_, name);
    if (auto mv = platform::Rename(tmp, path); !mv) return Fail(mv.error());
    cleanup.path.clear();
    {
      std::lock_guard lock(mu_);
      status_.DownloadPath = path;
    }
    return Download{path, env};
  }();
  {
    std::lock_guard lock(mu_);
    status_.Downloading = false;
  }
  emit();
  return result;
}

// Reads at most limit bytes in 64 KiB pieces and gives the hex digest with the count read,
// stopping early at end of file.
Result<std::pair<std::string, int64_t>> HashFile(const std::string& path, int64_t limit) {
  auto f = platform::File::OpenRead(path);
  if (!f) return Fail(f.error());
  SHA256 sha;
  int64_t total = 0;
  std::string buf(64 * 1024, '\0');
  while (total < limit) {
    auto n = f->Read(buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), limit - total)));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
    total += static_cast<int64_t>(*n);
  }
  return std::pair{sha.HexDigest(), total};
}

qelm::Status VerifyFile(const std::string& path, const official::Release& r) {
  // Asking for one byte past Size lets an overlong file show up as a larger count without reading
  // all of it.
  auto h = HashFile(path, r.Size + 1);
  if (!h) return Fail(h.error());
  if (h->second != r.Size || h->first != AsciiLower(r.SHA256)) return Fail("update file signature/hash mismatch");
  return {};
}

}  // namespace qelm::updates
