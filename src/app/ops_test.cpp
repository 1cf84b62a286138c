// The operation table against the names the front end calls, and the
// reply envelope both window back ends send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "app/app.h"
#include "app/ops.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

TEST(OpsTest, EveryBoundOperationIsOneTheFrontEndKnows) {
  auto text = platform::ReadFile(qelm::testing::SourceDir() + "/frontend/src/lib/ops.json");
  ASSERT_TRUE(text) << text.error().Message();
  auto frontEnd = json::parse(*text).get<std::vector<std::string>>();
  auto bound = Ops::Table().Names();
  ASSERT_FALSE(bound.empty());
  for (const auto& name : bound)
    EXPECT_TRUE(std::find(frontEnd.begin(), frontEnd.end(), name) != frontEnd.end())
        << name << " is bound but the front end does not list it in ops.json";
  std::vector<std::string> pending;
  for (const auto& name : frontEnd)
    if (!Ops::Table().Has(name)) pending.push_back(name);
  if (!pending.empty()) {
    std::string list;
    for (const auto& n : pending) list += " " + n;
    std::cout << "front-end operations not bound yet (" << pending.size() << "):" << list << "\n";
    RecordProperty("unbound", list);
  }
}

TEST(OpsTest, RepliesCarryTheResultOrTheError) {
  qelm::testing::TempDir home;
  home.SetConfigHome();
  App app;  // not started: every operation fails through requireReady
  const auto& ops = Ops::Table();
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"name":"GetServices","args":[]})", R"({"ok":false,"error":"app is not initialized"})"},
      {R"({"name":"GetServices"})", R"({"ok":false,"error":"app is not initialized"})"},
      {R"({"name":"Nope","args":[]})", R"({"ok":false,"error":"unknown operation \"Nope\""})"},
      {R"({"name":"SetOverlaySize","args":["a","wide",1]})",
       R"({"ok":false,"error":"argument 2: expected integer, got string"})"},
      {R"({"name":"GetServices","args":{}})", R"({"ok":false,"error":"arguments must be a JSON array"})"},
      {R"({"args":[]})", R"({"ok":false,"error":"request must be an object with a name"})"},
      {R"(not json)", ""},
  };
  for (const auto& c : cases) {
    std::string got = ops.CallText(app, c.request);
    if (c.reply.empty()) EXPECT_THAT(got, ::testing::StartsWith(R"({"ok":false,"error":"invalid request: )"));
    else EXPECT_EQ(got, c.reply) << c.request;
  }
}

TEST(OpsTest, MemberBindingEncodesResultsAndReadsArguments) {
  // A raw operation and the envelope of a success.
  Ops ops;
  ops.AddRaw("Echo", [](App&, const json& args) -> Result<ordered_json> { return ordered_json(args); });
  qelm::testing::TempDir home;
  home.SetConfigHome();
  App app;
  EXPECT_EQ(ops.CallText(app, R"({"name":"Echo","args":[1,"x",null]})"), R"({"ok":true,"result":[1,"x",null]})");
  EXPECT_EQ(ops.CallText(app, R"({"name":"Echo"})"), R"({"ok":true,"result":[]})");

  // Missing arguments read as their empty values, so the error is the
  // operation's own.
  EXPECT_EQ(Ops::Table().CallText(app, R"({"name":"StartService"})"),
            R"({"ok":false,"error":"app is not initialized"})");
}

}  // namespace
}  // namespace qelm::app
