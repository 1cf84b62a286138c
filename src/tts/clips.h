#pragma once
// The in-memory store of synthesised clips that a speech overlay page
// fetches by id. Each clip is synthesised on a task of its own; the store
// keeps the newest `keep` clips.
//
// Threads: mu_ guards the clip table and the order; it is
// taken only to register, drop and look up. Waiting for a clip happens on
// the clip's own lock. A dropped clip stays alive for its task (shared
// ownership), and Close (also run by the destructor) cancels every running
// synthesis and joins its task, so no synthesis outlives the store or the
// engines it calls.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "server/http.h"
#include "tts/speaker.h"

namespace qelm::tts {

class Clips {
 public:
  using SynthFn = std::function<Result<Audio>(const Context& ctx)>;

  explicit Clips(int keep = 40);
  ~Clips();
  Clips(const Clips&) = delete;
  Clips& operator=(const Clips&) = delete;

  // Registers a clip and starts its synthesis under a context that ends
  // after limit; returns its id at once (32 hex digits; "" when the random
  // source fails, and nothing is started).
  std::string Start(std::chrono::milliseconds limit, SynthFn synth);
  // Waits for the clip; its error, the context's, or "озвучка не найдена".
  Status Err(const Context& ctx, const std::string& id);
  // Answers with the clip once it is finished: 404 "404 page not found" for
  // an unknown id, 404 "нет озвучки" for a failed or empty clip.
  void Serve(server::ResponseWriter& w, const server::Request& r, const std::string& id);
  // Cancels the running syntheses and waits for their tasks.
  void Close();
  // After Close: starts syntheses again.
  void Reopen();

 private:
  struct Clip;
  std::shared_ptr<Clip> find(const std::string& id);

  const int keep_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Clip>> clips_;
  std::deque<std::string> order_;
  core::TaskGroup tasks_;  // the syntheses; Close stops and joins them
};

}  // namespace qelm::tts
