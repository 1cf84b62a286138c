// Sets up the log in argv[1], then fails as argv[2] says.
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "applog/log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto close = qelm::applog::Setup(argv[1], "9.9.9");
  if (!close) return 3;
  qelm::applog::Info("before the fault");
  std::string how = argv[2];
  if (how == "throw") throw std::runtime_error("сломалось при запуске");
  if (how == "thread-throw") {
    std::thread([] { throw std::logic_error("worker failed"); }).join();
  }
  if (how == "abort") std::abort();
  if (how == "segv") std::raise(SIGSEGV);
  if (how == "exit") {
    (*close)();
    return 0;
  }
  return 4;
}
