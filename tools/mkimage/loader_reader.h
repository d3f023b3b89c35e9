// The protected-mode part as linked (at address 0): its flat file bytes and the
// symbols and sizes the image header is made from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zstd_frame.h"

namespace mkimage {

// The 64-bit hand-over entry's distance from the 32-bit one, which boot loaders
// rely on: the header names only the 32-bit entry.
inline constexpr uint64_t handover_entry64_distance = 0x200;

struct loader_facts {
  std::vector<uint8_t> part;       // all allocated file-backed sections at their addresses
  uint64_t payload_offset;         // `payload` = start of .payload
  uint64_t payload_size;           // size of .payload: frame + length word
  uint64_t after_payload_offset;   // first allocated section after .payload
  uint64_t info_record_offset;     // `image_info`
  uint64_t loader_image_size;      // `_loader_end`: the loaded image incl. zero-initialised data
  uint64_t data_start_offset;      // `_data_start`: page-aligned start of .data, the end of the code
  uint64_t file_end_offset;        // `_file_end`: end of the file bytes
  uint64_t pe_entry_offset;        // `pe_image_entry`: the PE/COFF entry point
  uint64_t compat_entry_offset;    // `compat_pe_entry32`: named by the .compat record
  uint64_t handover_entry_offset;  // `handover_entry32`; `handover_entry64` lies 0x200 after it
  bool has_entry64;                // `entry64`, at part offset 0x200
  bool has_handover_entries;       // both hand-over entries (required today)
  uint64_t zero_initialised_size;  // `_bss_end` - `_bss_start`
  uint64_t kernel_image_span;      // loader constant
  frame_summary frame;
  uint32_t decompressed_length;    // the payload's trailing word
};

loader_facts read_loader(const std::string& path);

}  // namespace mkimage
