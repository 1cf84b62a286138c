/*
 * Runs update checks and installs for the application through a shared Client that StartUpdates
 * creates under clientMu_; until then, status and checks report kStillStarting. Outside
 * development mode a background thread checks on a fixed schedule until Stop joins it.
 * InstallUpdate, serialised by updateOp_, asks the user, downloads, has Prepare start the updater
 * job and quits the application; failures after the download carry the downloaded path. Helpers
 * keep the relogin marker file and load a development signing key.
 */
#include "updates/service.h"

#include <algorithm>
#include <filesystem>

#include "applog/log.h"
#include "core/task_group.h"
#include "core/text.h"
#include "official/release.h"
#include "platform/platform.h"
#include "platform/sysinfo.h"

namespace qelm::updates {

namespace {

std::unexpected<Error> FailWithDownload(const Error& err, const std::string& path) {
  // Keeps the message and adds err as the cause and the download path as an InstallFailure detail,
  // so callers can still find the downloaded file.
  Error e = Error::WithCause(err.Message(), err);
  e.WithDetail(InstallFailure{path});
  return std::unexpected<Error>(std::move(e));
}

}  // namespace

Service::Service(ServiceOptions opt, ServiceHooks hooks) : opt_(std::move(opt)), hooks_(std::move(hooks)) {
  if (opt_.os.empty()) opt_.os = platform::OSName();
  if (opt_.arch.empty()) opt_.arch = platform::ArchName();
}

Service::~Service() { Stop(); }

// The joinable check makes a second call, or a call before StartUpdates, do nothing; the
// destructor relies on this.
void Service::Stop() {
  if (daily_.joinable()) {
    daily_.request_stop();
    daily_.join();
  }
}

std::shared_ptr<Client> Service::client() const {
  std::lock_guard lock(clientMu_);
  return client_;
}

void Service::StartUpdates(const Context& ctx) {
  // The callback captures a copy of the hook, not this.
  auto broadcast = hooks_.broadcast;
  auto c = std::make_shared<Client>(ClientOptions{
      .currentVersion = opt_.version,
      .os = opt_.os,
      .arch = opt_.arch,
      .cache = opt_.updatesDir,
      .changed = [broadcast](const UpdateStatus& s) {
        if (broadcast) broadcast(s);
      },
      .originForTests = opt_.originForTests,
  });
  {
    std::lock_guard lock(clientMu_);
    client_ = c;
  }
  // Development mode keeps a client for manual checks but starts no background thread.
  if (opt_.development) return;
  // The thread reads opt_ through this, so Stop must join it before the Service ends.
  daily_ = core::StartThread([this, c, ctx](std::stop_token stop) {
    Context bg = ctx.WithStopToken(stop);
    auto next = std::chrono::steady_clock::now();
    while (!bg.Done()) {
      // Each check has its own limit; its outcome lands in the status.
      (void)c->Check(bg.WithTimeout(opt_.checkLimit));
      // The schedule advances from the previous planned time, not from when a check ended: with
      // checkEvery of 24h, a check that took a minute still leaves the next one 24h after the
      // previous planned start. A check longer than checkEvery makes wait non-positive, so the
      // next check runs at once.
      next += opt_.checkEvery;
      auto wait = next - std::chrono::steady_clock::now();
      // SleepFor returns false once stop is requested, which ends the loop.
      if (wait > std::chrono::steady_clock::duration::zero() && !bg.SleepFor(wait)) break;
    }
  });
}

UpdateStatus Service::GetUpdateStatus() const {
  auto c = client();
  // A null client means StartUpdates has not run yet.
  if (!c) {
    UpdateStatus s;
    s.Error = kStillStarting;
    return s;
  }
  return c->Current();
}

std::pair<UpdateStatus, qelm::Status> Service::CheckForUpdates() {
  if (hooks_.requireReady) {
    if (auto st = hooks_.requireReady(); !st) return {UpdateStatus{}, st};
  }
  auto c = client();
  if (!c) return {GetUpdateStatus(), Fail(std::string(kStillStarting))};
  Context parent = hooks_.windowContext ? hooks_.windowContext() : Context::Background();
  return c->Check(parent.WithTimeout(opt_.checkLimit));
}

std::string Service::ConfirmationText() const {
  std::string msg = "QELM будет закрыт и перезапущен для установки обновления.";
  if (hooks_.anyServiceRunning && hooks_.anyServiceRunning())
    msg += " Работающие оверлеи и обработка событий будут прерваны.";
  if (hooks_.unsavedChanges && hooks_.unsavedChanges())
    msg += " Есть несохранённые изменения. Сначала дождитесь сохранения либо подтвердите их потерю.";
  msg += " Установить обновление сейчас?";
  return msg;
}

Result<std::string> Service::InstallUpdate() {
  if (hooks_.requireReady) {
    if (auto st = hooks_.requireReady(); !st) return Fail(st.error());
  }
  std::lock_guard op(updateOp_);
  auto c = client();
  if (!c) return Fail(std::string(kStillStarting));
  auto status = c->Current();
  if (!status.Available) return Fail(std::string(kNoNewVersion));
  // Only supported installs ask; any answer other than "Yes" returns an empty path with no error,
  // which means the user declined.
  if (status.Supported) {
    if (!hooks_.askQuestion) return Fail("update dialog is not available");
    auto answer = hooks_.askQuestion("Обновление QELM", ConfirmationText(), {"Yes", "No"}, "No", "No");
    if (!answer) return Fail(answer.error());
    if (*answer != "Yes") return std::string();
  }
  Context parent = hooks_.windowContext ? hooks_.windowContext() : Context::Background();
  auto dl = c->DownloadRelease(parent.WithTimeout(opt_.downloadLimit));
  if (!dl) return Fail(dl.error());
  // Unsupported platforms only download and hand back the file.
  if (!status.Supported) return dl->path;

  std::string exe = opt_.executable;
  if (exe.empty()) {
    auto running = platform::ExecutablePath();
    if (!running) return FailWithDownload(running.error(), dl->path);
    exe = *running;
  }
  // Prepare rejects relative paths, so the executable is made absolute and normalised first.
  exe = std::filesystem::absolute(exe).lexically_normal().string();
  auto job = Prepare(exe, dl->path, opt_.updatesDir, dl->envelope.Payload, dl->envelope.Signature, opt_.prepare);
  if (!job) {
    applog::Error("update preparation failed", {{"err", job.error()}, {"download", dl->path}});
    return FailWithDownload(job.error(), dl->path);
  }
  auto rel = official::ParseRelease(dl->envelope.Payload);
  // The relogin marker is written only after Prepare succeeded; a payload that does not parse
  // skips it.
  if (rel && rel->RequiresRelogin) MarkRelogin(opt_.updatesDir, rel->Version);
  applog::Info("update prepared, quitting for the updater", {{"download", dl->path}});
  // Quitting comes last, because the updater waits for this process to end before swapping.
  if (hooks_.confirmUpdate) hooks_.confirmUpdate();
  if (hooks_.quit) hooks_.quit();
  return dl->path;
}

void MarkRelogin(const std::string& updatesDir, const std::string& version) {
  if (!platform::MkdirAll(updatesDir, 0700)) return;
  (void)platform::WriteFile(platform::Join(updatesDir, std::string(kReloginFile)), version, 0600);
}

bool ReloginPending(const std::string& updatesDir, const std::string& runningVersion) {
  auto text = platform::ReadFile(platform::Join(updatesDir, std::string(kReloginFile)));
  if (!text) return false;
  // Pending unless the recorded version is newer than the running one, so the marker counts only
  // once the recorded version is running.
  return !official::Newer(TrimSpace(*text), runningVersion);
}

void ClearRelogin(const std::string& updatesDir) {
  (void)platform::Remove(platform::Join(updatesDir, std::string(kReloginFile)));
}

std::string ReadPublicKey(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return "";
  std::string key(TrimSpace(*text));
  // Gives "" unless official::PublicKey accepts the trimmed text.
  return official::PublicKey(key) ? key : "";
}

void LoadDevelopmentKeys(bool development) {
  // Only development builds without a built-in key load one; a missing data folder or an
  // unreadable key leaves nothing set.
  if (!development || official::BuildHasReleaseKey()) return;
  std::string base = platform::UserLocalDataDir();
  if (base.empty()) return;
  std::string key = ReadPublicKey(platform::Join(base, "QELM", "release-signing", "public.key"));
  if (!key.empty()) official::SetDevelopmentReleaseKey(key);
}

}  // namespace qelm::updates
