// Installs one large tar.gz from a loopback host through Fetcher::Into
// (download with SHA-256 in the same pass, then extraction) and does the same
// with `curl -o` and `tar -xzf`; prints both, and ours as ratios to theirs.
// Each side runs in a child process of its own, so its peak memory is its
// own (wait4's ru_maxrss).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <openssl/evp.h>

#include "platform/process.h"
#include "speechrt/download.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Outcome of one measured side: wall-clock time from before the fork until the child is reaped,
// the peak memory wait4 reports for that child, and whether it exited cleanly.
struct Run {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = false;
};

// Runs fn in a child; its time and peak memory.
template <class Fn>
Run InChild(Fn fn) {
  // The clock starts before fork, so both sides pay the cost of forking.
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  // _exit skips the parent's inherited stdio buffers and atexit handlers, so text the parent had
  // buffered is not printed a second time by the child.
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int st = 0;
  struct rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  // A child killed by a signal counts as failed, as does any nonzero exit.
  return {std::chrono::duration<double>(Clock::now() - t0).count(), ru.ru_maxrss, WIFEXITED(st) && WEXITSTATUS(st) == 0};
}

// std::system runs the command through a shell inside the forked child, so the measured time
// includes that shell.
Run Program(const std::string& cmd) {
  return InChild([&] { return std::system(cmd.c_str()) == 0; });
}

// Computes the digest that Into is asked to verify, reading the file in 1 MiB chunks. The result
// is lowercase hex of the digest bytes, 64 characters for SHA-256.
std::string Sha256File(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Each byte becomes two hex digits, e.g. 10 becomes "0a".
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Defaults to 700. atol gives 0 for text that is not a number.
  long mb = argc > 1 ? std::atol(argv[1]) : 700;
  const char* base = std::getenv("BENCH_DIR");
  // The process id in the folder name keeps concurrent runs apart.
  fs::path dir = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) /
                 ("qelm-bench-speechrt-" + std::to_string(::getpid()));
  fs::create_directories(dir / "serve");
  std::string src = QELM_SOURCE_DIR;

  // Incompressible content, as speech models are; gzip -1 keeps the setup short.
  std::printf("making a %ld MB archive...\n", mb);
  std::string make = fmt::format(
      "cd {0} && mkdir -p model && head -c {1}M /dev/urandom > model/model.onnx && "
      "tar -cf - model | gzip -1 > serve/model.tar.gz && rm -rf model",
      dir.string(), mb);
  if (std::system(make.c_str()) != 0) return 1;
  std::string archive = (dir / "serve/model.tar.gz").string();
  // Compressed size. It is passed to Into as the expected length and is also the basis of both
  // MiB/s figures.
  double bytes = static_cast<double>(fs::file_size(archive));
  std::string digest = Sha256File(archive);

  int port = 0;
  // The host serves the folder given to it and reports its port as "listening <port>" on its first
  // line of output.
  qelm::platform::Command host{"/usr/bin/python3", {"-u", src + "/testing/peers/archive_host.py", (dir / "serve").string()}};
  auto peer = qelm::platform::PipedChild::Start(host);
  if (!peer) return 1;
  char line[128] = {0};
  auto n = peer->ReadStdout(line, sizeof line - 1);
  // If there is no output or the line has another shape, the bench gives up before measuring
  // anything.
  if (!n || std::sscanf(line, "listening %d", &port) != 1) return 1;
  std::string url = fmt::format("http://127.0.0.1:{}/model.tar.gz", port);

  fs::create_directories(dir / "theirs");
  Run curl = Program(fmt::format("curl -s -o {}/theirs/model.tar.gz {}", dir.string(), url));
  Run tar = Program(fmt::format("tar -xzf {0}/theirs/model.tar.gz -C {0}/theirs", dir.string()));
  // The two tools run one after the other, so their times add up, and the larger peak stands for
  // the pair.
  Run theirs{curl.seconds + tar.seconds, std::max(curl.peakKiB, tar.peakKiB), curl.ok && tar.ok};
  fs::remove_all(dir / "theirs");

  Run ours = InChild([&] {
    qelm::speechrt::Fetcher f;
    // Raises the size cap to 2^40 bytes so a large archive is not refused.
    f.Max = 1LL << 40;
    // Downloads into ours and extracts every entry into ours/model.
    auto st = f.Into(qelm::Context(), {url, digest, static_cast<int64_t>(bytes)}, (dir / "ours").string(),
                     (dir / "ours/model").string(), qelm::speechrt::ExtractAll);
    if (!st) std::fprintf(stderr, "into: %s\n", st.error().Message().c_str());
    return static_cast<bool>(st);
  });
  // The archive's top folder is model, so the file ends up at model/model.onnx inside the
  // extraction folder. head wrote mb MiB, e.g. 700 gives 734003200 bytes.
  bool same = fs::file_size(dir / "ours/model/model/model.onnx") == static_cast<uintmax_t>(mb) * 1024 * 1024;

  double mbs = bytes / 1048576.0;
  std::printf("archive: %.0f MiB over loopback\n", mbs);
  std::printf("curl -o + tar -x: %.2f s (%.0f MiB/s), peak %ld KiB%s\n", theirs.seconds, mbs / theirs.seconds,
              theirs.peakKiB, theirs.ok ? "" : " FAILED");
  std::printf("Fetcher::Into (with SHA-256): %.2f s (%.0f MiB/s), peak %ld KiB%s\n", ours.seconds,
              mbs / ours.seconds, ours.peakKiB, ours.ok && same ? "" : " FAILED");
  // Throughput ratio is theirs.seconds / ours.seconds, so 10 s against 8 s prints 1.25, and a
  // value above 1 means ours is faster. Memory is ours over theirs, so below 1 means ours used
  // less.
  std::printf("ratios, ours / theirs: throughput %.2f, peak memory %.2f\n", theirs.seconds / ours.seconds,
              static_cast<double>(ours.peakKiB) / static_cast<double>(theirs.peakKiB));
  (void)peer->Kill();
  (void)peer->Wait();
  fs::remove_all(dir);
  // Fails if either side failed or the extracted size is wrong.
  return ours.ok && theirs.ok && same ? 0 : 1;
}
