/*
 * Keeps page bookkeeping over memory that is really mapped in this process, so a handed-out
 * address can be dereferenced directly. Callers look for room with find_top_down or is_free and
 * then record it with take, which checks nothing itself. release undoes that and remembers the
 * range in a second map, so a later bad free can be recognised as a repeat. Both maps are keyed by
 * start address and hold half-open ranges that must not overlap, which is why a search needs to
 * look only at neighbouring entries. describe rebuilds the memory map from the same runs on each
 * call.
 */
#include "fake_firmware_memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace fake {

namespace {

using boot::efi::efi_memory_descriptor;

// A fixed place keeps addresses alike from run to run; anywhere below 2 GiB
// will do when it is taken.
constexpr uint64_t low_region_hint = 0x40000000;
constexpr uint64_t low_region_bytes = 256ull << 20;
constexpr uint64_t high_region_bytes = 64ull << 20;

memory_region map_region(uint64_t bytes, bool below_4gib) {
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void* at = MAP_FAILED;
  if (below_4gib) {
    // MAP_FIXED_NOREPLACE fails instead of replacing a mapping that already sits at the hint; the
    // second mmap then lets the kernel choose a low place.
    at = mmap(reinterpret_cast<void*>(low_region_hint), bytes, PROT_READ | PROT_WRITE, flags | MAP_FIXED_NOREPLACE,
              -1, 0);
    if (at == MAP_FAILED) at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags | MAP_32BIT, -1, 0);
  } else {
    at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  }
  uint64_t base = reinterpret_cast<uint64_t>(at);
  // The kernel may pick a place on the wrong side of 4 GiB, so the result is checked as well as
  // the call. A low region may end exactly at 4 GiB.
  if (at == MAP_FAILED || (below_4gib && base + bytes > (1ull << 32)) || (!below_4gib && base < (1ull << 32))) {
    std::fprintf(stderr, "fake firmware: cannot map its %s memory\n", below_4gib ? "low" : "high");
    std::abort();
  }
  return {base, bytes};
}

}  // namespace

firmware_memory::firmware_memory(bool with_high_region) {
  // The low region has to be first: low() returns the front entry and find_top_down stops after
  // index 0 when LOW_ONLY is set.
  regions_.push_back(map_region(low_region_bytes, true));
  if (with_high_region) regions_.push_back(map_region(high_region_bytes, false));
}

firmware_memory::~firmware_memory() {
  for (const memory_region& region : regions_) munmap(reinterpret_cast<void*>(region.base), region.size);
}

bool firmware_memory::contains(uint64_t address) const {
  for (const memory_region& region : regions_)
    if (address >= region.base && address < region.end()) return true;
  return false;
}

bool firmware_memory::is_free(uint64_t start, uint64_t pages) const {
  uint64_t end = start + pages * page_size;
  if (start % page_size != 0 || pages == 0 || end < start) return false;
  bool inside = false;
  for (const memory_region& region : regions_)
    if (start >= region.base && end <= region.end()) inside = true;
  if (!inside) return false;
  // Runs do not overlap, so two neighbours settle it: the first run at or after START must not
  // begin before END, and the one before must end by START. Touching runs are fine.
  auto next = runs_.lower_bound(start);
  if (next != runs_.end() && next->first < end) return false;
  if (next != runs_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second.pages * page_size > start) return false;
  }
  return true;
}

bool firmware_memory::is_allocated(uint64_t address) const {
  auto run = runs_.upper_bound(address);
  if (run == runs_.begin()) return false;
  --run;
  return address < run->first + run->second.pages * page_size;
}

std::optional<uint64_t> firmware_memory::find_top_down(uint64_t pages, uint64_t max_address, bool low_only) const {
  // The bound of 2^52 bytes, or 2^40 pages, keeps the multiplication below from wrapping.
  if (pages == 0 || pages > (1ull << 52) / page_size) return std::nullopt;
  uint64_t bytes = pages * page_size;
  std::optional<uint64_t> best;
  for (size_t i = 0; i < regions_.size(); ++i) {
    if (low_only && i > 0) break;
    const memory_region& region = regions_[i];
    // Walk the gaps of this region from the top down.
    uint64_t gap_end = region.end();
    auto run = runs_.lower_bound(region.end());
    while (true) {
      uint64_t gap_start = region.base;
      if (run != runs_.begin()) {
        auto previous = std::prev(run);
        if (previous->first >= region.base) gap_start = previous->first + previous->second.pages * page_size;
      }
      uint64_t top = gap_end;
      // MAX_ADDRESS is the last usable byte, so one is added before rounding down: 0x40004fff
      // gives a top of 0x40005000, but 0x40004ffe gives 0x40004000. Testing against top - 1 first
      // means a limit of all ones is never incremented.
      if (max_address < top - 1) top = (max_address + 1) & ~(page_size - 1);
      if (top >= gap_start + bytes && top > gap_start) {
        uint64_t start = top - bytes;
        // Lower gaps of this region can only give lower addresses, so its walk ends here; the
        // other region may still beat the result.
        if (!best || start > *best) best = start;
        break;
      }
      if (run == runs_.begin()) break;
      --run;
      if (run->first < region.base) break;
      gap_end = run->first;
    }
  }
  return best;
}

void firmware_memory::take(uint64_t start, uint64_t pages, uint32_t type, page_owner owner) {
  runs_[start] = page_run{pages, type, owner};
  forget_freed(start, start + pages * page_size);
}

free_result firmware_memory::release(uint64_t start, uint64_t pages, page_owner owner) {
  uint64_t end = start + pages * page_size;
  // The run holding START, and every page up to END allocated by OWNER.
  auto run = runs_.upper_bound(start);
  bool allocated = run != runs_.begin();
  if (allocated) {
    --run;
    allocated = run->first + run->second.pages * page_size > start;
  }
  if (allocated) {
    uint64_t covered = start;
    // The range may span several runs as long as they touch; a hole leaves covered short of END
    // and the release fails. Nothing has been changed yet, so a refused release leaves the books
    // as they were.
    for (auto at = run; at != runs_.end() && at->first <= covered && covered < end; ++at) {
      if (at->second.owner != owner) return free_result::wrong_owner;
      covered = at->first + at->second.pages * page_size;
    }
    allocated = covered >= end;
  }
  if (!allocated) {
    auto freed = freed_.upper_bound(start);
    if (freed != freed_.begin() && std::prev(freed)->second > start) return free_result::freed_before;
    return free_result::never_allocated;
  }
  // Split the first and last runs around [start, end), then drop what lies inside.
  auto split_at = [&](uint64_t address) {
    auto holder = runs_.upper_bound(address);
    if (holder == runs_.begin()) return;
    --holder;
    uint64_t holder_end = holder->first + holder->second.pages * page_size;
    // Splitting a run of 4 pages at 0x10000 at address 0x12000 leaves 2 pages at 0x10000 and adds
    // 2 at 0x12000, with the same type and owner. An address on a run's edge needs no split.
    if (holder->first < address && address < holder_end) {
      page_run tail = holder->second;
      tail.pages = (holder_end - address) / page_size;
      holder->second.pages = (address - holder->first) / page_size;
      runs_[address] = tail;
    }
  };
  split_at(start);
  split_at(end);
  runs_.erase(runs_.lower_bound(start), runs_.lower_bound(end));
  freed_[start] = end;
  return free_result::freed;
}

void firmware_memory::forget_freed(uint64_t start, uint64_t end) {
  // Freed runs overlapping a new allocation are no longer "freed before".
  auto at = freed_.upper_bound(start);
  if (at != freed_.begin()) --at;
  while (at != freed_.end() && at->first < end) {
    if (at->second <= start) {
      ++at;
      continue;
    }
    uint64_t freed_start = at->first, freed_end = at->second;
    at = freed_.erase(at);
    // What sticks out on either side stays freed: [0x1000, 0x5000) minus a new [0x2000, 0x3000)
    // leaves [0x1000, 0x2000) and [0x3000, 0x5000).
    if (freed_start < start) freed_[freed_start] = start;
    if (freed_end > end) freed_[end] = freed_end;
  }
}

// Counts runs, not pages: releasing the middle of one run leaves two.
size_t firmware_memory::live_runs(page_owner owner) const {
  size_t count = 0;
  for (const auto& [start, run] : runs_)
    if (run.owner == owner) ++count;
  return count;
}

std::vector<efi_memory_descriptor> firmware_memory::describe() const {
  std::vector<efi_memory_descriptor> map;
  auto add = [&](uint64_t start, uint64_t end, uint32_t type) {
    if (end <= start) return;
    if (!map.empty()) {
      efi_memory_descriptor& last = map.back();
      if (last.type == type && last.physical_start + last.page_count * page_size == start) {
        last.page_count += (end - start) / page_size;
        return;
      }
    }
    map.push_back(efi_memory_descriptor{type, 0, start, 0, (end - start) / page_size, 0xf});  // UC|WC|WT|WB
  };
  for (const memory_region& region : regions_) {
    uint64_t at = region.base;
    for (auto run = runs_.lower_bound(region.base); run != runs_.end() && run->first < region.end(); ++run) {
      add(at, run->first, boot::efi::EfiConventionalMemory);
      at = run->first + run->second.pages * page_size;
      add(run->first, at, run->second.type);
    }
    add(at, region.end(), boot::efi::EfiConventionalMemory);
  }
  return map;
}

}  // namespace fake
