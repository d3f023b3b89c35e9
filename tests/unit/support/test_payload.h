// The loader's payload constants for host tests: writable storage here (the image
// builder emits them read-only for the image), so that one test binary can try
// payloads of different shapes through the same code.
#pragma once

#include <stdint.h>

#include <vector>

#include "decompressor/payload.h"

namespace test {

// Bytes the test payload may hold.
inline constexpr uint64_t payload_capacity = 1 << 16;

// Installs the frames, then the trailing length word, as the payload, and sets
// payload_length and decompressed_length to match; the other constants are left
// as they are.
void install_payload(const std::vector<std::vector<uint8_t>>& frames, uint64_t stream_length);

}  // namespace test
