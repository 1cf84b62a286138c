#pragma once
// What the fuzz targets share: splitting one input into several messages,
// a check that aborts (so the fuzzer keeps the input), and a loopback HTTP
// peer that answers with scripted responses, for readers that only take
// their input from an HTTP answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::fuzz {

// One input as the messages of a conversation: the parts between lines
// that read "----" exactly. Inputs without such a line are one message.
inline constexpr std::string_view kRecordSeparator = "\n----\n";
std::vector<std::string_view> Records(std::string_view data);

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with a message when cond is false: a reader broke a promise of its
// own (a range past the end of the file, a value that does not read back).
void Check(bool cond, std::string_view what);

// How long a target waits for the program before it calls the wait a
// finding. While fuzzing: the given time. In the corpus replay a busy
// machine must never fail a run, so the wait is as long as the replay
// test's own time-out allows; a real hang still ends the test there, after
// the driver has named the input.
inline std::chrono::seconds Patience(std::chrono::seconds whileFuzzing) {
#ifdef QELM_FUZZ_REPLAY
  (void)whileFuzzing;
  return std::chrono::seconds(100);
#else
  return whileFuzzing;
#endif
}

// An HTTP/1.1 peer on 127.0.0.1 that gives each request the next queued
// answer (404 with an empty body once they run out). One per process; it
// keeps its thread until the process ends.
class ScriptedHTTP {
 public:
  static ScriptedHTTP& Get();

  // "http://127.0.0.1:<port>".
  const std::string& Base() const { return base_; }
  // Replaces the queue with one answer per record. A record that begins
  // with three digits and a line feed gives the status, then header lines
  // up to an empty line, then the body; any other record is a 200 body.
  void Script(const std::vector<std::string_view>& records);
  // The request lines ("GET /path?query") served since the last Script.
  std::vector<std::string> Served();

 private:
  ScriptedHTTP();
  void serve(int fd);

  struct State;
  State* state_;
  std::string base_;
};

}  // namespace qelm::fuzz
