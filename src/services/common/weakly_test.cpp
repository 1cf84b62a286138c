// A handler made by Weakly reaches its service while the service lives and
// neither keeps it alive nor calls it after it has gone.
#include "services/common/weakly.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qelm::plugin {
namespace {

struct Target {
  std::vector<std::string>* calls;
  void onText(const std::string& s) { calls->push_back(s); }
  int onTwo(int a, int b) {
    calls->push_back(std::to_string(a + b));
    return a + b;
  }
};

TEST(Weakly, CallsWhileTheServiceLivesAndDropsAfter) {
  std::vector<std::string> calls;
  auto target = std::make_shared<Target>(Target{&calls});
  std::function<void(std::string)> text = Weakly(std::weak_ptr<Target>(target), &Target::onText);
  std::function<void(int, int)> two = Weakly(std::weak_ptr<Target>(target), &Target::onTwo);
  text("a");
  two(2, 3);
  EXPECT_EQ(target.use_count(), 1) << "a handler must not own the service";
  target.reset();
  text("b");
  two(1, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "5"}));
}

}  // namespace
}  // namespace qelm::plugin
