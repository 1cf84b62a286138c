// Replies of obs-websocket read on their text, as the OBS link reads every
// message it gets: hello, identified and request answers with events in
// between. The first byte picks the op waited for (hello, identified or an
// answer); answers are read as the answer to request "2" of GetSceneList.
// The socket target (obs) drives the same reading through a connection.
#include "obs/client.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelm;
  if (size == 0) return 0;
  static constexpr int kOps[] = {0, 2, 7};
  const int op = kOps[data[0] % 3];
  for (std::string_view r : fuzz::Records(fuzz::AsText(data + 1, size - 1))) {
    auto msg = obs::DecodeMessage(r, op);
    if (!msg || !*msg) continue;
    fuzz::Check((*msg)->is_object(), "a message taken is an object");
    if (op != 7) continue;
    auto answer = obs::DecodeAnswer(**msg, "GetSceneList", "2");
    if (!answer) {
      // A refusal names the request it answers.
      if (const auto* e = obs::AsRequestError(answer.error())) fuzz::Check(e->Request == "GetSceneList", "refusal's request");
      continue;
    }
    fuzz::Check(answer->forRequest || !answer->hasData, "another request's answer carries nothing");
  }
  return 0;
}
