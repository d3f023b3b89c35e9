/*
 * Stands in for the placement choice: a call first records its arguments in one shared global,
 * then writes back the non-zero overrides, so the recorded values stay the caller's own.
 */
#include "placement_override.h"

#include "kaslr/kaslr.h"

namespace test {
placement_choice placement;
}  // namespace test

namespace boot {

void randomize_kernel_location(const uint8_t* input, uint64_t input_size, uint64_t* output, uint64_t output_size,
                               uint64_t* virtual_base) {
  test::placement_choice& p = test::placement;
  ++p.calls;
  p.input = input;
  p.input_size = input_size;
  p.given_output = *output;
  p.output_size = output_size;
  p.given_virtual_base = *virtual_base;
  if (p.output != 0) *output = p.output;
  if (p.virtual_base != 0) *virtual_base = p.virtual_base;
}

}  // namespace boot
