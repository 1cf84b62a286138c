#pragma once
// What the front end would receive from the application, kept for a test to
// look at. Events arrive from the application's own threads.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hub.h"
#include "core/json.h"

namespace qelm::app::test {

class UIRecorder : public core::UIEmitter {
 public:
  void Emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  // The payloads of one event, oldest first.
  std::vector<json> Of(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }
  bool Empty() {
    std::lock_guard lock(mu_);
    return events_.empty();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
};

}  // namespace qelm::app::test
