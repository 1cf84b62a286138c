// A stand-alone server for browser tests and benchmarks: it prints
// "listening <port>" and then takes commands on standard input, one a line:
//   broadcast <event> <json>   queue an event for the overlay pages
//   state <json>               what "/overlay/chat/state" answers from now on
//   clients                    print "clients <n>", the connected overlay pages
//   quit                       shut down and exit
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "server/server.h"
#include "services/chat/page.h"

int main(int argc, char** argv) {
  // Commands come in bursts of thousands a second in the benchmarks: read
  // them through the stream's own buffer, not a character at a time.
  std::ios::sync_with_stdio(false);
  int port = 0;
  std::string media, chatDir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::stoi(argv[i + 1]);
    else if (a == "--media") media = argv[i + 1];
    else if (a == "--chat-dir") chatDir = argv[i + 1];
  }
  qelm::server::Server srv(port, media);
  int failed = 0;
  srv.Start([&](const qelm::Error& e) {
    std::fprintf(stderr, "listen failed: %s\n", e.Message().c_str());
    failed = 1;
  });
  if (failed) return 1;
  // The chat plugin's pages, as the program mounts them; the state is the
  // one last given, the empty channel's before any.
  std::mutex stateMu;
  qelm::json state;
  bool haveState = false;
  qelm::chatsvc::OverlaySources pages{.state = [&]() -> std::string {
                                        std::lock_guard l(stateMu);
                                        return haveState ? qelm::EncodeJSON(state) : "";
                                      },
                                      .overlaysDir = chatDir};
  for (auto& r : qelm::chatsvc::OverlayRoutes(std::move(pages))) srv.Mount(std::move(r));
  for (auto& [kind, k] : qelm::chatsvc::PageKinds()) srv.AddPageKind(kind, std::move(k));
  std::printf("listening %d\n", srv.Port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.starts_with("broadcast ")) {
      auto rest = line.substr(10);
      auto sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      auto payload = sp == std::string::npos ? qelm::json() : qelm::ParseJSON(rest.substr(sp + 1)).value_or(qelm::json());
      srv.BroadcastJSON(name, payload);
    } else if (line == "clients") {
      std::printf("clients %zu\n", srv.Clients());
    } else if (line.starts_with("state ")) {
      auto v = qelm::ParseJSON(line.substr(6));
      if (!v) continue;
      std::lock_guard lock(stateMu);
      state = *v;
      haveState = true;
    }
    std::printf("done\n");
    std::fflush(stdout);
  }
  auto st = srv.Shutdown(qelm::Context::Background().WithTimeout(std::chrono::seconds(3)));
  return st ? 0 : 2;
}
