// The operations of App for user fonts on overlays and for media checks.
#include "app/app.h"
#include "app/ops.h"

namespace qelm::app {

namespace {
const OpsRegistration kFontOps([](Ops& ops) {
  ops.Add("ListFonts", &App::ListFonts);
  ops.Add("ImportFont", &App::ImportFont);
  ops.Add("DeleteFont", &App::DeleteFont);
  ops.Add("CheckMedia", &App::CheckMedia);
});
}  // namespace

// The store is mounted before the scan starts, so the style sheet answers
// at once while the system folders are walked.
std::shared_ptr<fonts::Store> App::createFontStore(server::Server& srv, const config::Paths& paths) {
  auto store = fonts::Store::New(paths.FontsDir, fonts::systemDirs);
  srv.Mount(std::string(fonts::kRoute), store->Handler());
  store->Prefetch();
  return store;
}

Result<std::shared_ptr<fonts::Store>> App::fontStore() const {
  if (auto st = requireReady(); !st) return Fail(st.error());
  std::shared_lock lock(mu_);
  return fonts_;
}

void App::fontsChanged() {
  std::shared_ptr<core::Hub> hub;
  {
    std::shared_lock lock(mu_);
    hub = hub_;
  }
  if (hub) hub->Broadcast("overlay:fonts", json{{"changed", true}});
}

Result<fonts::List> App::ListFonts() {
  auto store = fontStore();
  if (!store) return Fail(store.error());
  return (*store)->Fonts();
}

Result<fonts::Uploaded> App::ImportFont() {
  auto store = fontStore();
  if (!store) return Fail(store.error());
  desktop::OpenFileFn open;
  {
    std::shared_lock lock(mu_);
    open = ctx_.openFile;
  }
  if (!open) return Fail("file dialogs are not available");
  auto path = open({.title = "Выберите файл шрифта",
                    .filters = {{"Шрифт (ttf, otf, woff, woff2)", "*.ttf;*.otf;*.woff;*.woff2"}}});
  if (!path) return Fail(path.error());
  if (detail::IsBlank(*path)) return fonts::Uploaded{};
  auto up = (*store)->Import(*path);
  if (!up) return up;
  fontsChanged();
  return up;
}

Status App::DeleteFont(const std::string& file) {
  auto store = fontStore();
  if (!store) return Fail(store.error());
  if (auto st = (*store)->Delete(file); !st) return st;
  fontsChanged();
  return {};
}

mediacheck::Result App::CheckMedia(const std::string& ref, const std::string& kind) {
  Context ctx;
  {
    std::shared_lock lock(mu_);
    ctx = background_;
  }
  return mediacheck::Checker(httpBaseURL()).Check(ctx, ref, kind);
}

}  // namespace qelm::app
