// Page tables for the loader's own long mode: the identity map of 0-4 GiB in
// 2 MiB pages.
#pragma once

#include <stdint.h>

namespace test_loader {

struct alignas(4096) identity_map {
  uint64_t top_table[512];
  uint64_t directory_pointers[512];
  uint64_t directories[4][512];
};

void build_identity_map(identity_map& map);

}  // namespace test_loader
