// Paging-depth state set before the self-copy, left in zero-initialised data:
// the copy would start with it cleared.
#include <stdint.h>
namespace boot {
uint64_t five_level_enabled;
}
extern "C" void fixture_entry() { boot::five_level_enabled = 1; }
