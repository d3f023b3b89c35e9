// The fake firmware's physical memory: a region below 4 GiB (shared by both
// widths) and, for 64-bit firmware, one above it, handed out in 4 KiB pages.
// Every allocated run keeps its UEFI memory type and who asked for it, so the
// memory map can be built from it and frees can be checked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "efi/efi_types.h"

namespace fake {

inline constexpr uint64_t page_size = 4096;

enum class page_owner { firmware, pages, pool };

struct memory_region {
  uint64_t base;
  uint64_t size;
  uint64_t end() const { return base + size; }
};

struct page_run {
  uint64_t pages;
  uint32_t type;
  page_owner owner;
};

enum class free_result { freed, never_allocated, freed_before, wrong_owner };

class firmware_memory {
 public:
  explicit firmware_memory(bool with_high_region);
  ~firmware_memory();
  firmware_memory(const firmware_memory&) = delete;
  firmware_memory& operator=(const firmware_memory&) = delete;

  const memory_region& low() const { return regions_.front(); }
  bool contains(uint64_t address) const;

  // The highest free run of PAGES whose last byte is at most MAX_ADDRESS; LOW_ONLY
  // keeps it in the region below 4 GiB.
  std::optional<uint64_t> find_top_down(uint64_t pages, uint64_t max_address, bool low_only) const;
  bool is_free(uint64_t start, uint64_t pages) const;
  bool is_allocated(uint64_t address) const;
  void take(uint64_t start, uint64_t pages, uint32_t type, page_owner owner);
  // Gives back exactly [start, start + pages): every page must belong to OWNER.
  free_result release(uint64_t start, uint64_t pages, page_owner owner);

  size_t live_runs(page_owner owner) const;
  const std::map<uint64_t, page_run>& runs() const { return runs_; }
  // The regions as descriptors: runs with their types, gaps as conventional memory;
  // neighbours of one type merged, as firmware reports them.
  std::vector<boot::efi::efi_memory_descriptor> describe() const;

 private:
  void forget_freed(uint64_t start, uint64_t end);
  std::vector<memory_region> regions_;
  std::map<uint64_t, page_run> runs_;     // allocated, by start
  std::map<uint64_t, uint64_t> freed_;    // start -> end of runs given back since
};

}  // namespace fake
