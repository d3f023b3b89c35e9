// Host tool: writes the test kernel's pseudo-random block (little-endian u64 words).
#include <cstdio>

#include "random_data.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  uint64_t state = test_kernel::random_data_seed;
  // The seed itself is not written: the first word is its successor, in step with the kernel's
  // check.
  for (uint64_t i = 0; i < test_kernel::random_data_bytes / 8; ++i) {
    state = test_kernel::xorshift64_next(state);
    unsigned char word[8];
    // Shifting picks the low byte first, so the file is little-endian whatever the host's byte
    // order.
    for (int b = 0; b < 8; ++b) word[b] = static_cast<unsigned char>(state >> (8 * b));
    if (std::fwrite(word, 1, 8, out) != 8) {
      std::perror(argv[1]);
      std::fclose(out);
      return 1;
    }
  }
  // Buffered output may fail only at this flush.
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
