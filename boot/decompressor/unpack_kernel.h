// Turning the payload into a runnable kernel at an output address: one zstd
// decode straight into the output, the ELF image's loadable segments moved to
// their places, and the relocation list applied for a non-default virtual base.
#pragma once

#include <stdint.h>

namespace boot {

// Receives the message of a failure; the head road passes fatal_error.
using unpack_error_callback = void (*)(const char* message);

// Returns the entry's offset from the output address, or -1 after an
// allocation or decompression failure reported through `error`. Malformed ELF
// images and relocation sites outside the kernel stop in fatal_error. The caller
// has made [output, output + max(decompressed_length, highest segment end))
// writable. A virtual base of kernel_load_address leaves the addresses as linked.
int64_t unpack_kernel(uint64_t output, uint64_t virtual_base, unpack_error_callback error);

// Passes the message for a zstd error result to `error` once; returns -1.
int32_t report_zstd_error(uint64_t zstd_result, unpack_error_callback error);

}  // namespace boot
