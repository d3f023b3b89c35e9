// `mkimage payload`: the kernel proper and its relocation list, compressed into
// payload.bin, and payload.S, which carries it and the matching loader constants
// into the loader link.
#pragma once

#include <string>

#include "output_files.h"
#include "zstd_frame.h"

namespace mkimage {

// Test-only switches. They let through kernels that the loader must refuse by
// its own checks, so that the boot tests can show those checks at work; an image
// built with either is not meant to boot.
struct payload_test_options {
  bool allow_unaligned_segments = false;  // skip only the 2 MiB p_align check of PT_LOAD segments
  bool raw_kernel = false;  // pack the file's bytes as they are (no ELF checks), with an empty relocation list
};

// Absolute symbol that payload.S defines for a --raw-kernel payload, so that
// `mkimage image` accepts a payload without an ELF kernel from this switch only.
inline constexpr const char raw_kernel_marker[] = "mkimage_raw_kernel_payload";

void build_payload(const std::string& kernel_path, const std::string& out_dir, const payload_test_options& test_options,
                   output_set& outputs, compression_setting compression = compression_setting::release);

}  // namespace mkimage
