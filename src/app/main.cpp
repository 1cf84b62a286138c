#include "applog/log.h"

int main(int, char**) {
  qelm::applog::Info("QELM запущен");
  return 0;
}
