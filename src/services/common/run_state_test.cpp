// A plugin's run state: one run at a time, a failed start shows its cause
// and leaves the plugin stopped, a new run clears the old error.
#include "services/common/run_state.h"

#include <gtest/gtest.h>

namespace qelm::plugin {
namespace {

TEST(RunState, OneRunAtATimeAndAFailedStartShowsWhy) {
  RunState run;
  ASSERT_TRUE(run.Begin("counters"));
  EXPECT_EQ(run.Begin("counters").error().Message(), "counters is already running");
  EXPECT_EQ(run.Of("counters"), (core::ServiceStatus{.Name = "counters", .Running = true, .LastError = ""}));

  run.Abort(Error("chat is not connected"));
  EXPECT_EQ(run.Of("counters"),
            (core::ServiceStatus{.Name = "counters", .Running = false, .LastError = "chat is not connected"}));
  ASSERT_TRUE(run.Begin("counters"));
  EXPECT_EQ(run.Of("counters").LastError, "");
}

}  // namespace
}  // namespace qelm::plugin
