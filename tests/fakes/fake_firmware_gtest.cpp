// Compiled into each GoogleTest executable that links fake_firmware: a fault of
// the fake firmware fails the running test with its message.
#include <gtest/gtest.h>

#include "fake_firmware.h"

namespace {

void fail_the_test(const fake::firmware_fault& fault) { ADD_FAILURE() << fault.what(); }

[[maybe_unused]] const bool handler_installed = (fake::set_fault_handler(fail_the_test), true);

}  // namespace
