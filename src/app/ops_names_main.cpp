// Writes the front end's list of operation names from this build's table of
// bound operations. The file is rewritten only when the list changed, so a
// C++ change that adds or removes no operation leaves the front end built.
#include <cstdio>

#include "app/ops.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <ops.names.ts>\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  std::string text = qelm::app::OpNamesModule(qelm::app::Ops::Table());
  if (auto old = qelm::platform::ReadFile(path); old && *old == text) return 0;
  if (auto st = qelm::platform::WriteFileAtomic(path, text); !st) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), st.error().Message().c_str());
    return 1;
  }
  return 0;
}
