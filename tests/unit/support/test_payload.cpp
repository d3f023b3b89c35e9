/*
 * Holds the payload constants as plain writable globals and fills them from a test's frames, so
 * payloads can be swapped between calls.
 */
#include "support/test_payload.h"

#include <gtest/gtest.h>
#include <string.h>

extern "C" {
uint64_t payload_length;
uint64_t decompressed_length;
uint64_t kernel_image_span;
uint64_t kernel_text_size;
uint64_t kernel_inittext_offset;
uint64_t kernel_inittext_size;
uint64_t relocation_bound;
alignas(8) uint8_t payload[test::payload_capacity];
}

namespace test {

void install_payload(const std::vector<std::vector<uint8_t>>& frames, uint64_t stream_length) {
  std::vector<uint8_t> bytes;
  for (const auto& frame : frames) bytes.insert(bytes.end(), frame.begin(), frame.end());
  auto word = uint32_t(stream_length);
  bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&word), reinterpret_cast<uint8_t*>(&word) + 4);
  // On a payload over 64 KiB this returns before any global is written, so the earlier payload
  // stays installed.
  ASSERT_LE(bytes.size(), payload_capacity);
  memcpy(payload, bytes.data(), bytes.size());
  payload_length = bytes.size();
  decompressed_length = stream_length;
}

}  // namespace test
