// Test driver: saves a changed gacha.json and stops for good right before
// the new file replaces the old one, so a test can kill it there.
#include <unistd.h>

#include <cstdio>

#include "services/gacha/service.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qelm::gacha::Options opts;
  opts.beforeReplace = [] {
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) ::pause();
  };
  auto svc = qelm::gacha::Service::New(nullptr, nullptr, nullptr, argv[1], "", "", opts);
  auto cfg = svc->loadConfig();
  if (!cfg) return 1;
  cfg->Collections.at(0).Name = "Изменено";
  return svc->SaveConfig(*cfg) ? 0 : 1;
}
