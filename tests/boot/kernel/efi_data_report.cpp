// The UEFI data report: the processor state the stub enters the kernel with
// (code segment, GDT limit, CR3, paging depth and the top table's first entry)
// and the tables it publishes for the kernel: the initrd record with a checksum
// of the bytes it names, the random seed's size, and the TPM event log with a
// walk of its events that lists the tagged events of PCR 9 and their SHA-256
// digests, and the unaccepted-memory table with the units still marked in it.
// The tables are read through the kernel's own 0-4 GiB identity map.
#include "efi_tables.h"
#include "kernel.h"

namespace test_kernel {

namespace {

using namespace efi;

constexpr uint64_t cr4_la57 = 1ull << 12;
constexpr uint64_t address_bits = 0x000ffffffffff000ull;
// In the UEFI byte order.
constexpr uint8_t initrd_guid[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                     0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
constexpr uint8_t seed_guid[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                   0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
constexpr uint8_t event_log_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                        0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr uint8_t unaccepted_guid[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                         0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};

// The event log record: log_size, final_events_size, log_version, the log.
constexpr uint64_t log_bytes_offset = 9;
constexpr uint32_t crypto_agile = 2;
// TCG_PCR_EVENT (the log's first event) and its Spec ID data.
constexpr uint64_t header_event_size = 28, header_event_data = 32;
constexpr uint64_t spec_id_algorithm_count = 32 + 24, spec_id_algorithms = 32 + 28;
constexpr unsigned algorithm_limit = 8;
constexpr uint16_t sha256_algorithm = 0x000b;
constexpr uint32_t ev_event_tag = 6;
constexpr uint32_t tagged_pcr = 9;
constexpr unsigned tagged_events_shown = 8;

struct found_tables {
  uint64_t initrd = 0, seed = 0, event_log = 0, unaccepted = 0;
};

found_tables find_tables(uint64_t systab, bool firmware64) {
  found_tables found;
  for_each_config_table(systab, firmware64, [&found](uint64_t, uint64_t entry, uint64_t table) {
    if (!found.initrd && same_guid(entry, initrd_guid)) found.initrd = table;
    if (!found.seed && same_guid(entry, seed_guid)) found.seed = table;
    if (!found.event_log && same_guid(entry, event_log_guid)) found.event_log = table;
    if (!found.unaccepted && same_guid(entry, unaccepted_guid)) found.unaccepted = table;
  });
  return found;
}

// The same checksum as the inputs line's: h = (h rotl 1) ^ each whole 64-bit word.
uint64_t checksum(uint64_t address, uint64_t size) {
  uint64_t h = 0;
  for (uint64_t at = 0; at + 8 <= size; at += 8) h = (h << 1 | h >> 63) ^ load<uint64_t>(address + at);
  return h;
}

void report_cpu() {
  uint16_t cs;
  struct [[gnu::packed]] {
    uint16_t limit;
    uint64_t base;
  } gdt;
  uint64_t cr3, cr4;
  asm volatile("mov %%cs, %0" : "=r"(cs));
  asm volatile("sgdt %0" : "=m"(gdt));
  asm volatile("mov %%cr3, %0" : "=r"(cr3));
  asm volatile("mov %%cr4, %0" : "=r"(cr4));
  bool five_levels = cr4 & cr4_la57;
  // The top table is mapped by the tables it heads, as the identity builder
  // relies on too.
  uint64_t pml5_0 = five_levels ? load<uint64_t>(cr3 & address_bits) : 0;
  report_line("test-kernel-efi-cpu:")
      .number("cs", cs)
      .number("gdt_limit", gdt.limit)
      .number("cr3", cr3)
      .number("la57", five_levels)
      .number("pml5_0", pml5_0)
      .send();
}

void report_initrd(uint64_t table) {
  report_line line("test-kernel-efi-initrd:");
  line.number("table", table);
  if (table) {
    uint64_t base = load<uint64_t>(table), size = load<uint64_t>(table + 8);
    bool readable = base < (1ull << 32) && size <= (1ull << 32) - base;
    line.number("base", base).number("size", size).number("sum", readable ? checksum(base, size) : 0);
  }
  line.send();
}

void report_seed(uint64_t table) {
  report_line line("test-kernel-efi-seed:");
  line.number("table", table);
  if (table) line.number("size", load<uint32_t>(table));
  line.send();
}

// The digest sizes the crypto-agile log's header event declares.
struct algorithm_list {
  uint32_t count = 0;
  uint16_t id[algorithm_limit]{}, size[algorithm_limit]{};
  int size_of(uint16_t algorithm) const {
    for (uint32_t i = 0; i < count; ++i)
      if (id[i] == algorithm) return size[i];
    return -1;
  }
};

// Walks the TCG_PCR_EVENT2 records behind the header event; reports each
// tagged event of PCR 9 and returns where the walk ended (the log's size when
// every event could be sized) and how many events it passed.
struct walk_result {
  uint64_t end, events, tagged;
};
walk_result walk_crypto_agile(uint64_t log, uint64_t log_size) {
  walk_result result{0, 0, 0};
  if (log_size < header_event_data) return result;
  uint64_t at = header_event_data + load<uint32_t>(log + header_event_size);
  algorithm_list algorithms;
  uint32_t declared = load<uint32_t>(log + spec_id_algorithm_count);
  if (declared == 0 || declared > algorithm_limit || at > log_size) return result;
  algorithms.count = declared;
  for (uint32_t i = 0; i < declared; ++i) {
    algorithms.id[i] = load<uint16_t>(log + spec_id_algorithms + i * 4);
    algorithms.size[i] = load<uint16_t>(log + spec_id_algorithms + i * 4 + 2);
  }
  result.end = at;
  while (at + 12 <= log_size) {
    uint64_t event = log + at;
    uint32_t pcr = load<uint32_t>(event), type = load<uint32_t>(event + 4), digests = load<uint32_t>(event + 8);
    if (digests != algorithms.count) break;
    uint64_t position = event + 12, sha256 = 0;
    bool sized = true;
    for (uint32_t d = 0; d < digests && sized; ++d) {
      uint16_t algorithm = load<uint16_t>(position);
      int size = algorithms.size_of(algorithm);
      if (size < 0) sized = false;
      if (algorithm == sha256_algorithm) sha256 = position + 2;
      position += 2 + (size < 0 ? 0 : size);
    }
    if (!sized || position + 4 - log > log_size) break;
    uint32_t data_size = load<uint32_t>(position);
    uint64_t data = position + 4, next = data + data_size - log;
    if (next > log_size) break;
    if (pcr == tagged_pcr && type == ev_event_tag && data_size >= 8 && result.tagged < tagged_events_shown) {
      report_line line = indexed("test-kernel-efi-event", result.tagged);
      line.number("pcr", pcr).number("tag", load<uint32_t>(data)).number("tag_size", load<uint32_t>(data + 4));
      append_text(line.line, " sha256=");
      if (sha256)
        for (unsigned i = 0; i < 32; ++i) append_hex_digits(line.line, load<uint8_t>(sha256 + i), 2);
      else
        append_text(line.line, "none");
      line.send();
      ++result.tagged;
    }
    ++result.events;
    at = result.end = next;
  }
  return result;
}

void report_event_log(uint64_t table) {
  report_line line("test-kernel-efi-event-log:");
  line.number("table", table);
  if (table) {
    uint32_t log_size = load<uint32_t>(table), version = load<uint8_t>(table + 8);
    walk_result walk{0, 0, 0};
    if (version == crypto_agile) walk = walk_crypto_agile(table + log_bytes_offset, log_size);
    line.number("log_size", log_size)
        .number("final_events_size", load<uint32_t>(table + 4))
        .number("log_version", version)
        .number("events", walk.events)
        .number("tagged", walk.tagged)
        .number("walk_end", walk.end);
  }
  line.send();
}

// The unaccepted-memory table: version, unit_size, phys_base, bitmap_size,
// then the bitmap; `marked` counts its set bits and `first_marked` is the
// lowest one (bitmap_size * 8: none). A bitmap over 1 MiB or reaching past
// 4 GiB is not read (readable=0).
constexpr uint64_t unaccepted_header_size = 24;
constexpr uint64_t unaccepted_scan_limit = 1ull << 20;

void report_unaccepted(uint64_t table) {
  report_line line("test-kernel-efi-unaccepted:");
  line.number("table", table);
  if (table) {
    uint64_t bitmap_size = load<uint64_t>(table + 16), bitmap = table + unaccepted_header_size;
    bool readable = bitmap_size <= unaccepted_scan_limit && bitmap + bitmap_size <= (1ull << 32);
    uint64_t marked = 0, first_marked = bitmap_size * 8;
    for (uint64_t i = 0; readable && i < bitmap_size; ++i) {
      uint8_t bits = load<uint8_t>(bitmap + i);
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (!(bits >> bit & 1)) continue;
        if (marked++ == 0) first_marked = i * 8 + bit;
      }
    }
    line.number("version", load<uint32_t>(table))
        .number("unit", load<uint32_t>(table + 4))
        .number("base", load<uint64_t>(table + 8))
        .number("bitmap_size", bitmap_size)
        .number("readable", readable)
        .number("marked", marked)
        .number("first_marked", first_marked);
  }
  line.send();
}

}  // namespace

void report_efi_data(const uint8_t* block) {
  report_cpu();
  bool firmware64 = block_firmware64(block);
  uint64_t systab = block_system_table(block);
  uint64_t loader_tables = enter_low_identity_map();
  found_tables tables = find_tables(systab, firmware64);
  report_initrd(tables.initrd);
  report_seed(tables.seed);
  // The tagged events come before the summary line, which the cases wait for.
  report_event_log(tables.event_log);
  report_unaccepted(tables.unaccepted);
  leave_low_identity_map(loader_tables);
}

}  // namespace test_kernel
