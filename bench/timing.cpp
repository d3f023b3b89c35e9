/*
 * Keeps the run settings and message count shared by the benchmark programs, which parse their
 * options before timing anything.
 */
#include "timing.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace bench {

int rounds = 11;
bool wall_clock = false;
uint64_t warnings = 0;

// Stops at the first argument it doesn't know; a trailing --rounds without a value counts as one.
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

large_page_buffer::large_page_buffer(size_t size) {
  constexpr size_t two_mib = 0x200000;
  // Rounds up to whole 2 MiB pages, since aligned_alloc wants a multiple of the alignment:
  // 0x200001 becomes 0x400000.
  size_t rounded = (size + two_mib - 1) & ~(two_mib - 1);
  data_ = static_cast<uint8_t*>(std::aligned_alloc(two_mib, rounded));
  if (data_ == nullptr) {
    std::fprintf(stderr, "out of memory for a %zu-byte buffer\n", size);
    std::exit(2);
  }
  madvise(data_, rounded, MADV_HUGEPAGE);  // advice only: refused, the figures include 4 KiB pages
  // First touch comes after the advice, so these faults can already bring in large pages.
  std::memset(data_, 0, rounded);
}

large_page_buffer::~large_page_buffer() { std::free(data_); }

}  // namespace bench

extern "C" void bench_console_message(const char* message, int fatal) {
  // Non-fatal messages are only counted, not printed; a fatal one ends the process here with
  // status 1.
  ++bench::warnings;
  if (fatal) {
    std::fprintf(stderr, "image code: fatal error: %s\n", message);
    std::exit(1);
  }
}
