#include "timing.h"

#include <cstdlib>
#include <cstring>

namespace bench {

int rounds = 11;
bool wall_clock = false;
uint64_t warnings = 0;

int parse_common(int argc, char** argv) {
  int first = 1;
  for (;;) {
    if (first + 1 < argc && std::strcmp(argv[first], "--rounds") == 0) {
      rounds = std::atoi(argv[first + 1]);
      if (rounds < 1) rounds = 1;
      first += 2;
    } else if (first < argc && std::strcmp(argv[first], "--wall") == 0) {
      wall_clock = true;
      ++first;
    } else {
      return first;
    }
  }
}

}  // namespace bench

extern "C" void bench_console_message(const char* message, int fatal) {
  ++bench::warnings;
  if (fatal) {
    std::fprintf(stderr, "image code: fatal error: %s\n", message);
    std::exit(1);
  }
}
