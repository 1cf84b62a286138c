/*
 * Holds synthesised speech clips in memory under random ids. Start registers a Clip, trims the
 * table to the newest keep_ ids in order of start, and runs the synthesis on the task group. Err
 * and Serve look a clip up under mu_, then wait on that clip's own lock and condition variable
 * until its done flag is set. A clip that was trimmed away stays alive through the shared_ptr its
 * task holds.
 */
#include "tts/clips.h"

#include <openssl/rand.h>


namespace qelm::tts {

// done is set once, under mu, after either audio or err has been filled; waiters check it only
// under mu.
struct Clips::Clip {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Audio audio;
  Status err;
};

Clips::Clips(int keep) : keep_(keep) {}

Clips::~Clips() { Close(); }

std::string Clips::Start(std::chrono::milliseconds limit, SynthFn synth) {
  unsigned char raw[16];
  // Without random bytes no id is made and nothing is registered.
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  // Each byte becomes two lowercase hex digits, so 16 bytes give a 32-character id.
  for (unsigned char b : raw) id += {kDigits[b >> 4], kDigits[b & 15]};

  auto clip = std::make_shared<Clip>();
  {
    std::lock_guard l(mu_);
    clips_[id] = clip;
    order_.push_back(id);
    // With keep_ 40, the 41st Start drops the oldest id; a lookup of that id then finds nothing.
    while (static_cast<int>(order_.size()) > keep_) {
      clips_.erase(order_.front());
      order_.pop_front();
    }
  }
  // The task holds the clip, so a clip dropped from the table meanwhile is
  // still a live object to write into.
  bool started = tasks_.Spawn([clip, limit, synth = std::move(synth)](const Context& group) {
    Context ctx = group.WithTimeout(limit);
    auto r = synth(ctx);
    {
      std::lock_guard cl(clip->mu);
      if (r) clip->audio = std::move(*r);
      else clip->err = Fail(r.error());
      clip->done = true;
    }
    clip->cv.notify_all();
  });
  // When the group refuses the task (after Close), the clip stays registered but already finished
  // with an error, so waiters return at once.
  if (!started) {
    std::lock_guard cl(clip->mu);
    clip->err = Fail("озвучка остановлена");
    clip->done = true;
  }
  return id;
}

std::shared_ptr<Clips::Clip> Clips::find(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = clips_.find(id);
  return it == clips_.end() ? nullptr : it->second;
}

Status Clips::Err(const Context& ctx, const std::string& id) {
  auto clip = find(id);
  if (!clip) return Fail("озвучка не найдена");
  std::unique_lock l(clip->mu);
  while (!clip->done) {
    if (ctx.Done()) return ctx.Err();
    // The one-hour wait only bounds each sleep; the loop re-checks the context, so cancelling ctx
    // ends the wait early.
    ctx.WaitFor(clip->cv, l, std::chrono::hours(1), [&] { return clip->done; });
  }
  return clip->err;
}

void Clips::Serve(server::ResponseWriter& w, const server::Request& r, const std::string& id) {
  auto clip = find(id);
  if (!clip) {
    server::WriteError(w, 404, server::kNotFound);
    return;
  }
  std::unique_lock l(clip->mu);
  while (!clip->done) {
    // When the request's context ends first, nothing is written.
    if (r.ctx.Done()) return;
    r.ctx.WaitFor(clip->cv, l, std::chrono::hours(1), [&] { return clip->done; });
  }
  // err being false means the synthesis failed; a successful but empty clip is refused the same
  // way.
  if (!clip->err || clip->audio.bytes.empty()) {
    server::WriteError(w, 404, "нет озвучки");
    return;
  }
  w.Header().Set("Content-Type", clip->audio.mime);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(clip->audio.bytes);
}

void Clips::Close() { tasks_.Stop(); }

void Clips::Reopen() { tasks_.Reopen(); }

}  // namespace qelm::tts
