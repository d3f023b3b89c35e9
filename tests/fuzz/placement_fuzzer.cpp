// libFuzzer target for the placement choice: random memory maps (E820 or UEFI),
// setup_data chains with indirect records, SRAT ranges, command lines built from
// the placement options, and the random numbers the choice draws. Nothing may
// crash, the virtual base must stay in its window, and every physical address
// chosen must be one of the slots the brute-force oracle of the unit tests finds.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/command_line.h"
#include "decompressor/console.h"
#include "decompressor/firmware_tables.h"
#include "decompressor/heap.h"
#include "fake_cpu.h"
#include "kaslr/kaslr.h"
#include "kaslr/placement.h"
#include "paging/paging_depth.h"
#include "slot_oracle.h"

namespace {

// Turns one fuzz input into a loader environment, runs the real placement on it and checks the
// result. The build functions fill a fixture with tables and store their host addresses in its
// boot_params block, which the loader reaches through boot::boot_params_pointer. The entry point
// resets loader globals first, then builds the tables, queues the random draws, parses the options
// once to learn the huge-page reservation and calls randomize_kernel_location. Afterwards
// oracle_input restates the fixture, with ranges the loader itself recorded, in the form
// test::slot_is_valid takes. A broken rule ends in fail, whose abort libFuzzer reports as a crash.
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// Global because boot_random has no access to the fixture. Four values are queued per run and the
// rest cleared after it, so no draw leaks into the next input.
std::deque<uint64_t> random_values;

[[noreturn]] void fail(const char* what, uint64_t value = 0) {
  std::fprintf(stderr, "placement fuzzer: %s (%#llx)\n", what, static_cast<unsigned long long>(value));
  std::abort();
}

// True one time in n; false once the input is used up, so that short inputs
// take the common paths.
bool one_in(FuzzedDataProvider& in, int n) { return in.ConsumeIntegralInRange<int>(0, n - 1) == n - 1; }

// Addresses mostly within 16 GiB, now and then anywhere.
uint64_t address(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 5: return in.ConsumeIntegral<uint64_t>();
    // Within 4 GiB of the top, so that base plus length can wrap past 64 bits.
    case 6: return UINT64_MAX - in.ConsumeIntegralInRange<uint64_t>(0, 4 * GiB);
    case 7: return in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 40);
    // A 2 MiB multiple plus zero to three pages, so that both aligned and slightly misaligned
    // starts occur: 3 and 1 give 0x601000.
    default: return in.ConsumeIntegralInRange<uint64_t>(0, 8192) * 2 * MiB + in.ConsumeIntegralInRange<uint64_t>(0, 3) * 4096;
  }
}

uint64_t length(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 4: return in.ConsumeIntegral<uint64_t>();
    // Empty ranges are legal input and must add no slot.
    case 5: return 0;
    default: return in.ConsumeIntegralInRange<uint64_t>(64 * MiB, 8 * GiB);
  }
}

std::string number(FuzzedDataProvider& in) {
  // "16E" is 2^64 and so does not fit in 64 bits. The index ranges below are written out by hand
  // and must follow the size of both arrays.
  static const char* const usual[] = {"1G", "2M", "1024M", "16E", "0", "1", "3", "64M", "0x10000000", "4G", "2G", "512M"};
  if (!one_in(in, 3)) return usual[in.ConsumeIntegralInRange<int>(0, 11)];
  static const char* const suffixes[] = {"", "K", "M", "G", "T", "P", "E", "k", "m", "g"};
  char text[48];
  uint64_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 4096) : in.ConsumeIntegral<uint64_t>();
  std::snprintf(text, sizeof text, in.ConsumeBool() ? "%llu" : "0x%llx", static_cast<unsigned long long>(n));
  return std::string(text) + suffixes[in.ConsumeIntegralInRange<int>(0, 9)];
}

// Joins up to twelve words drawn from the table or from raw input. A word ending in '=' gets a
// value; "memmap=" gets one to six items separated by commas, such as "memmap=64M@1G,2M".
std::string command_line(FuzzedDataProvider& in) {
  static const char* const words[] = {"memmap=", "mem=", "hugepagesz=", "hugepages=", "--", "nokaslr", "quiet",
                                      "acpi=off", "acpi=rsdt", "mem=nopentium", "memmap=exactmap",
                                      "default_hugepagesz=", "\"", "memmap", "mem", "console=ttyS0"};
  std::string line;
  for (int i = 0, n = in.ConsumeIntegralInRange<int>(0, 12); i < n; ++i) {
    if (!line.empty()) line += in.ConsumeBool() ? " " : "\t ";
    // 0 to 15 index the table; 16 and 17 select random text, so the range must grow with the
    // table.
    int pick = in.ConsumeIntegralInRange<int>(0, 17);
    if (pick >= 16) {
      line += in.ConsumeRandomLengthString(24);
      continue;
    }
    std::string word = words[pick];
    // A run with nokaslr skips the slot checks, so seven out of eight are swapped for a harmless
    // word.
    if (word == "nokaslr" && !one_in(in, 8)) word = "quiet";  // mostly randomising
    line += word;
    if (word.back() != '=') continue;
    for (int item = 0, items = word == "memmap=" ? in.ConsumeIntegralInRange<int>(1, 6) : 1; item < items; ++item) {
      if (item) line += ',';
      line += number(in);
      if (word == "memmap=" && in.ConsumeBool()) {
        // The 'x' is no memmap separator; it makes a malformed item.
        line += "@#$!x"[in.ConsumeIntegralInRange<int>(0, 4)];
        line += number(in);
      }
    }
  }
  return line;
}

// Everything the placement reads, kept alive for one run.
struct fixture {
  // Holds raw addresses of the buffers below, so once a builder has stored an address, that buffer
  // must not be reallocated.
  boot::boot_params block{};
  std::string line;
  std::vector<std::vector<uint8_t>> records;
  std::vector<uint8_t> uefi_map;
  std::vector<uint8_t> srat, xsdt, root_pointer;

  template <typename T>
  static void put(std::vector<uint8_t>& bytes, size_t at, T value) {
    // Grows the buffer as needed, which may move it: take address_of only after the last put that
    // can extend it. The memcpy allows unaligned offsets.
    if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
  }
  static uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }
};

// 40 bytes without padding. Maps may use a larger stride, so entries are located by uefi_desc_size
// and never by indexing an array of this type.
struct uefi_descriptor {
  uint32_t type, pad;
  uint64_t physical_start, virtual_start, pages, attributes;
};

void build_e820(FuzzedDataProvider& in, fixture& f) {
  int count = 0;
  if (!one_in(in, 8)) {  // a PC's low memory and the RAM above 1 MiB
    f.block.memory_map[count++] = {0, 0x9fc00, 1};
    f.block.memory_map[count++] = {0x100000, in.ConsumeIntegralInRange<uint64_t>(256, 3072) * MiB, 1};
  }
  // Up to 130 more entries are asked for, so the capacity test is what keeps the writes inside the
  // table when it fills up.
  for (int i = 0, n = in.ConsumeIntegralInRange<int>(0, 130); i < n && count < int(boot::memory_map_capacity); ++i) {
    uint32_t type = one_in(in, 4) ? in.ConsumeIntegralInRange<uint32_t>(0, 8) : 1;
    f.block.memory_map[count++] = {address(in), length(in), type};
  }
  // Now and then the count disagrees with the entries written. Surplus entries within the table
  // are still zero, hence of type 0 and not usable.
  f.block.memory_map_count = one_in(in, 8) ? in.ConsumeIntegral<uint8_t>() : uint8_t(count);
}

void build_uefi_map(FuzzedDataProvider& in, fixture& f) {
  // Sizes below 40 cannot hold a descriptor; the oracle then expects no usable memory from the
  // map.
  uint32_t descriptor_size = one_in(in, 4) ? in.ConsumeIntegralInRange<uint32_t>(0, 64) : 48;
  int count = 1 + in.ConsumeIntegralInRange<int>(0, 40);
  // Room for at least 40 bytes per entry whatever the stride, plus a zeroed tail that a random map
  // size may take in.
  f.uefi_map.assign(size_t(count) * (descriptor_size > 40 ? descriptor_size : 40) + 64, 0);
  for (int i = 0; i < count; ++i) {
    static const uint32_t types[] = {7, 7, 7, 15, 4, 3, 0};
    // One in four page counts is any 64-bit value, so its byte length can overflow. Bits 16 and 18
    // of the attributes are the two that oracle_input filters on.
    uefi_descriptor d{types[in.ConsumeIntegralInRange<int>(0, 6)], 0, address(in), 0,
                      one_in(in, 4) ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegralInRange<uint64_t>(0, 1 << 21),
                      (one_in(in, 3) ? 1ull << 16 : 0) | (one_in(in, 4) ? 1ull << 18 : 0)};
    // The first entry is ordinary memory from 1 MiB, 0x10000 to 0xc0000 pages or 256 MiB to 3 GiB
    // long, so that most maps offer some slots.
    if (i == 0) d = {7, 0, 0x100000, 0, in.ConsumeIntegralInRange<uint64_t>(0x10000, 0xc0000), 0};
    if (size_t(i) * descriptor_size + sizeof d <= f.uefi_map.size())
      std::memcpy(f.uefi_map.data() + size_t(i) * descriptor_size, &d, sizeof d);
  }
  std::memcpy(f.block.uefi.uefi_loader_signature, one_in(in, 2) ? "EL32" : "EL64", 4);
  uint64_t map = fixture::address_of(f.uefi_map.data());
  f.block.uefi.uefi_memmap_low = uint32_t(map);
  f.block.uefi.uefi_memmap_high = uint32_t(map >> 32);
  f.block.uefi.uefi_desc_size = descriptor_size;
  // The random size need not be a multiple of the stride; the oracle's division drops a partial
  // last entry.
  f.block.uefi.uefi_memmap_size = one_in(in, 4) ? in.ConsumeIntegralInRange<uint32_t>(0, uint32_t(f.uefi_map.size()))
                                                 : uint32_t(count) * descriptor_size;
}

void build_setup_data(FuzzedDataProvider& in, fixture& f) {
  // Points at the field that must receive the next record's address: first the header's, then the
  // first eight bytes of each record. The last one stays zero and ends the chain.
  uint64_t* link = &f.block.header_copy.setup_data_head;
  for (int i = 0, n = in.ConsumeIntegralInRange<int>(0, 4); i < n; ++i) {
    bool indirect = one_in(in, 2);
    // An indirect record carries exactly 24 bytes: inner type at 16, target length at 24 and
    // target address at 32, which makes 40 bytes with the 16-byte header.
    uint32_t data_length = indirect ? 24 : in.ConsumeIntegralInRange<uint32_t>(0, 256);
    std::vector<uint8_t>& r = f.records.emplace_back(16 + data_length, 0);
    fixture::put<uint32_t>(r, 8, indirect ? boot::indirect_record : in.ConsumeIntegralInRange<uint32_t>(1, 7));
    fixture::put<uint32_t>(r, 12, data_length);
    if (indirect) {
      // An inner type that is itself indirect names no target to avoid, and oracle_input leaves it
      // out accordingly.
      fixture::put<uint32_t>(r, 16, one_in(in, 4) ? boot::indirect_record : 3u);
      fixture::put<uint64_t>(r, 24, length(in));
      fixture::put<uint64_t>(r, 32, address(in));
    }
  }
  for (std::vector<uint8_t>& r : f.records) {
    *link = fixture::address_of(r.data());
    link = reinterpret_cast<uint64_t*>(r.data());
  }
}

// An XSDT with one SRAT of random memory-affinity entries.
void build_srat(FuzzedDataProvider& in, fixture& f) {
  // Without a table acpi_root_pointer stays zero.
  if (!one_in(in, 3)) return;
  f.srat.assign(48, 0);
  std::memcpy(f.srat.data(), "SRAT", 4);
  for (int i = 0, n = in.ConsumeIntegralInRange<int>(0, 70); i < n; ++i) {
    size_t at = f.srat.size();
    fixture::put<uint8_t>(f.srat, at, 1);
    fixture::put<uint8_t>(f.srat, at + 1, 40);
    // The first range starts at 0 and spans 1 MiB to 4 GiB, so that low memory is often covered;
    // the others may lie anywhere.
    fixture::put<uint64_t>(f.srat, at + 8, i == 0 ? 0 : address(in));
    fixture::put<uint64_t>(f.srat, at + 16, i == 0 ? in.ConsumeIntegralInRange<uint64_t>(1, 4096) * MiB : length(in));
    fixture::put<uint32_t>(f.srat, at + 28, in.ConsumeIntegralInRange<uint32_t>(0, 3));
    // Pads the entry to the 40 bytes its length byte announces, so that the next one starts in the
    // right place.
    f.srat.resize(at + 40);
  }
  // The length is known only now, and the address stored in the XSDT is valid only because the
  // SRAT no longer grows after this.
  fixture::put<uint32_t>(f.srat, 4, uint32_t(f.srat.size()));
  f.xsdt.assign(44, 0);
  std::memcpy(f.xsdt.data(), "XSDT", 4);
  fixture::put<uint32_t>(f.xsdt, 4, 44);
  fixture::put<uint64_t>(f.xsdt, 36, fixture::address_of(f.srat.data()));
  f.root_pointer.assign(36, 0);
  std::memcpy(f.root_pointer.data(), "RSD PTR ", 8);
  f.root_pointer[15] = 2;
  fixture::put<uint64_t>(f.root_pointer, 24, fixture::address_of(f.xsdt.data()));
  f.block.acpi_root_pointer = fixture::address_of(f.root_pointer.data());
}

// The oracle's view of the memory the walk was given.
test::walk_input oracle_input(const fixture& f, uint64_t minimum, uint64_t image_size, uint64_t gb_pages) {
  // Must run after the placement, since memory_limit, immovable_regions and avoid_regions are
  // loader globals read as that run left them. gb_pages is passed in because the loader's own
  // counter has changed by then.
  test::walk_input w;
  w.minimum = minimum;
  w.image_size = image_size;
  w.memory_limit = boot::memory_limit;
  w.gb_pages_to_reserve = gb_pages;
  const boot::uefi_info& u = f.block.uefi;
  if (std::memcmp(u.uefi_loader_signature, "EL64", 4) == 0 || std::memcmp(u.uefi_loader_signature, "EL32", 4) == 0) {
    // Matches the builder: strides under 40 yield nothing, and any larger one keeps each 40-byte
    // copy inside the map.
    uint64_t count = u.uefi_desc_size < 40 ? 0 : u.uefi_memmap_size / u.uefi_desc_size;
    std::vector<uefi_descriptor> ds;
    for (uint64_t i = 0; i < count; ++i) {
      uefi_descriptor d;
      std::memcpy(&d, f.uefi_map.data() + i * u.uefi_desc_size, sizeof d);
      ds.push_back(d);
    }
    bool mirrored = false;
    // Needs its own pass: a single entry with bit 16, whatever its type, rules out usable entries
    // without it, including earlier ones.
    for (const uefi_descriptor& d : ds) mirrored |= (d.attributes >> 16) & 1;
    for (const uefi_descriptor& d : ds) {
      if (d.type != 7 && d.type != 15) continue;
      if ((d.attributes >> 18) & 1) continue;
      if (mirrored && !((d.attributes >> 16) & 1)) continue;
      // Saturates instead of wrapping, so that a huge page count does not turn into a short range.
      w.usable.push_back({d.physical_start, d.pages > UINT64_MAX / 4096 ? UINT64_MAX : d.pages * 4096});
    }
  } else {
    // The count may exceed the table, so both bounds are needed.
    for (uint32_t i = 0; i < f.block.memory_map_count && i < boot::memory_map_capacity; ++i)
      if (f.block.memory_map[i].type == 1) w.usable.push_back({f.block.memory_map[i].base, f.block.memory_map[i].length});
  }
  for (int i = 0; i < boot::immovable_region_count; ++i) w.immovable.push_back(boot::immovable_regions[i]);
  for (const boot::memory_range& r : boot::avoid_regions) w.avoided.push_back(r);
  for (const std::vector<uint8_t>& r : f.records) {
    uint32_t type, data_length;
    std::memcpy(&type, r.data() + 8, 4);
    std::memcpy(&data_length, r.data() + 12, 4);
    // The record itself must survive as well as the memory it points to, so header and data are
    // avoided together.
    w.avoided.push_back({fixture::address_of(r.data()), 16 + uint64_t(data_length)});
    if (type != boot::indirect_record) continue;
    uint32_t inner;
    uint64_t target_length, target;
    std::memcpy(&inner, r.data() + 16, 4);
    std::memcpy(&target_length, r.data() + 24, 8);
    std::memcpy(&target, r.data() + 32, 8);
    if (inner != boot::indirect_record) w.avoided.push_back({target, target_length});
  }
  return w;
}

}  // namespace

// The placement's random numbers come from the input.
namespace boot {
uint64_t boot_random(const char*) {
  // Zero once the queue is empty, so further draws stay deterministic and a crash can be replayed.
  if (random_values.empty()) return 0;
  uint64_t value = random_values.front();
  random_values.pop_front();
  return value;
}
}  // namespace boot

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  fixture f;
  // The process lives through many inputs, so the loader state set here is put back each time;
  // otherwise a result would depend on earlier runs.
  boot::boot_params_pointer = &f.block;
  boot::port_io_table = {};
  boot::early_serial_port = 0;
  boot::screen_cols = boot::screen_lines = 0;
  boot::heap_start = reinterpret_cast<uintptr_t>(boot::heap_area);
  boot::heap_end = boot::heap_start + boot::heap_size;
  boot::heap_next = 0;
  boot::heap_live_count = 0;
  boot::five_level_enabled = one_in(in, 4);

  // 16 MiB to 1200 MiB, half the time off the 2 MiB grid so that the rounding of the minimum
  // matters.
  uint64_t output = in.ConsumeIntegralInRange<uint64_t>(8, 600) * 2 * MiB + (one_in(in, 2) ? 0x34000 : 0);
  uint64_t image_size = in.ConsumeIntegralInRange<uint64_t>(1, 32) * 2 * MiB + (one_in(in, 2) ? 0x1000 : 0);
  // Up to 2 GiB, to reach kernels too large for the virtual window and for the oracle's 1 GiB page
  // account.
  if (one_in(in, 16)) image_size = in.ConsumeIntegralInRange<uint64_t>(1, 2 * GiB);
  f.block.header_copy.required_memory = in.ConsumeIntegralInRange<uint32_t>(0, 64 * MiB);
  // The compressed image lies at or above the output, at most required_memory past it.
  uint64_t input = output + in.ConsumeIntegralInRange<uint64_t>(0, f.block.header_copy.required_memory);
  f.block.header_copy.initrd_address = in.ConsumeIntegral<uint32_t>();
  f.block.header_copy.initrd_length = in.ConsumeIntegral<uint32_t>();
  f.block.initrd_address_high = one_in(in, 4) ? in.ConsumeIntegral<uint32_t>() : 0;

  // Only one map is filled; in a UEFI run the E820 count stays zero.
  if (one_in(in, 4)) build_uefi_map(in, f);
  else build_e820(in, f);
  build_setup_data(in, f);
  build_srat(in, f);
  bool with_line = !one_in(in, 16);
  // Drawn even when it will not be passed, so with_line does not shift the meaning of the input
  // that follows.
  f.line = command_line(in);
  // "acpi_rsdp" names a root pointer that the SRAT scan reads; here that would
  // be any address of the host process: one within the identity mapping's reach
  // is read as it stands, any other one stops the loader, which the placement
  // must never do.
  for (size_t at; (at = f.line.find("acpi_rsdp")) != std::string::npos;) f.line[at] = 'X';
  if (with_line) {
    // Taken after the edits above; the string must not change from here on.
    uint64_t line = fixture::address_of(f.line.c_str());
    f.block.header_copy.cmdline_address = uint32_t(line);
    f.block.cmdline_address_high = uint32_t(line >> 32);
  }
  for (int i = 0; i < 4; ++i) random_values.push_back(in.ConsumeIntegral<uint64_t>());

  // The loader's own search decides, because random text can also spell the word and quotes can
  // surround it.
  bool randomising = boot::find_option_word("nokaslr") == 0;
  uint64_t gb_pages = 0;
  if (randomising) {
    // What the options ask to reserve, before the walk consumes it.
    boot::reset_placement_state();
    boot::memory_limit = 1ull << 46;
    boot::parse_placement_options(boot::command_line_address());
    gb_pages = boot::gb_pages_to_reserve;
  }

  // Starts at the current output, so an unchanged value later means the kernel stayed where it
  // was.
  uint64_t chosen = output;
  uint64_t virtual_base = boot::default_virtual_base;
  try {
    boot::randomize_kernel_location(reinterpret_cast<const uint8_t*>(uintptr_t(input)), 0x300000, &chosen,
                                    image_size, &virtual_base);
  } catch (const fake::halted&) {
    // Any input must let the placement return, even if it finds no slot.
    fail("fatal stop");
  }
  random_values.clear();

  if (!randomising) {
    if (chosen != output || virtual_base != boot::default_virtual_base) fail("nokaslr moved the kernel");
    return 0;
  }
  if (image_size <= boot::virtual_window) {
    // The image must end by 1 GiB: a 64 MiB kernel may start no higher than 0x3c000000.
    if (virtual_base % (2 * MiB) || virtual_base < boot::default_virtual_base ||
        virtual_base + image_size > 0x40000000)
      fail("virtual base out of its window", virtual_base);
  } else if (virtual_base != boot::default_virtual_base) {
    fail("virtual base moved for a kernel larger than the window", virtual_base);
  }
  // The oracle's account of reserved 1 GiB pages holds for kernels up to 1 GiB.
  if (chosen != output && (image_size <= GiB || gb_pages == 0)) {
    // The lower of output and 512 MiB, rounded up to 2 MiB: 0x1034000 becomes 0x1200000, and an
    // output at 1 GiB gives 0x20000000.
    uint64_t minimum = ((output < 0x20000000 ? output : 0x20000000) + 2 * MiB - 1) & ~(2 * MiB - 1);
    if (!test::slot_is_valid(oracle_input(f, minimum, image_size, gb_pages), chosen))
      fail("chosen address is not a slot", chosen);
  }
  return 0;
}
