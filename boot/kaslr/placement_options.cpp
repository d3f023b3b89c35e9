// The command-line options that steer the placement: "memmap" (avoided
// regions and size limits), "mem", "hugepagesz"/"hugepages" (1 GiB pages to keep
// free) and a bare "--" that ends the scan.
#include "decompressor/console.h"
#include "decompressor/heap.h"
#include "decompressor/memory.h"
#include "decompressor/number_parse.h"
#include "decompressor/option_parse.h"
#include "kaslr/placement.h"

namespace boot {

namespace {

void lower_memory_limit(uint64_t size) {
  if (size != 0 && size < memory_limit) memory_limit = size;
}

// One item of a "memmap" value; false ends the option.
bool apply_memmap_item(const char* item) {
  if (strncmp(item, "exactmap", 8) == 0) return false;
  char* after;
  uint64_t size = memparse(item, &after);
  if (after == item) return false;

  switch (*after) {
    case '@':  // memory to use: nothing to avoid
      return true;
    case '#':
    case '$':
    case '!': {
      uint64_t start = memparse(after + 1, nullptr);
      if (start != 0) {
        avoid_regions[avoid_first_memmap + memmap_region_count++] = {start, size};
        return true;
      }
      break;  // a region at 0 limits the size instead
    }
    default:
      break;
  }
  lower_memory_limit(size);
  return true;
}

void apply_memmap(const char* value) {
  if (memmap_region_count >= memmap_region_capacity) {
    if (value != nullptr) memmap_overflow = true;
    return;
  }
  if (value == nullptr) return;

  for (const char* item = value;;) {
    if (!apply_memmap_item(item)) return;
    const char* comma = strchr(item, ',');
    if (comma == nullptr) return;
    item = comma + 1;
    if (memmap_region_count >= memmap_region_capacity) {
      memmap_overflow = true;
      return;
    }
  }
}

void apply_hugepages(const char* param, const char* value) {
  if (value == nullptr) return;
  if (strcmp(param, "hugepagesz") == 0) {
    if (memparse(value, nullptr) == gb_page_size) {
      if (gb_page_size_selected) warn("Repeatedly set hugeTLB page size of 1G!\n");
      gb_page_size_selected = true;
    } else {
      gb_page_size_selected = false;
    }
  } else if (strcmp(param, "hugepages") == 0 && gb_page_size_selected) {
    uint64_t count;
    if (boot_kstrtoul(value, 0, &count) == 0)
      gb_pages_to_reserve = count;
    else
      warn("Failed to parse hugepages= boot parameter\n");
  }
}

// False when option parsing ends here ("mem" of size 0).
bool apply_mem(const char* value) {
  if (value == nullptr || strcmp(value, "nopentium") == 0) return true;
  uint64_t size = memparse(value, nullptr);
  if (size == 0) return false;
  if (size < memory_limit) memory_limit = size;
  return true;
}

}  // namespace

void parse_placement_options(uint64_t command_line) {
  const char* line = reinterpret_cast<const char*>(static_cast<uintptr_t>(command_line));
  size_t length = strnlen(line, command_line_copy_limit);
  // next_arg cuts its arguments apart in place, so it works on a copy.
  char* copy = static_cast<char*>(heap_alloc(int32_t(length + 1)));
  if (copy == nullptr) fatal_error("Failed to allocate space for tmp_cmdline");
  memcpy(copy, line, length);
  copy[length] = '\0';

  char* rest = skip_spaces(copy);
  while (*rest != '\0') {
    char* param;
    char* value;
    rest = next_arg(rest, &param, &value);
    if (value == nullptr && strcmp(param, "--") == 0) break;
    if (strcmp(param, "memmap") == 0) {
      apply_memmap(value);
    } else if (strstr(param, "hugepages") != nullptr) {
      apply_hugepages(param, value);
    } else if (strcmp(param, "mem") == 0) {
      if (!apply_mem(value)) break;
    }
  }
  heap_release(copy);
}

}  // namespace boot
