#include "boot/sections.h"
#include "sev/unaccepted_memory.h"

namespace boot {

// Read by the stub's first range before anything may have cleared the
// zero-initialised data on its road.
extern "C" {
INITIALISED_DATA unaccepted_memory_table* unaccepted_table = nullptr;
}

}  // namespace boot
