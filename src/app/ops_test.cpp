// The operation table: the front end's list of names generated from it, the
// reply envelope both window back ends send, and what the layer checks and
// hides for every operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/ops.h"
#include "core/window_kinds.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

// An operation as a feature file writes it.
Status ResetCounter(App&, std::string) { return {}; }

TEST(OpsTest, TheFrontEndIsBuiltWithTheTablesNames) {
  // The build wrote this file from the table before building the front end.
  auto built = platform::ReadFile(qelm::testing::SourceDir() + "/frontend/src/lib/ops.names.ts");
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_GT(Ops::Table().Names().size(), 100u);
  EXPECT_EQ(*built, OpNamesModule(Ops::Table()));

  // An operation added in a feature file joins the list with no other edit.
  Ops table;
  table.Add("ResetCounter", &ResetCounter);
  table.AddRaw("ZCountersReset", [](App&, const json&) -> Result<ordered_json> { return ordered_json(nullptr); });
  EXPECT_EQ(OpNamesModule(table),
            "// Written by the build from the program's table of bound operations\n"
            "// (qelm_ops_names); not kept by hand. Each name is callable as ops.<name>.\n"
            "export const OP_NAMES = [\n"
            "  \"ResetCounter\",\n"
            "  \"ZCountersReset\",\n"
            "] as const;\n\n"
            "export type OpName = (typeof OP_NAMES)[number];\n");
  // A name is written as a string, whatever it holds.
  Ops odd;
  odd.AddRaw("a\"];alert(1);//", [](App&, const json&) -> Result<ordered_json> { return ordered_json(nullptr); });
  EXPECT_THAT(OpNamesModule(odd), ::testing::HasSubstr("  \"a\\\"];alert(1);//\",\n"));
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
      {R"({"name":"GetServices","args":[]})", R"({"ok":false,"error":"app is not initialized","kind":"not_ready"})"},
      {R"({"name":"GetServices"})", R"({"ok":false,"error":"app is not initialized","kind":"not_ready"})"},
      {R"({"name":"StartService","args":["chat"]})",
       R"({"ok":false,"error":"app is not initialized","kind":"not_ready"})"},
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

TEST(OpsTest, EveryBoundOperationRefusesAMissingOrNullArgument) {
  qelm::testing::TempDir home;
  home.SetConfigHome();
  App app;
  const auto& ops = Ops::Table();
  size_t checked = 0;
  for (const auto& name : ops.Names()) {
    // A raw operation reads its own arguments: a null one is still refused.
    size_t n = ops.Arity(name).value_or(1);
    if (n == 0) continue;
    ++checked;
    // Whatever the other arguments hold: the check comes before any is read.
    for (size_t i = 0; i < n; ++i) {
      json nulled = json::array();
      for (size_t k = 0; k < n; ++k) nulled.push_back(k == i ? json(nullptr) : json(0));
      auto r = ops.Invoke(app, name, nulled);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().Message(), fmt::format("argument {}: missing", i + 1)) << name << " with argument " << i + 1
                                                                                  << " null";
      json cut = json::array();
      for (size_t k = 0; k < i; ++k) cut.push_back(0);
      if (!ops.Arity(name)) continue;  // a raw one cannot tell a short list
      auto short_ = ops.Invoke(app, name, cut);
      ASSERT_FALSE(short_) << name;
      EXPECT_EQ(short_.error().Message(), fmt::format("argument {}: missing", i + 1)) << name << " with " << i
                                                                                       << " arguments";
    }
  }
  EXPECT_GT(checked, 60u);
}

TEST(OpsTest, ErrorTextsAreRedactedAndKeepTheirKind) {
  Ops ops;
  ops.AddRaw("Leaky", [](App&, const json& args) -> Result<ordered_json> {
    if (args.empty()) return Fail(R"(gateway /v1/mod: {"access_token":"abcdef123456"} Bearer abcdefghijkl)");
    return Fail(Error(std::string(kind::kPluginStart), "start plugin \"chat\": key=hunter2hunter2")
                    .WithDetail(ErrorSubject{"chat"}));
  });
  qelm::testing::TempDir home;
  home.SetConfigHome();
  App app;
  EXPECT_EQ(ops.CallText(app, R"({"name":"Leaky"})"),
            R"({"ok":false,"error":"gateway /v1/mod: {\"access_token\":\"[скрыто]\"} Bearer [скрыто]"})");
  auto r = ops.Invoke(app, "Leaky", json::array({1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start plugin \"chat\": key=[скрыто]");
  EXPECT_EQ(WindowErrorOf(r.error()).kind, kind::kPluginStart);
  EXPECT_EQ(ops.CallText(app, R"({"name":"Leaky","args":[1]})"),
            R"({"ok":false,"error":"start plugin \"chat\": key=[скрыто]","kind":"plugin_start","subject":"chat"})");
}

TEST(OpsTest, MemberBindingEncodesResultsAndReadsArguments) {
  // A raw operation and the envelope of a success.
  Ops ops;
  ops.AddRaw("Echo", [](App&, const json& args) -> Result<ordered_json> { return ordered_json(args); });
  qelm::testing::TempDir home;
  home.SetConfigHome();
  App app;
  EXPECT_EQ(ops.CallText(app, R"({"name":"Echo","args":[1,"x"]})"), R"({"ok":true,"result":[1,"x"]})");
  EXPECT_EQ(ops.CallText(app, R"({"name":"Echo"})"), R"({"ok":true,"result":[]})");
  // Extra arguments past a bound function's own are not read.
  EXPECT_EQ(Ops::Table().CallText(app, R"({"name":"GetServices","args":[null]})"),
            R"({"ok":false,"error":"app is not initialized","kind":"not_ready"})");
}

}  // namespace
}  // namespace qelm::app
