// The physical half of the placement: walk the usable memory (the UEFI map
// when booted through UEFI, else the block's E820 map), cut every region to the
// allowed window, the immovable ranges and around the avoided regions, record
// the pieces as slot areas and pick one 2 MiB slot uniformly over all of them.
#include "boot/boot_params.h"
#include "decompressor/console.h"
#include "decompressor/memory.h"
#include "decompressor/physical_memory.h"
#include "kaslr/boot_random.h"
#include "kaslr/placement.h"
#include "kaslr/soft_reserve.h"

namespace boot {

namespace {

constexpr uint64_t uefi_page_size = 4096;
constexpr uint32_t uefi_conventional_memory = 7;
constexpr uint32_t uefi_unaccepted_memory = 15;
constexpr uint64_t uefi_attribute_more_reliable = 1ull << 16;
constexpr uint64_t uefi_attribute_specific_purpose = 1ull << 18;

// UEFI memory descriptor (UEFI specification layout).
struct uefi_memory_descriptor {
  // Only the leading fields are read; the distance between descriptors comes from the boot block,
  // not from this size.
  uint32_t type;
  uint32_t pad;
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t page_count;
  uint64_t attributes;
};
static_assert(sizeof(uefi_memory_descriptor) == 40);

// indirect_record data: the region it describes.
struct indirect_region {
  uint32_t type;
  uint32_t unused;
  uint64_t length;
  uint64_t address;
};
static_assert(sizeof(indirect_region) == 24);

// Alignment must be a power of two. A wrapped sum would give a small address that looks valid, so
// it becomes the maximum, which the callers' end comparisons reject.
uint64_t round_up(uint64_t value, uint64_t alignment) {
  uint64_t rounded = (value + alignment - 1) & ~(alignment - 1);
  return rounded < value ? UINT64_MAX : rounded;  // past every end
}

uint64_t round_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

// Collects, over many candidates, the one that overlaps [cur, end) and starts lowest. The scan
// relies on this: everything between cur and that start is then free of avoided regions.
struct overlap_search {
  uint64_t cur, end;
  bool found = false;
  memory_range lowest{};

  void consider(uint64_t start, uint64_t size) {
    // An empty range strictly inside the window would pass the overlap test below and split the
    // piece for nothing.
    if (size == 0) return;
    // Ranges are half-open, so a region that ends at cur or starts at end does not count.
    if (!(start < end && cur < saturating_end(start, size))) return;
    if (!found || start < lowest.start) {
      found = true;
      lowest = {start, size};
    }
  }
};

// The overlapping candidate with the lowest start (the first of equal ones).
bool lowest_overlap(uint64_t cur, uint64_t end, memory_range* hit) {
  overlap_search search{cur, end};
  for (const memory_range& region : avoid_regions) search.consider(region.start, region.size);
  // The setup_data nodes form a linked list in physical memory that ends at address 0. Each node
  // is avoided together with its payload.
  for (uint64_t node = boot_params_pointer->header_copy.setup_data_head; node != 0;) {
    setup_data header = read_physical<setup_data>(node);
    search.consider(node, sizeof(setup_data) + uint64_t(header.length));
    if (header.type == indirect_record) {
      indirect_region target = read_physical<indirect_region>(node + sizeof(setup_data));
      // An indirect record's payload describes a further region, which is avoided as well as the
      // node. A target that is itself marked indirect is not followed.
      if (target.type != indirect_record) search.consider(target.address, target.length);
    }
    node = header.next;
  }
  *hit = search.lowest;
  return search.found;
}

// When the table is full the piece is dropped and slot_total stays unchanged, so the total keeps
// matching the sum of the stored counts.
void store_slot_area(uint64_t start, uint64_t count) {
  if (slot_area_count >= slot_area_capacity) return;
  slot_areas[slot_area_count++] = {start, count};
  slot_total += count;
}

// Size must be at least image_size, or the subtraction wraps. A 16 MiB piece and a 6 MiB image
// give 10 / 2 + 1 = 6 slots, the last starting 10 MiB in and ending at the piece's end.
uint64_t slots_in(uint64_t size, uint64_t image_size) { return ((size - image_size) >> 21) + 1; }

bool is_uefi_boot(const boot_params& block) {
  const char* signature = block.uefi.uefi_loader_signature;
  return strncmp(signature, "EL32", 4) == 0 || strncmp(signature, "EL64", 4) == 0;
}

void walk_uefi_map(const boot_params& block, uint64_t minimum, uint64_t image_size) {
  const uefi_info& info = block.uefi;
  uint64_t map = info.uefi_memmap_low | uint64_t(info.uefi_memmap_high) << 32;
  // A descriptor size that cannot hold a descriptor describes no descriptors.
  uint64_t count = info.uefi_desc_size < sizeof(uefi_memory_descriptor)
                       ? 0 : info.uefi_memmap_size / info.uefi_desc_size;
  auto descriptor = [&](uint64_t i) {
    // Steps by the size the map reports, since descriptors may be larger than the struct.
    return read_physical<uefi_memory_descriptor>(map + i * info.uefi_desc_size);
  };

  // With mirrored memory present, only mirrored memory is used.
  bool mirrored = false;
  // Needs a full pass of its own: a mirrored descriptor late in the map excludes ordinary ones
  // before it.
  for (uint64_t i = 0; i < count; ++i)
    if (descriptor(i).attributes & uefi_attribute_more_reliable) mirrored = true;

  for (uint64_t i = 0; i < count; ++i) {
    uefi_memory_descriptor d = descriptor(i);
    if (d.type != uefi_conventional_memory && d.type != uefi_unaccepted_memory) continue;
    if ((d.attributes & uefi_attribute_specific_purpose) && soft_reserve_honoured()) continue;
    if (mirrored && !(d.attributes & uefi_attribute_more_reliable)) continue;
    // A page count whose byte size does not fit in 64 bits is clamped; the scan later cuts the end
    // to memory_limit.
    uint64_t size = d.page_count > UINT64_MAX / uefi_page_size ? UINT64_MAX : d.page_count * uefi_page_size;
    // True means the slot table is full, so further descriptors could add nothing.
    if (scan_region_immovable({d.physical_start, size}, minimum, image_size)) return;
  }
}

void walk_e820_map(const boot_params& block, uint64_t minimum, uint64_t image_size) {
  // The count byte can claim more entries than the block holds.
  uint32_t count = block.memory_map_count;
  if (count > memory_map_capacity) count = memory_map_capacity;
  for (uint32_t i = 0; i < count; ++i) {
    const memory_map_entry& entry = block.memory_map[i];
    if (entry.type != memory_type_usable) continue;
    if (scan_region_immovable({entry.base, entry.length}, minimum, image_size)) return;
  }
}

}  // namespace

// With two pages to reserve, a piece from 0.5 to 4.5 GiB holds whole pages from 1 to 4 GiB. The
// pages from 1 to 3 GiB are kept out, leaving 0.5 to 1 GiB and 3 to 4.5 GiB as slot areas, each
// only if the image fits.
void record_region_slots(const memory_range& piece, uint64_t image_size) {
  uint64_t start = piece.start;
  uint64_t end = start + piece.size;
  if (gb_pages_to_reserve == 0) {
    store_slot_area(start, slots_in(piece.size, image_size));
    return;
  }
  uint64_t gb_start = round_up(start, gb_page_size);
  uint64_t gb_end = round_down(end, gb_page_size);
  // No whole 1 GiB page fits, so the piece is used in full and the reservation is left for later
  // pieces.
  if (gb_start >= gb_end) {
    store_slot_area(start, slots_in(piece.size, image_size));
    return;
  }
  if (gb_start >= start + image_size) store_slot_area(start, slots_in(gb_start - start, image_size));

  uint64_t whole_pages = (gb_end - gb_start) >> 30;
  if (gb_pages_to_reserve < whole_pages) {
    gb_end = gb_start + (gb_pages_to_reserve << 30);  // only the lowest pages stay free
    gb_pages_to_reserve = 0;
  } else {
    // Every whole page here is kept out, and the remainder carries over to the next pieces, so the
    // order of the walk decides which pages are reserved.
    gb_pages_to_reserve -= whole_pages;
  }
  // The tail starts on a 1 GiB boundary and therefore also meets the 2 MiB alignment of slot
  // areas.
  if (end >= gb_end + image_size) store_slot_area(gb_end, slots_in(end - gb_end, image_size));
}

void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
  if (slot_area_count >= slot_area_capacity) return;
  uint64_t cur = start > minimum ? start : minimum;
  uint64_t end = saturating_end(start, size);
  if (end > memory_limit) end = memory_limit;

  // Each round records the gap before the lowest overlap and resumes behind it. With cur at 16
  // MiB, a 32 MiB image and a hit at 100 MiB of 5 MiB, the gap yields 27 slots and the scan goes
  // on at 106 MiB. An overlap always ends above cur, so the loop advances.
  for (;;) {
    cur = round_up(cur, placement_alignment);
    // The first test keeps end - cur from wrapping when alignment or a skipped region has moved
    // cur past the end.
    if (end < cur || end - cur < image_size) return;
    memory_range hit;
    if (!lowest_overlap(cur, end, &hit)) {
      record_region_slots({cur, end - cur}, image_size);
      return;
    }
    if (hit.start >= cur + image_size) record_region_slots({cur, hit.start - cur}, image_size);
    if (slot_area_count >= slot_area_capacity) return;
    cur = saturating_end(hit.start, hit.size);
  }
}

bool scan_region_immovable(const memory_range& region, uint64_t minimum, uint64_t image_size) {
  // With no known immovable ranges the whole region is eligible.
  if (immovable_region_count == 0) {
    scan_region_for_slots(region.start, region.size, minimum, image_size);
    return slot_area_count == slot_area_capacity;
  }
  uint64_t region_end = saturating_end(region.start, region.size);
  for (int i = 0; i < immovable_region_count; ++i) {
    const memory_range& range = immovable_regions[i];
    uint64_t range_end = saturating_end(range.start, range.size);
    // Skipping disjoint ranges also ensures that the intersection below has no negative size.
    if (!(range.start < region_end && region.start < range_end)) continue;
    uint64_t start = range.start > region.start ? range.start : region.start;
    uint64_t end = range_end < region_end ? range_end : region_end;
    scan_region_for_slots(start, end - start, minimum, image_size);
    if (slot_area_count == slot_area_capacity) return true;
  }
  return false;
}

uint64_t pick_physical_address(uint64_t minimum, uint64_t image_size) {
  slot_area_count = 0;
  slot_total = 0;
  const boot_params& block = *boot_params_pointer;
  if (is_uefi_boot(block))
    walk_uefi_map(block, minimum, image_size);
  else
    walk_e820_map(block, minimum, image_size);

  uint64_t candidate = 0;
  if (slot_total != 0) {
    // Treats all areas as one numbered row of slots. With counts 27 and 6, slot 30 passes the
    // first area and becomes slot 3 of the second, 6 MiB above its start.
    uint64_t slot = boot_random("Physical") % slot_total;
    for (uint32_t i = 0; i < slot_area_count; ++i) {
      if (slot < slot_areas[i].count) {
        candidate = slot_areas[i].start + slot * placement_alignment;
        break;
      }
      slot -= slot_areas[i].count;
    }
  }
  // Also catches an empty search: candidate is then still 0, below any nonzero minimum.
  if (candidate < minimum || saturating_end(candidate, image_size) > memory_limit) {
    warn("Invalid physical address chosen!\n");
    return 0;
  }
  return candidate;
}

}  // namespace boot
