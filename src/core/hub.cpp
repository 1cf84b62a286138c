#include "core/hub.h"
#include "core/json.h"

#include <mutex>

namespace qelm::core {

void Hub::SetContext(std::shared_ptr<UIEmitter> ui) {
  std::unique_lock lk(mu_);
  ui_ = std::move(ui);
}

void Hub::SetBroadcaster(std::shared_ptr<Broadcaster> b) {
  std::unique_lock lk(mu_);
  broadcaster_ = std::move(b);
}

void Hub::Broadcast(std::string_view event, const json& payload) const {
  std::shared_ptr<UIEmitter> ui;
  std::shared_ptr<Broadcaster> b;
  {
    std::shared_lock lk(mu_);
    ui = ui_;
    b = broadcaster_;
  }
  // A broadcast never fails its caller, whatever an audience does.
  if (ui) {
    try {
      ui->Emit(event, payload);
    } catch (...) {
    }
  }
  if (b) {
    try {
      b->BroadcastJSON(event, payload);
    } catch (...) {
    }
  }
}

}  // namespace qelm::core
