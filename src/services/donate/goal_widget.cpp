// The goal widget watcher: while the goal follows a widget, one task keeps
// a provider session open for the configured address, reconnects with a
// growing delay when it fails, and turns what the session reports into the
// widget state that feeds the goal state and the goal pages.
#include <boost/url/parse.hpp>

#include "applog/log.h"
#include "core/backoff.h"
#include "services/donate/service.h"

namespace qelm::donate {

using namespace std::chrono_literals;

void Service::applyGoalSource(const GoalSettings& goal) {
  if (goal.Source == "widget" && !goal.WidgetURL.empty()) {
    {
      std::lock_guard lock(mu_);
      if (widgetCtx_ && widgetURL_ == goal.WidgetURL) return;
    }
    stopWidget();
    Context ctx = widgetTasks_.Ctx().WithCancel();
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      widgetCtx_ = ctx;
      widgetURL_ = goal.WidgetURL;
      gen = ++widgetGen_;
      widget_ = {};
      widget_.provider = goalcore::ProviderIDFromWidgetURL(goal.WidgetURL, sites_);
    }
    std::string url = goal.WidgetURL;
    widgetTasks_.Spawn([this, ctx, gen, url](const Context&) { runWidget(ctx, gen, url); });
  } else {
    stopWidget();
  }
  publishGoal();
}

void Service::stopWidget() {
  std::optional<Context> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(widgetCtx_);
    widgetCtx_.reset();
    widgetURL_.clear();
    ++widgetGen_;
    widget_ = {};
  }
  if (cancel) cancel->Cancel();
}

void Service::runWidget(const Context& ctx, uint64_t gen, const std::string& url) {
  // 2, 4, 8, 16, 32 and then 64 s; never set back, also after a watch that
  // ran well.
  core::Backoff backoff({.Start = 2s, .Limit = 60s, .Grow = core::BackoffPolicy::Growth::kDoubleWhileBelow});
  while (!ctx.Done()) {
    auto st = watchWidget(ctx, gen, url);
    if (ctx.Done()) return;
    std::string err = st ? std::string() : widgetError(st.error(), url);
    if (!err.empty()) applog::Warn("donations: goal widget", {{"error", err}});
    setWidget(ctx, gen, [&](WidgetState& w) {
      w.connected = false;
      if (!st) w.err = err;
    });
    if (!goalcore::WaitBackoff(opts_.widgetBackoffWait, ctx, backoff.Next())) return;
  }
}

qelm::Status Service::watchWidget(const Context& ctx, uint64_t gen, const std::string& url) {
  auto id = goalcore::DetectFromWidgetURL(url, *providers_, sites_);
  if (!id) return Fail(id.error());
  // The session's tasks end with the watch: its own context is cancelled
  // and the session closed on every way out.
  Context sessionCtx = ctx.WithCancel();
  auto session = providers_->Connect(sessionCtx, *id, goalcore::EncodeConfig({url}));
  if (!session) return Fail(session.error());
  struct Closer {
    Context ctx;
    goalcore::ProviderSession& s;
    ~Closer() {
      ctx.Cancel();
      (void)s.Close();
    }
  } closer{sessionCtx, **session};
  auto stream = (*session)->Watch(sessionCtx);
  if (!stream) return Fail(stream.error());

  auto nextPoll = std::chrono::steady_clock::now() + opts_.widgetPoll;
  std::string logged;  // the session's last error in the log, so a lasting one is logged once
  while (true) {
    goalcore::ProgressSnapshot snap;
    switch ((*stream)->Next(ctx, nextPoll, snap)) {
      case goalcore::SnapshotStream::Got::Snapshot:
        setWidget(ctx, gen, [&](WidgetState& w) {
          w.connected = true;
          w.err.clear();
          w.progress = snap;
          w.has = true;
        });
        break;
      case goalcore::SnapshotStream::Got::Closed:
        return Fail("провайдер закрыл соединение");
      case goalcore::SnapshotStream::Got::Nothing: {
        if (ctx.Done()) return {};
        if (std::chrono::steady_clock::now() < nextPoll) break;
        nextPoll = std::chrono::steady_clock::now() + opts_.widgetPoll;
        goalcore::ConnectionStatus st = (*session)->Status();
        std::string err = st.Connected ? std::string() : widgetError(Error(st.LastError), url);
        if (err != logged && !err.empty()) applog::Warn("donations: goal widget", {{"error", err}});
        logged = err;
        setWidget(ctx, gen, [&](WidgetState& w) {
          w.connected = st.Connected;
          w.err = err;
        });
        break;
      }
    }
  }
}

void Service::setWidget(const Context& ctx, uint64_t gen, const std::function<void(WidgetState&)>& change) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    WidgetState before = widget_;
    change(widget_);
    changed = !(before == widget_);
  }
  if (changed) publishGoal();
}

std::string Service::widgetError(const Error& err, const std::string& url) const {
  const std::string& text = err.Message();
  if (text.find("widgetUrl is required") != std::string::npos) return "Вставьте ссылку виджета цели.";
  if (text.find("unsupported widget URL") != std::string::npos)
    return "Нужна ссылка виджета цели DonationAlerts или DonateX.";
  // The widget address's query values are the streamer's tokens; answers
  // quoted in an error may echo them.
  std::vector<std::string> secrets;
  if (auto u = boost::urls::parse_uri_reference(url)) {
    for (auto p : u->params())
      if (p.has_value && p.value.size() >= 4) secrets.push_back(p.value);
  }
  std::string out = goalcore::Redact(text);
  for (const auto& s : secrets) out = goalcore::Redact(std::move(out), {s});
  return out;
}

}  // namespace qelm::donate
