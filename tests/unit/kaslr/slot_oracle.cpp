#include "slot_oracle.h"

#include <algorithm>

namespace test {

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t one_gib = 0x40000000;

uint64_t end_of(uint64_t start, uint64_t size) {
  uint64_t end = start + size;
  return end < start ? UINT64_MAX : end;
}

bool overlaps(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) { return a < b_end && b < a_end; }

bool is_free(const walk_input& in, uint64_t start, uint64_t size) {
  for (const boot::memory_range& r : in.avoided)
    if (r.size != 0 && overlaps(start, start + size, r.start, end_of(r.start, r.size))) return false;
  return true;
}

// The highest end of the avoided ranges overlapping [start, start + size); 0
// when the range is free.
uint64_t blocked_until(const walk_input& in, uint64_t start, uint64_t size) {
  uint64_t until = 0;
  for (const boot::memory_range& r : in.avoided)
    if (r.size != 0 && overlaps(start, start + size, r.start, end_of(r.start, r.size)))
      until = std::max(until, end_of(r.start, r.size));
  return until;
}

// The first aligned address at or above `value`; false when there is none.
bool align_up(uint64_t value, uint64_t alignment, uint64_t* aligned) {
  uint64_t rounded = (value + alignment - 1) & ~(alignment - 1);
  if (rounded < value) return false;
  *aligned = rounded;
  return true;
}

// The lowest 1 GiB page at or above `from` that an avoided range touches;
// UINT64_MAX when there is none.
uint64_t next_blocked_page(const walk_input& in, uint64_t from) {
  uint64_t lowest = UINT64_MAX;
  for (const boot::memory_range& r : in.avoided)
    if (r.size != 0 && r.start >= from) lowest = std::min(lowest, r.start & ~(one_gib - 1));
  return lowest;
}

// The whole 1 GiB pages of each piece kept free, in walk order while they
// last, as runs of adjacent pages ({start, bytes}). Runs are taken whole:
// pieces and the page budget can span most of the address space.
std::vector<std::vector<boot::memory_range>> reserved_pages(const walk_input& in,
                                                            const std::vector<boot::memory_range>& pieces) {
  std::vector<std::vector<boot::memory_range>> reserved(pieces.size());
  uint64_t budget = in.gb_pages_to_reserve;
  for (size_t p = 0; p < pieces.size() && budget != 0; ++p) {
    uint64_t lo = pieces[p].start, hi = lo + pieces[p].size;
    uint64_t page;
    if (!align_up(lo, one_gib, &page)) continue;
    while (budget != 0 && page <= hi && hi - page >= one_gib) {
      if (uint64_t until = blocked_until(in, page, one_gib); until != 0) {
        if (!align_up(until, one_gib, &page)) break;
        continue;
      }
      // No avoided range touches this page: the run lasts until the next
      // page one does, the end of the piece or the budget.
      uint64_t fitting = (hi - one_gib - page) / one_gib + 1;
      uint64_t blocked = next_blocked_page(in, page + one_gib);
      uint64_t free_run = blocked == UINT64_MAX ? UINT64_MAX : (blocked - page) / one_gib;
      uint64_t count = std::min({fitting, free_run, budget});
      reserved[p].push_back({page, count * one_gib});
      budget -= count;
      page += count * one_gib;
    }
  }
  return reserved;
}

bool fits_at(const walk_input& in, const boot::memory_range& piece,
             const std::vector<boot::memory_range>& reserved, uint64_t address) {
  if (address < piece.start || address > piece.start + piece.size) return false;
  if (piece.start + piece.size - address < in.image_size) return false;
  if (!is_free(in, address, in.image_size)) return false;
  for (const boot::memory_range& run : reserved)
    if (overlaps(address, address + in.image_size, run.start, run.start + run.size)) return false;
  return true;
}

}  // namespace

std::vector<boot::memory_range> walk_pieces(const walk_input& in) {
  std::vector<boot::memory_range> clips;
  for (const boot::memory_range& region : in.usable) {
    uint64_t region_end = end_of(region.start, region.size);
    if (in.immovable.empty()) {
      clips.push_back({region.start, region_end});
      continue;
    }
    for (const boot::memory_range& range : in.immovable) {
      uint64_t range_end = end_of(range.start, range.size);
      if (!overlaps(region.start, region_end, range.start, range_end)) continue;
      clips.push_back({std::max(region.start, range.start), std::min(region_end, range_end)});
    }
  }
  // As {start, size}, cut to [minimum, memory_limit].
  std::vector<boot::memory_range> pieces;
  for (const boot::memory_range& clip : clips) {
    uint64_t lo = std::max(clip.start, in.minimum);
    uint64_t hi = std::min(clip.size /* the end here */, in.memory_limit);
    pieces.push_back({lo, hi > lo ? hi - lo : 0});
  }
  return pieces;
}

std::vector<uint64_t> enumerate_slots(const walk_input& in) {
  std::vector<boot::memory_range> pieces = walk_pieces(in);
  std::vector<std::vector<boot::memory_range>> reserved = reserved_pages(in, pieces);
  std::vector<uint64_t> slots;
  for (size_t p = 0; p < pieces.size(); ++p) {
    uint64_t address;
    if (!align_up(pieces[p].start, two_mib, &address)) continue;
    for (; address <= pieces[p].start + pieces[p].size; address += two_mib)
      if (fits_at(in, pieces[p], reserved[p], address)) slots.push_back(address);
  }
  return slots;
}

bool slot_is_valid(const walk_input& in, uint64_t address) {
  if (address % two_mib != 0) return false;
  std::vector<boot::memory_range> pieces = walk_pieces(in);
  std::vector<std::vector<boot::memory_range>> reserved = reserved_pages(in, pieces);
  for (size_t p = 0; p < pieces.size(); ++p)
    if (fits_at(in, pieces[p], reserved[p], address)) return true;
  return false;
}

}  // namespace test
