// Saves two remembered computers in turn into the pairings file named by
// its argument, as fast as it can, until it is killed (or after a bounded
// number of saves): the test kills it at random moments and checks what is
// left on the disk.
#include <cstdio>
#include <string>

#include "client/pairings.hpp"
#include "pairings_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: pairings_writer PATH\n", stderr);
    return 2;
  }
  const auto computers = kestrun::integration::WriterComputers();
  for (int i = 0; i < 200000; ++i) {
    if (kestrun::base::Error err = kestrun::client::savePairing(argv[1], computers[i % 2])) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
  }
  return 0;
}
