#pragma once
// Shared by the tests that talk to an obs-websocket server.
#include <gtest/gtest.h>

#include <string>

#include "obs/client.h"

namespace qelm::obs::testing {

// One request on a connection of its own; its answer, or null after a
// test failure.
inline json Ask(int port, const std::string& password, const std::string& type, const json& data = nullptr,
                const Timings& timings = {}) {
  auto c = Dial(Context().WithTimeout(timings.request), "127.0.0.1", port, password, timings);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) return nullptr;
  json out;
  auto st = (*c)->Call(type, data, &out);
  EXPECT_TRUE(st) << type << ": " << st.error().Message();
  (void)(*c)->Close();
  return out;
}

}  // namespace qelm::obs::testing
