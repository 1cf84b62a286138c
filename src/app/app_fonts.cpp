// User fonts for overlays (the font store, step 24, and its operations) and
// the media check.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"
#include "core/hub.h"
#include "desktop/file_dialog.h"
#include "fonts/fonts.h"
#include "mediacheck/mediacheck.h"
#include "server/server.h"

namespace qelm::app {

namespace {

// The store is mounted before the scan starts, so the style sheet answers
// at once while the system folders are walked.
Status createFontStore(Startup& w) {
  auto store = fonts::Store::New(w.paths->FontsDir, fonts::systemDirs);
  w.server->Mount(std::string(fonts::kRoute), store->Handler());
  store->Prefetch();
  w.Put(store);
  return {};
}
const StartupRegistration kFontStep({24}, "fonts", createFontStore);

Result<std::shared_ptr<fonts::Store>> fontStore(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<fonts::Store>();
}

// "overlay:fonts" to the front end and every overlay page.
void fontsChanged(App& app) {
  if (auto hub = app.hub()) hub->Broadcast("overlay:fonts", json{{"changed", true}});
}

Result<fonts::List> ListFonts(App& app) {
  auto store = fontStore(app);
  if (!store) return Fail(store.error());
  return (*store)->Fonts();
}

// Asks for a font file; an empty result when the user cancels.
Result<fonts::Uploaded> ImportFont(App& app) {
  auto store = fontStore(app);
  if (!store) return Fail(store.error());
  desktop::OpenFileFn open = app.window().openFile;
  if (!open) return Fail("file dialogs are not available");
  auto path = open({.title = "Выберите файл шрифта",
                    .filters = {{"Шрифт (ttf, otf, woff, woff2)", "*.ttf;*.otf;*.woff;*.woff2"}}});
  if (!path) return Fail(path.error());
  if (detail::IsBlank(*path)) return fonts::Uploaded{};
  auto up = (*store)->Import(*path);
  if (!up) return up;
  fontsChanged(app);
  return up;
}

Status DeleteFont(App& app, const std::string& file) {
  auto store = fontStore(app);
  if (!store) return Fail(store.error());
  if (auto st = (*store)->Delete(file); !st) return st;
  fontsChanged(app);
  return {};
}

// Answers at once, before start-up too.
mediacheck::Result CheckMedia(App& app, const std::string& ref, const std::string& kind) {
  return mediacheck::Checker(app.httpBaseURL()).Check(app.background(), ref, kind);
}

const OpsRegistration kFontOps([](Ops& ops) {
  ops.Add("ListFonts", &ListFonts);
  ops.Add("ImportFont", &ImportFont);
  ops.Add("DeleteFont", &DeleteFont);
  ops.Add("CheckMedia", &CheckMedia);
});

}  // namespace

}  // namespace qelm::app
