// The data other parties reach by address, in the zero-initialised data (image only).
#include "setup/setup_data.h"

namespace boot::setup {

visible_data visible_storage;

}  // namespace boot::setup
