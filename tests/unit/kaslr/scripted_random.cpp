/*
 * Holds the one script shared by the tests and boot_random, which logs the purpose even when no
 * number is left.
 */
#include "scripted_random.h"

#include "kaslr/boot_random.h"

namespace test {
random_script random_numbers;
}  // namespace test

namespace boot {

uint64_t boot_random(const char* purpose) {
  test::random_numbers.purposes.emplace_back(purpose);
  if (test::random_numbers.values.empty()) return 0;
  uint64_t value = test::random_numbers.values.front();
  test::random_numbers.values.pop_front();
  return value;
}

}  // namespace boot
