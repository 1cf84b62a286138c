#include "tts/clips.h"

#include <openssl/rand.h>

#include <atomic>

namespace qelm::tts {

struct Clips::Clip {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Audio audio;
  Status err;
};

struct Clips::Task {
  std::atomic<bool> finished{false};
  std::thread thread;
};

Clips::Clips(int keep) : keep_(keep), ctx_(Context().WithCancel()) {}

Clips::~Clips() { Close(); }

void Clips::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Clips::Start(std::chrono::milliseconds limit, SynthFn synth) {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) id += {kDigits[b >> 4], kDigits[b & 15]};

  auto clip = std::make_shared<Clip>();
  auto task = std::make_shared<Task>();
  std::lock_guard l(mu_);
  if (closed_) {
    clip->done = true;
    clip->err = Fail("озвучка остановлена");
  }
  clips_[id] = clip;
  order_.push_back(id);
  while (static_cast<int>(order_.size()) > keep_) {
    clips_.erase(order_.front());
    order_.pop_front();
  }
  if (closed_) return id;
  reapLocked();
  Context ctx = ctx_.WithTimeout(limit);
  task->thread = std::thread([clip, task, ctx, synth = std::move(synth)] {
    auto r = synth(ctx);
    {
      std::lock_guard cl(clip->mu);
      if (r) clip->audio = std::move(*r);
      else clip->err = Fail(r.error());
      clip->done = true;
    }
    clip->cv.notify_all();
    ctx.Cancel();
    task->finished = true;
  });
  tasks_.push_back(task);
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
    if (r.ctx.Done()) return;
    r.ctx.WaitFor(clip->cv, l, std::chrono::hours(1), [&] { return clip->done; });
  }
  if (!clip->err || clip->audio.bytes.empty()) {
    server::WriteError(w, 404, "нет озвучки");
    return;
  }
  w.Header().Set("Content-Type", clip->audio.mime);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(clip->audio.bytes);
}

void Clips::Close() {
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  ctx_.Cancel();
  for (auto& t : tasks) {
    if (t->thread.joinable()) t->thread.join();
  }
}

}  // namespace qelm::tts
