// The payload and the constants the image builder stores with the loader
// (build/payload/payload.S) to match it, plus the fixed numbers of the payload
// format.
#pragma once

#include <stdint.h>

// In the image these are read-only data emitted by the image builder. Host
// tests define them themselves, as writable storage, so that one test binary
// can try payloads of different shapes through the same code.
#if BOOT_HOSTED
#define BOOT_PAYLOAD_CONSTANT
#else
#define BOOT_PAYLOAD_CONSTANT const
#endif

extern "C" {
// Bytes of the payload, its trailing length word included.
extern BOOT_PAYLOAD_CONSTANT uint64_t payload_length;
// Bytes of the decompressed stream (kernel ELF image plus relocation list);
// 0 = not given, decoding is then bounded only by the end of memory.
extern BOOT_PAYLOAD_CONSTANT uint64_t decompressed_length;
// Bytes the running kernel occupies from its start.
extern BOOT_PAYLOAD_CONSTANT uint64_t kernel_image_span;
// Bytes from the kernel's start that hold its text.
extern BOOT_PAYLOAD_CONSTANT uint64_t kernel_text_size;
// The kernel's initialisation text: offset from its start and size.
extern BOOT_PAYLOAD_CONSTANT uint64_t kernel_inittext_offset;
extern BOOT_PAYLOAD_CONSTANT uint64_t kernel_inittext_size;
// Largest accepted offset of a relocation site from the output address.
extern BOOT_PAYLOAD_CONSTANT uint64_t relocation_bound;
// One zstd frame, then the decompressed length as a little-endian u32.
extern BOOT_PAYLOAD_CONSTANT uint8_t payload[];
}

namespace boot {

// The kernel's link-time physical start; physical and virtual bases are counted
// from it.
inline constexpr uint64_t kernel_load_address = 0x1000000;
// Added to a sign-extended relocation word to give the site's offset from the
// output address (the kernel is linked at 0xffffffff80000000 + physical).
inline constexpr uint64_t relocation_bias = 0x7f000000;

}  // namespace boot
