// Stand-in until memory acceptance lands: no unaccepted-memory table is found.
#include "sev/unaccepted_memory.h"

namespace boot {

bool unaccepted_table_find() { return false; }

void accept_marked_range(uint64_t, uint64_t) {}

}  // namespace boot
