// Recording versions of the routines the options code hands work to, linked in
// place of the image's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stub_recorders {

struct measurement {
  uint64_t address;
  uint64_t size;
  uint32_t event_index;
};

// Every call since the last clear(), in order.
extern std::vector<measurement> measurements;
extern std::vector<std::string> framebuffer_options;
// What tpm_measure_tagged_data answers.
extern uint64_t measurement_status;

void clear();

}  // namespace stub_recorders
