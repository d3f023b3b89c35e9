// Stand-in until the UEFI stub's options exist: on the head road the stub
// never ran, so soft-reserved memory is always honoured.
#include "kaslr/soft_reserve.h"

namespace boot {

bool soft_reserve_honoured() { return true; }

}  // namespace boot
