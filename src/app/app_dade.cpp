// The dade plugin's place in start-up: built at step 20 over the hub, the
// chat bus, the database, dade.json and its pictures folder, with the
// donation intake, a rates reader of its own over the daily feed, the open
// stream of the donation statistics and the chat plugin's speech. The
// registry stops it at shut-down with every plugin, and a gateway sign-in
// restarts it with the other plugins that hold the bus. Its overlay page and
// pictures are served under "/overlay/dade"; the approval queue and the
// panel's requests are its bound operations.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"
#include "donations/service.h"
#include "donstats/rates.h"
#include "donstats/service.h"
#include "desktop/file_dialog.h"
#include "net/endpoints.h"
#include "platform/open.h"
#include "platform/platform.h"
#include "server/server.h"
#include "services/chat/service.h"
#include "services/dade/service.h"
#include "storage/json_forms.h"

namespace qelm::app {

// The settings travel in their file form; the keys the page sends are
// never taken (they change only through SetDadeKey).
template <>
struct JSONCodec<dade::FileConfig> {
  static Result<dade::FileConfig> Decode(const json& v) {
    if (!v.is_object()) return Fail("dade.json: expected an object");
    return dade::parseConfig(v.dump());
  }
  static ordered_json Encode(const dade::FileConfig& v) { return dade::ConfigJSON(v); }
};

namespace {

// The request ids of a multiple save.
struct RequestIDs {
  std::vector<int64_t> IDs;
};
void ReadJSON(const JSONReader& r, RequestIDs& out) {
  if (!r.Expect(JSONKind::Array)) return;
  for (const JSONReader& el : r.Elements()) out.IDs.push_back(el.AsInt());
}

constexpr std::string_view kPicturePatterns = "*.png;*.jpg;*.jpeg;*.webp";

// Step 20.
Status createDade(Startup& w) {
  auto svc = dade::Service::New(core::SinkOf(w.hub), chat::PluginBusOf(w.bus), w.db, w.paths->DadeJSON,
                                w.paths->DadeDir);
  if (auto intake = w.Find<donations::Service>()) svc->SetDonations(intake);
  // Its own reader of the same daily feed as the statistics.
  svc->SetRates(dade::RatesOf(std::make_shared<donstats::Rates>(net::Endpoint("RATES"))));
  std::weak_ptr<donstats::Service> stats = w.Find<donstats::Service>();
  svc->SetStreamStart([stats]() -> Time {
    auto s = stats.lock();
    if (!s) return {};
    auto [row, open] = s->CurrentStream();
    return open ? row.StartedAt : Time{};
  });
  std::weak_ptr<chatsvc::Service> chat = w.Find<chatsvc::Service>();
  svc->SetSpeaker([chat](const std::string& user, const std::string& text) -> Status {
    auto c = chat.lock();
    if (!c) return {};
    return c->Say(user, text);
  });
  // Its page takes only the "dade:" events; the panel's never reach pages.
  w.server->AddPageKind("dade", {.events = {"dade:"}});
  // The page: that path, and its files, settings and pictures below it.
  w.server->Mount("/overlay/dade", svc->Handler());
  w.server->Mount("/overlay/dade/", svc->Handler());
  svc->SetPagesServed(true);
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kDadeStep({20}, "dade", createDade);
// It holds the chat bus while it runs, so a new gateway link restarts it.
const BusPluginRegistration kDadeHoldsTheBus({.name = "dade"});

Result<std::vector<dade::QueueItem>> GetDadeQueue(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Queue();
}

Status ApproveDade(App& app, int64_t id) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<dade::Service>()->Approve(id);
}

Status RejectDade(App& app, int64_t id) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<dade::Service>()->Reject(id);
}

Status ShowDadeAgain(App& app, int64_t id) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<dade::Service>()->ShowAgain(id);
}

Status SkipDade(App& app) {
  if (auto st = app.requireReady(); !st) return st;
  app.service<dade::Service>()->Skip();
  return {};
}

Result<std::vector<storage::DadeRequestRow>> GetDadeLog(App& app, int64_t limit) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Log(limit < 1 || limit > 1000 ? 200 : static_cast<int>(limit));
}

Result<dade::Money> GetDadeMoney(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->GetMoney();
}

// A refused request is a row with its reason, not an error.
Result<storage::DadeRequestRow> DadePanelRequest(App& app, std::string feature, std::string prompt) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->PanelRequest(feature, prompt);
}

Result<std::string> DadeSummary(App& app, int64_t minutes) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Summarize(minutes);
}

Result<std::string> DadeHelper(App& app, std::string task, std::string topic) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Helper(task, topic);
}

Result<std::vector<dade::GalleryItem>> GetDadeGallery(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Gallery();
}

Result<ordered_json> GetDadeConfig(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto v = app.service<dade::Service>()->GetConfig();
  if (!v) return Fail(v.error());
  return dade::ViewJSON(*v);
}

Status SaveDadeConfig(App& app, dade::FileConfig cfg) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<dade::Service>()->SaveConfig(std::move(cfg));
}

// An empty key deletes it.
Status SetDadeKey(App& app, std::string provider, std::string key) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<dade::Service>()->SetKey(provider, key);
}

Result<ordered_json> ListDadeModels(App& app, std::string provider, std::string kind) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto models = app.service<dade::Service>()->ListModels(provider, kind);
  if (!models) return Fail(models.error());
  ordered_json out = ordered_json::array();
  for (const auto& m : *models) out.push_back(ordered_json(dade::ModelInfoJSON(m)));
  return out;
}

// Its failures come inside the answer.
Result<ordered_json> TestDadeProvider(App& app, std::string kind) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return ordered_json(dade::TestResultJSON(app.service<dade::Service>()->TestProvider(kind)));
}

Result<std::vector<dade::GalleryStream>> GetDadeArchive(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->Archive();
}

// The pictures folder in the file manager, made first when missing.
Status OpenDadeFolder(App& app) {
  if (auto st = app.requireReady(); !st) return st;
  std::string dir = app.service<dade::Service>()->ImagesDir();
  if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  return platform::OpenFolder(dir);
}

// The chosen path, or "" when the dialog was closed.
Result<std::string> askPath(App& app, const desktop::OpenFileOptions& o) {
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  auto path = ask(o);
  if (!path) return Fail(path.error());
  if (TrimUnicodeSpace(*path).empty()) return std::string();
  return path;
}

Result<std::string> SaveDadeImage(App& app, int64_t id) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto file = app.service<dade::Service>()->ImageFile(id);
  if (!file) return Fail(file.error());
  auto path = askPath(app, {.title = "Сохранить картинку",
                            .filters = {{"Картинки", std::string(kPicturePatterns)}},
                            .mode = desktop::FileDialogMode::Save,
                            .defaultName = file->second});
  if (!path || path->empty()) return path;
  auto bytes = platform::ReadFile(file->first);
  if (!bytes) return Fail(bytes.error());
  // The streamer chose this path in a save dialog, which asked before
  // replacing; the picture takes the name only once it is whole.
  if (auto st = platform::WriteFileAtomic(*path, *bytes, 0644); !st) return Fail(st.error());
  return path;
}

Result<int64_t> SaveDadeImages(App& app, RequestIDs ids) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto dir = askPath(app, {.title = "Куда сохранить картинки", .mode = desktop::FileDialogMode::Folder});
  if (!dir) return Fail(dir.error());
  if (dir->empty()) return 0;
  auto [copied, st] = app.service<dade::Service>()->CopyImages(ids.IDs, *dir);
  if (!st) return Fail(st.error());
  return copied;
}

Result<std::string> GetDadeReferenceImage(App& app, std::string name) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->ReferenceDataURL(name);
}

// A new reference photo from a chosen picture; "" when the dialog was closed.
Result<std::string> AddDadeReferenceImage(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto path = askPath(app, {.title = "Фото для референса",
                            .filters = {{"Картинки", std::string(kPicturePatterns) + ";*.gif"}}});
  if (!path || path->empty()) return path;
  return app.service<dade::Service>()->ImportReference(*path);
}

Result<dade::RefSupport> CheckDadeReferences(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<dade::Service>()->CheckReferences();
}

const OpsRegistration kDadeOps([](Ops& ops) {
  ops.Add("GetDadeConfig", &GetDadeConfig);
  ops.Add("SaveDadeConfig", &SaveDadeConfig);
  ops.Add("SetDadeKey", &SetDadeKey);
  ops.Add("ListDadeModels", &ListDadeModels);
  ops.Add("TestDadeProvider", &TestDadeProvider);
  ops.Add("GetDadeArchive", &GetDadeArchive);
  ops.Add("OpenDadeFolder", &OpenDadeFolder);
  ops.Add("SaveDadeImage", &SaveDadeImage);
  ops.Add("SaveDadeImages", &SaveDadeImages);
  ops.Add("GetDadeReferenceImage", &GetDadeReferenceImage);
  ops.Add("AddDadeReferenceImage", &AddDadeReferenceImage);
  ops.Add("CheckDadeReferences", &CheckDadeReferences);
  ops.Add("GetDadeGallery", &GetDadeGallery);
  ops.Add("ApproveDade", &ApproveDade);
  ops.Add("DadeHelper", &DadeHelper);
  ops.Add("DadePanelRequest", &DadePanelRequest);
  ops.Add("DadeSummary", &DadeSummary);
  ops.Add("GetDadeLog", &GetDadeLog);
  ops.Add("GetDadeMoney", &GetDadeMoney);
  ops.Add("GetDadeQueue", &GetDadeQueue);
  ops.Add("RejectDade", &RejectDade);
  ops.Add("ShowDadeAgain", &ShowDadeAgain);
  ops.Add("SkipDade", &SkipDade);
});

}  // namespace

}  // namespace qelm::app
