// One status exchange with the agent at argv[1], for tests that run it as
// another user: prints "ok" or the line the app would show.
#include <cstdio>

#include "model/call.hpp"
#include "model/control_error.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto r = kestrun::app::call({.Op = "status"}, {.socketPath = argv[1]});
  std::printf("%s\n", r ? "ok" : kestrun::app::Describe(r.error()).c_str());
  return 0;
}
