// The image file: boot sector, setup sectors and the protected-mode part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader_reader.h"

namespace mkimage {

inline constexpr uint64_t setup_sector_count = 0x27;
inline constexpr uint64_t part_file_offset = (1 + setup_sector_count) * 512;  // 0x5000
inline constexpr uint64_t version_text_file_offset = 0x4500;
inline constexpr uint64_t setup_signature_file_offset = 0x4678;

// The file is also a PE32+ EFI application whose sections lie in memory at their
// file offsets (RVA = file offset), so the part's RVA is part_file_offset.
inline constexpr uint64_t pe_headers_size = 0x1000;
inline constexpr uint64_t pe_section_alignment = 0x1000;
inline constexpr uint64_t pe_file_alignment = 0x200;

// The header fields computed from the loader; the rest are fixed.
struct header_values {
  uint32_t pm_size_paragraphs;
  uint32_t compressed_offset;
  uint32_t compressed_length;
  uint32_t required_memory;
  uint32_t handover_entry_offset;
  uint32_t info_record_offset;
  uint16_t capability_flags;
  // PE/COFF: .text is the part up to .data; .data runs to the end of the loaded image.
  uint32_t code_size;
  uint32_t data_virtual_size;
  uint32_t data_raw_size;  // .data's file bytes in whole FileAlignment units
  uint32_t entry_point_rva;
  uint32_t compat_entry_rva;
  uint32_t image_size;
};

inline constexpr uint64_t setup_file_offset = 0x200;
inline constexpr uint64_t compat_record_file_offset = 0x4000;
// The one .compat record and the kind-0 byte that ends the list.
inline constexpr uint64_t compat_list_size = 9;

// The setup program's flat image (file offsets 0x200 up to the part), checked
// for its size and its end signature.
std::vector<uint8_t> read_setup(const std::string& path);

// SETUP null: the halt-loop placeholder at 0x26c instead of the setup program.
std::vector<uint8_t> lay_out_image(const loader_facts& loader, const header_values& values, const std::string& version,
                                   const std::vector<uint8_t>* setup);

// Reads FILE back through raw offsets (not the header struct used to write it)
// and fails, naming PATH, on the first byte that breaks a promise.
void verify_image(const std::vector<uint8_t>& file, const loader_facts& loader, const header_values& values,
                  const std::string& version, const std::vector<uint8_t>* setup, const std::string& path);

}  // namespace mkimage
