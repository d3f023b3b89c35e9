// The loader's own options: the words of the multiboot command line after the
// program name, up to "--"; the rest of the line is the kernel command line.
//   road=head32|head64   which entry of the image to start (default head32)
//   load=ADDR            where the protected-mode part goes (default 0x100000)
//   dirty=0|1            start from the image's first sector, as careless loaders do
//   nocmdline            cmdline_address = 0
#pragma once

#include <stdint.h>

namespace test_loader {

enum class road { head32, head64 };

struct loader_options {
  road chosen_road = road::head32;
  uint64_t load_address = 0x100000;
  bool dirty_block = false;
  bool no_cmdline = false;
  const char* kernel_cmdline = "";  // NUL-terminated, inside the multiboot command line
};

// Fills `options`; returns nullptr, or a message naming what was wrong. `error_word`
// points at the offending word (`error_word_length` bytes) when there is one.
const char* parse_loader_options(const char* multiboot_cmdline, loader_options& options,
                                 const char*& error_word, uint32_t& error_word_length);

const char* road_name(road chosen);

}  // namespace test_loader
