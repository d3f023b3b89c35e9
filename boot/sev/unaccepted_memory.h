// Acceptance of memory that the firmware left unaccepted.
#pragma once

#include <stdint.h>

namespace boot {

// Decompressor road: finds the unaccepted-memory table; true when there is one.
bool unaccepted_table_find();
// Accepts the still-unaccepted units that overlap [start, start + size).
void accept_marked_range(uint64_t start, uint64_t size);

}  // namespace boot
