// Loading a PE32+ file as UEFI firmware would: every section at its address
// relative to the image base, the rest of SizeOfImage zeroed; and the .compat
// section's entry point for 32-bit x86.
#pragma once

#include <stdint.h>

namespace launcher {

struct pe_layout {
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t section_table;  // file offset
  uint32_t section_count;
};

// The layout of FILE, or null with *complaint set when it is no PE32+ image
// whose headers and sections lie within the file and within SizeOfImage.
const char* read_pe_layout(const uint8_t* file, uint32_t file_size, pe_layout* layout);

// Copies the headers and sections of FILE to BASE (SizeOfImage bytes, zeroed
// by the caller).
void place_sections(const uint8_t* file, const pe_layout& layout, uint8_t* base);

// The RVA named by the .compat section's entry record for machine 0x14c, or 0
// with *complaint set. The records follow one another until a kind-0 byte.
uint32_t find_compat_entry(const uint8_t* base, const pe_layout& layout, const char** complaint);

}  // namespace launcher
