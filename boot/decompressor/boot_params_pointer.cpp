#include "boot/boot_params.h"

namespace boot {

boot_params* boot_params_pointer;

}  // namespace boot
