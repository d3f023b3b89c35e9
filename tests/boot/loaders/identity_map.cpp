#include "identity_map.h"

#include "memory.h"

namespace test_loader {

namespace {
constexpr uint64_t present_writable = 0x3;
constexpr uint64_t large_page = 0x80;
constexpr uint64_t large_page_size = 0x200000;
}  // namespace

void build_identity_map(identity_map& map) {
  memset(&map, 0, sizeof map);
  map.top_table[0] = reinterpret_cast<uint32_t>(map.directory_pointers) | present_writable;
  for (uint32_t d = 0; d < 4; ++d) {
    map.directory_pointers[d] = reinterpret_cast<uint32_t>(map.directories[d]) | present_writable;
    for (uint32_t i = 0; i < 512; ++i)
      map.directories[d][i] = (uint64_t(d) * 512 + i) * large_page_size | large_page | present_writable;
  }
}

}  // namespace test_loader
