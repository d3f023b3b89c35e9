// The placement choice as the main entry's host tests see it. placement_override.cpp
// defines randomize_kernel_location itself; being in the test binary, that
// definition keeps the loader library's own out of the link.
#pragma once

#include <stdint.h>

namespace test {

struct placement_choice {
  // What the choice reports back; 0 leaves the value it was given.
  uint64_t output = 0;
  uint64_t virtual_base = 0;
  // What it was given.
  int calls = 0;
  const uint8_t* input = nullptr;
  uint64_t input_size = 0;
  uint64_t given_output = 0;
  uint64_t output_size = 0;
  uint64_t given_virtual_base = 0;
};

extern placement_choice placement;

}  // namespace test
