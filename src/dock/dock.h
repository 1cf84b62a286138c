#pragma once
// Dock panels: small control pages that OBS shows as custom browser docks,
// served under "/dock" and guarded by the dock key. This header holds the
// fixed panel table, the panel list the front end shows, the posted action,
// the HTTP handler, and the state and action logic over the plugins of
// services.h.
//
// The handler keeps no state: it asks for the key and the backend's answers
// on every request, so a new key or a plugin that starts or stops shows at
// the next poll. Requests arrive on the server's threads; the backend and
// the key function must be safe to call from any thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "dock/services.h"
#include "server/http.h"

namespace qelm::dock {

struct PanelInfo {
  std::string_view id;  // empty: the combined panel
  std::string_view title;
  std::string_view hint;
};

inline constexpr std::array<PanelInfo, 4> kPanels = {{
    {"", "QELM — Пульт", "Всё сразу: Duva, Dedidaza, счётчики и таймеры"},
    {"dade", "QELM — Duva", "Одобрить или отклонить картинки и ответы"},
    {"zareriva", "QELM — Dedidaza", "Пауза, пропуск и повтор показов"},
    {"counters", "QELM — Счётчики", "Плюс, минус, сброс, старт и пауза таймеров"},
}};

// base + "/dock" [+ "/" + id] + "?key=" + key.
std::string PanelURL(std::string_view baseURL, std::string_view id, std::string_view key);

struct DockPanel {
  std::string ID, Title, Hint, URL;
  bool InOBS = false;
};
struct DockPanels {
  std::vector<DockPanel> Panels;
  bool OBSFound = false;
  bool OBSRunning = false;
};
void to_json(ordered_json& j, const DockPanel& p);
void to_json(ordered_json& j, const DockPanels& p);
void to_json(json& j, const DockPanel& p);
void to_json(json& j, const DockPanels& p);

struct Action {
  std::string Plugin;
  std::string Op;
  std::string ID;
  int64_t Delta = 0;
  bool Paused = false;
};

// The first JSON value of at most the first 4096 bytes of body, as an
// Action (other keys ignored); an error when the value does not end within
// those bytes or is no such object.
Result<Action> ReadAction(std::string_view body);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status DockAction(const Action& a) = 0;
  virtual Result<std::string> DockDadeImage(int64_t id) = 0;
  virtual Result<ordered_json> DockState() = 0;
};

inline constexpr std::string_view kStaleLink = "Ссылка панели устарела: добавьте панель из QELM заново";
inline constexpr std::string_view kUnknownAction = "неизвестное действие";
inline constexpr std::string_view kDadeMissing = "Duva недоступна";
inline constexpr std::string_view kQuotesMissing = "Dedidaza недоступна";

// The handler for "/dock" and "/dock/". key returns the stored dock key
// (read anew on every request).
server::Handler NewHandler(std::function<std::string()> key, std::shared_ptr<Backend> backend);

// Whether an Origin header names this computer (no header counts as local).
bool LocalOrigin(std::string_view origin);

// The state document the panels poll, at `now`.
Result<ordered_json> BuildState(const Services& s, std::chrono::system_clock::time_point now);
// Runs one action against the services; "неизвестное действие" for every
// combination the panels do not send.
Status Dispatch(const Services& s, const Action& a);
Result<std::string> DadeImage(const Services& s, int64_t id);

}  // namespace qelm::dock
