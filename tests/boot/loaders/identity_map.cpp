/*
 * Builds page tables that map the memory below identity_map_limit to itself in 2 MiB pages, under
 * four or five levels, and returns the top table's address.
 */
#include "identity_map.h"

#include "memory.h"

namespace test_loader {

namespace {
constexpr uint64_t present_writable = 0x3;
constexpr uint64_t large_page = 0x80;
constexpr uint64_t large_page_size = 0x200000;
constexpr uint32_t gib_count = identity_map_limit >> 30;

uint64_t address_of(const void* table) { return reinterpret_cast<uint32_t>(table); }
}  // namespace

uint32_t build_identity_map(identity_map& map, bool five_levels, uint32_t tables_at) {
  memset(&map, 0, sizeof map);
  for (uint32_t d = 0; d < gib_count; ++d) {
    map.directory_pointers[d] = address_of(map.directories[d]) | present_writable;
    // Entry 3 of directory 1 maps 515 * 2 MiB, which is 0x40600000.
    for (uint32_t i = 0; i < 512; ++i)
      map.directories[d][i] = (uint64_t(d) * 512 + i) * large_page_size | large_page | present_writable;
  }
  uint64_t* pml4 = map.pml4;
  uint64_t* pml5 = map.pml5;
  // Only the top levels move to tables_at: one page for four levels, or two with the pml5 first.
  // The lower tables stay in map.
  if (tables_at != 0) {
    pml5 = reinterpret_cast<uint64_t*>(tables_at);
    pml4 = five_levels ? reinterpret_cast<uint64_t*>(tables_at + 0x1000) : pml5;
    memset(pml5, 0, five_levels ? 0x2000 : 0x1000);
  }
  pml4[0] = address_of(map.directory_pointers) | present_writable;
  if (!five_levels) return reinterpret_cast<uint32_t>(pml4);
  pml5[0] = address_of(pml4) | present_writable;
  return reinterpret_cast<uint32_t>(pml5);
}

}  // namespace test_loader
