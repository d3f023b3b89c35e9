// A boot_random of the test's choosing: linked into the placement tests in place
// of the loader's own, it returns queued numbers (0 once they run out) and
// records each call's purpose.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

namespace test {

struct random_script {
  std::deque<uint64_t> values;
  std::vector<std::string> purposes;
};

extern random_script random_numbers;

inline void reset_random_numbers() { random_numbers = {}; }

}  // namespace test
