// The payload's zstd frame: producing it and taking it apart again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

// How hard to compress: release (the default) makes the smallest image,
// development trades a larger image for a build many times faster.
enum class compression_setting { release, development };

// One frame: content checksum, no content size, no dictionary id, 2^27 window,
// whatever the setting.
std::vector<uint8_t> compress_frame(const std::vector<uint8_t>& stream, const std::string& file,
                                    compression_setting setting = compression_setting::release);

struct frame_summary {
  size_t frame_size;
  size_t header_size;
  size_t block_count;
  bool has_checksum;
};

// Walks the frame at the start of DATA block by block; FILE names the source in faults.
frame_summary summarize_frame(const uint8_t* data, size_t size, const std::string& file);

// Decodes the frame (checksum verified) and requires exactly EXPECTED_SIZE bytes.
std::vector<uint8_t> decompress_frame(const uint8_t* data, size_t frame_size, size_t expected_size,
                                      const std::string& file);

// zstd's safety margin for decoding a frame in place: the worst-case frame header,
// the checksum, 3 bytes per block and one whole block.
inline constexpr uint64_t zstd_block_size_max = 128 * 1024;
inline constexpr uint64_t in_place_margin(uint64_t block_count) {
  return 18 + 4 + 3 * block_count + zstd_block_size_max;
}

}  // namespace mkimage
