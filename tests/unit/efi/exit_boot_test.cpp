// The exit from boot services as the boot flow runs it, and the conversion of
// the final firmware map into the block's memory map.
#include "efi/exit_boot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "efi/boot_services.h"
#include "efi/firmware_call.h"
#include "efi/stub_globals.h"
#include "efi/stub_options.h"
#include "efi/unaccepted_table.h"
#include "fake_cpu.h"
#include "fake_firmware.h"
#include "memory_descriptors.h"

namespace {

struct unaccepted_record {
  // The snapshot pointers serve as a record only. exit_boot releases that snapshot before it
  // returns, so a test must not read through them.
  std::vector<std::pair<uint32_t, const boot::efi::boot_memory_map*>> prepared;
  uint32_t descriptors_readable = 0;  // in the snapshot while prepare ran
  std::vector<std::pair<uint64_t, uint64_t>> noted;
  boot::efi::efi_status answer = boot::efi::EFI_SUCCESS;
} unaccepted;

}  // namespace

namespace boot {
// Defined in namespace boot with external linkage, so that exit_boot's own calls land here. A test
// sets the answer to make this step fail.
efi::efi_status prepare_unaccepted_table(uint32_t descriptor_count, const efi::boot_memory_map* snapshot) {
  unaccepted.prepared.push_back({descriptor_count, snapshot});
  // Counted now, while the snapshot is still allocated: 20 descriptors of 48 bytes give 960 / 48 =
  // 20. It shows that the map was already filled in when this step ran.
  unaccepted.descriptors_readable = static_cast<uint32_t>(snapshot->map_size / snapshot->desc_size);
  return unaccepted.answer;
}
// The end is exclusive: 0x100 pages from 0x104000 are noted as 0x104000 to 0x204000.
void note_unaccepted_range(uint64_t start, uint64_t end) { unaccepted.noted.push_back({start, end}); }
}  // namespace boot

namespace {

using namespace boot::efi;
using boot::boot_params;
using boot::memory_map_entry;
using boot::setup_data;
using fake::firmware_width;
using bs = boot_service;

using namespace memory_descriptors;

// The entry type expected for usable memory marked EFI_MEMORY_SP, as long as stub_nosoftreserve is
// off.
constexpr uint32_t soft_reserved = 0xefffffff;

// A plain copy of a memory map entry that can be compared and printed, so that whole maps can be
// checked with one EXPECT_EQ.
struct entry {
  uint64_t base, length;
  uint32_t type;
  bool operator==(const entry&) const = default;
};
// Found by GoogleTest when a comparison fails; without it the entries would be printed as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const entry& e) {
  return out << std::hex << "{" << e.base << ", " << e.length << ", " << e.type << "}";
}

// Reads only the entries inside the block, of which there are at most 128; extension_entries reads
// the rest.
std::vector<entry> block_entries(const boot_params& block) {
  std::vector<entry> out;
  for (uint32_t i = 0; i < block.memory_map_count; ++i)
    out.push_back({block.memory_map[i].base, block.memory_map[i].length, block.memory_map[i].type});
  return out;
}

std::vector<entry> extension_entries(const setup_data* extension) {
  std::vector<entry> out;
  // The entries start behind the 16-byte record header. The record's length leaves that header
  // out, so 12 entries of 20 bytes are announced as 240.
  auto* entries = reinterpret_cast<const memory_map_entry*>(reinterpret_cast<const uint8_t*>(extension) + 16);
  for (uint32_t i = 0; i < extension->length / 20; ++i)
    out.push_back({entries[i].base, entries[i].length, entries[i].type});
  return out;
}

// The final map the conversion reads, written the way firmware lays it out: a
// stride above the descriptor size, the gap filled with noise.
class converted_map {
 public:
  // The 56-byte stride leaves noise behind each descriptor, so a conversion that steps by its own
  // structure size instead of uefi_desc_size would read 0xee bytes. The one extra byte keeps the
  // buffer from being empty for an empty map.
  explicit converted_map(const std::vector<efi_memory_descriptor>& map, uint32_t stride = 56)
      : bytes_(map.size() * stride + 1, 0xee) {
    for (size_t i = 0; i < map.size(); ++i) std::memcpy(&bytes_[i * stride], &map[i], sizeof map[i]);
    block_ = std::make_unique<boot_params>();
    std::memset(block_.get(), 0, sizeof *block_);
    // The block holds the buffer's address in two 32-bit halves, as the conversion reads it, so
    // bytes_ must not be resized after this point.
    uint64_t address = reinterpret_cast<uint64_t>(bytes_.data());
    block_->uefi.uefi_desc_size = stride;
    block_->uefi.uefi_memmap_size = static_cast<uint32_t>(map.size() * stride);
    block_->uefi.uefi_memmap_low = static_cast<uint32_t>(address);
    block_->uefi.uefi_memmap_high = static_cast<uint32_t>(address >> 32);
  }
  boot_params& block() { return *block_; }

 private:
  std::vector<uint8_t> bytes_;
  std::unique_ptr<boot_params> block_;
};

// An extension record of room for ENTRIES entries, as exit_boot sizes it.
struct extension_buffer {
  // The 0xcc fill lets a test tell an untouched record from a written one, and exposes header
  // fields that the conversion forgets to set.
  explicit extension_buffer(uint32_t entries) : size(entries * 20 + 16), bytes(size, 0xcc) {}
  setup_data* record() { return reinterpret_cast<setup_data*>(bytes.data()); }
  // Must stay declared before bytes: members are initialised in declaration order, and bytes takes
  // its length from size.
  uint32_t size;
  std::vector<uint8_t> bytes;
};

// Clears the global option on both sides of each test, so that a test which stops at an ASSERT
// cannot pass its setting on to the next one.
class conversion : public testing::Test {
 protected:
  void SetUp() override {
    stub_nosoftreserve = 0;
    unaccepted = {};
  }
  void TearDown() override { stub_nosoftreserve = 0; }
};

// Converts all rows as one map, once with each setting of nosoftreserve. A row without an expected
// type must vanish without disturbing its neighbours.
TEST_F(conversion, firmware_types_map_onto_entry_types) {
  struct row {
    uint32_t efi_type;
    uint64_t attribute;
    std::optional<uint32_t> honoured, nosoftreserve;  // none: no entry
  } rows[] = {
      {EfiReservedMemoryType, 0, 2, 2},
      {EfiLoaderCode, 0, 1, 1},
      {EfiLoaderData, 0, 1, 1},
      {EfiBootServicesCode, 0, 1, 1},
      {EfiBootServicesData, 0, 1, 1},
      {EfiRuntimeServicesCode, 0, 2, 2},
      {EfiRuntimeServicesData, 0, 2, 2},
      {EfiConventionalMemory, 0, 1, 1},
      {EfiUnusableMemory, 0, 5, 5},
      {EfiACPIReclaimMemory, 0, 3, 3},
      {EfiACPIMemoryNVS, 0, 4, 4},
      {EfiMemoryMappedIO, 0, 2, 2},
      {EfiMemoryMappedIOPortSpace, 0, 2, 2},
      {EfiPalCode, 0, 2, 2},
      {EfiPersistentMemory, 0, 7, 7},
      {EfiUnacceptedMemoryType, 0, 1, 1},
      {16, 0, std::nullopt, std::nullopt},
      {0x70000000, 0, std::nullopt, std::nullopt},
      {0x80000000, 0, std::nullopt, std::nullopt},
      // Specific-purpose memory: only the usable kinds become soft-reserved.
      {EfiConventionalMemory, EFI_MEMORY_SP, soft_reserved, 1},
      {EfiLoaderCode, EFI_MEMORY_SP, soft_reserved, 1},
      {EfiBootServicesData, EFI_MEMORY_SP, soft_reserved, 1},
      {EfiReservedMemoryType, EFI_MEMORY_SP, 2, 2},
      {EfiACPIReclaimMemory, EFI_MEMORY_SP, 3, 3},
      {EfiConventionalMemory, EFI_MEMORY_MORE_RELIABLE | EFI_MEMORY_HOT_PLUGGABLE, 1, 1},
  };
  for (bool nosoftreserve : {false, true}) {
    stub_nosoftreserve = nosoftreserve;
    std::vector<efi_memory_descriptor> map;
    std::vector<entry> expected;
    for (size_t i = 0; i < std::size(rows); ++i) {
      // Ranges of 3 pages, 0x3000 bytes, begin 0x100000 apart, so entry i can be told by its base
      // address alone.
      uint64_t start = 0x100000 * (i + 1);  // apart: nothing merges
      map.push_back(descriptor(rows[i].efi_type, start, 3, rows[i].attribute));
      std::optional<uint32_t> type = nosoftreserve ? rows[i].nosoftreserve : rows[i].honoured;
      // Three of the 25 rows expect no entry, which leaves 22. That fits into the block, so a null
      // extension is enough.
      if (type) expected.push_back({start, 3 * page, *type});
    }
    converted_map converted(map);
    ASSERT_EQ(convert_memory_map(&converted.block(), nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(block_entries(converted.block()), expected) << "nosoftreserve " << nosoftreserve;
    // Expected to be 0x8000 KiB, which is 32 MiB, for either setting; the exit_boot test expects
    // the same value with a different map.
    EXPECT_EQ(converted.block().e801_memory_kib, 0x8000u);
  }
}

// Merging compares the resulting entry types, not the firmware types, and needs the new range to
// start exactly where the previous entry ends. Four pages from 0x100000 end at 0x104000, so a
// range at 0x104000 joins and one at 0x105000 does not.
TEST_F(conversion, contiguous_entries_of_one_type_merge) {
  struct row {
    const char* what;
    std::vector<efi_memory_descriptor> map;
    std::vector<entry> expected;
  } rows[] = {
      {"conventional memory, then boot-services data",
       {descriptor(EfiConventionalMemory, 0x100000, 4), descriptor(EfiBootServicesData, 0x104000, 2)},
       {{0x100000, 6 * page, 1}}},
      {"a skipped type between them keeps the candidate",
       {descriptor(EfiConventionalMemory, 0x100000, 4), descriptor(16, 0x900000, 1),
        descriptor(EfiBootServicesData, 0x104000, 2)},
       {{0x100000, 6 * page, 1}}},
      {"a gap",
       {descriptor(EfiConventionalMemory, 0x100000, 4), descriptor(EfiConventionalMemory, 0x105000, 2)},
       {{0x100000, 4 * page, 1}, {0x105000, 2 * page, 1}}},
      {"different entry types",
       {descriptor(EfiConventionalMemory, 0x100000, 4), descriptor(EfiACPIReclaimMemory, 0x104000, 2)},
       {{0x100000, 4 * page, 1}, {0x104000, 2 * page, 3}}},
      {"runs of three merge into one, runtime and MMIO alike",
       {descriptor(EfiRuntimeServicesCode, 0x200000, 1), descriptor(EfiRuntimeServicesData, 0x201000, 1),
        descriptor(EfiMemoryMappedIO, 0x202000, 1)},
       {{0x200000, 3 * page, 2}}},
      {"only the previous entry is a candidate",
       {descriptor(EfiConventionalMemory, 0x100000, 4), descriptor(EfiACPIMemoryNVS, 0x200000, 1),
        descriptor(EfiConventionalMemory, 0x104000, 1)},
       {{0x100000, 4 * page, 1}, {0x200000, page, 4}, {0x104000, page, 1}}},
  };
  for (const row& r : rows) {
    converted_map converted(r.map);
    ASSERT_EQ(convert_memory_map(&converted.block(), nullptr, 0), EFI_SUCCESS) << r.what;
    EXPECT_EQ(block_entries(converted.block()), r.expected) << r.what;
  }
}

// Noting and merging are independent. The first unaccepted range is reported with its own bounds,
// yet joins the conventional memory before it: 4 + 0x100 pages make one entry of 0x104000 bytes.
TEST_F(conversion, unaccepted_memory_is_noted_and_becomes_usable) {
  converted_map converted({descriptor(EfiConventionalMemory, 0x100000, 4),
                           descriptor(EfiUnacceptedMemoryType, 0x104000, 0x100),
                           descriptor(EfiUnacceptedMemoryType, 0x10000000, 2)});
  ASSERT_EQ(convert_memory_map(&converted.block(), nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(unaccepted.noted, (std::vector<std::pair<uint64_t, uint64_t>>{{0x104000, 0x204000},
                                                                          {0x10000000, 0x10002000}}));
  EXPECT_EQ(block_entries(converted.block()),
            (std::vector<entry>{{0x100000, 0x104000, 1}, {0x10000000, 2 * page, 1}}));
}

// Covers both sides of each limit: the block exactly full and one over, the extension exactly full
// and one short.
TEST_F(conversion, the_block_holds_128_entries_and_the_rest_go_to_the_extension) {
  struct row {
    uint32_t descriptors;
    uint32_t extension_entries;  // room
    efi_status expected;
  } rows[] = {
      {128, 0, EFI_SUCCESS},          // exactly full: no extension needed
      {128, 10, EFI_SUCCESS},         // one allocated but not needed: left alone
      {129, 1, EFI_SUCCESS},
      {140, 12, EFI_SUCCESS},
      {129, 0, EFI_BUFFER_TOO_SMALL},  // no extension
      {140, 11, EFI_BUFFER_TOO_SMALL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.descriptors << " descriptors, room for " << r.extension_entries);
    std::vector<efi_memory_descriptor> map = separate_descriptors(r.descriptors);
    // With this extra descriptor the first row has 129 descriptors but only 128 entries. Judging
    // room by the number of descriptors would wrongly ask for an extension there.
    map.insert(map.begin() + 50, descriptor(17, 0x80000000, 1));  // skipped: takes no room
    converted_map converted(map);
    extension_buffer extension(r.extension_entries);
    // Rows without room pass null, though the size passed along is still 16, the bare header.
    setup_data* record = r.extension_entries ? extension.record() : nullptr;
    ASSERT_EQ(convert_memory_map(&converted.block(), record, extension.size), r.expected);
    // After a failure the contents of the block are not checked, since the conversion may have
    // stopped halfway.
    if (r.expected != EFI_SUCCESS) continue;
    EXPECT_EQ(converted.block().memory_map_count, 128u);
    // 140 descriptors leave 140 - 128 = 12 entries for the extension, so its length must be 240
    // bytes.
    uint32_t beyond = r.descriptors - 128;
    if (beyond == 0) {
      EXPECT_EQ(converted.block().header_copy.setup_data_head, 0u);
      EXPECT_EQ(extension.bytes[0], 0xcc);  // untouched
      continue;
    }
    ASSERT_EQ(converted.block().header_copy.setup_data_head, reinterpret_cast<uint64_t>(record));
    EXPECT_EQ(record->next, 0u);
    EXPECT_EQ(record->type, 1u);
    EXPECT_EQ(record->length, beyond * 20);
    std::vector<entry> expected;
    // The test maps hold one page at every second page, so that nothing merges. Entry 128 starts
    // at 0x100000 + 128 * 0x2000 = 0x200000, the first one beyond the block.
    for (uint32_t i = 128; i < r.descriptors; ++i) expected.push_back({0x100000 + i * 2 * page, page, 1});
    EXPECT_EQ(extension_entries(record), expected);
    // The last entry in the block is number 127, at 0x1fe000. Together with the check above it
    // shows that no entry is lost or doubled at the border.
    EXPECT_EQ(block_entries(converted.block()).back(), (entry{0x100000 + 127 * 2 * page, page, 1}));
  }
}

// The new record has to go at the tail. Replacing the head, or the link of an earlier record,
// would cut off records that were already in the list.
TEST_F(conversion, extension_is_linked_behind_the_last_setup_data_record) {
  converted_map converted(separate_descriptors(129));
  setup_data first{}, second{}, third{};
  first.type = 3;
  second.type = 5;
  third.type = 4;
  first.next = reinterpret_cast<uint64_t>(&second);
  second.next = reinterpret_cast<uint64_t>(&third);
  converted.block().header_copy.setup_data_head = reinterpret_cast<uint64_t>(&first);
  extension_buffer extension(1);
  ASSERT_EQ(convert_memory_map(&converted.block(), extension.record(), extension.size), EFI_SUCCESS);
  EXPECT_EQ(converted.block().header_copy.setup_data_head, reinterpret_cast<uint64_t>(&first));
  EXPECT_EQ(first.next, reinterpret_cast<uint64_t>(&second));
  EXPECT_EQ(second.next, reinterpret_cast<uint64_t>(&third));
  EXPECT_EQ(third.next, reinterpret_cast<uint64_t>(extension.record()));
  // The buffer was filled with 0xcc, so a link left unset would send a reader of the list to a
  // garbage address.
  EXPECT_EQ(extension.record()->next, 0u);
}

// Calls fill_efi_info_block directly on a hand-made snapshot. Only the header fields have values
// that matter; the descriptors are located but not read by the test.
TEST_F(conversion, fill_records_the_map_in_the_block) {
  std::vector<uint8_t> snapshot(sizeof(boot_memory_map) + 64);
  auto* map = reinterpret_cast<boot_memory_map*>(snapshot.data());
  // The block's fields are 32 bits wide, so 0x100000090 has to arrive as 0x90, and the stride
  // below as 0x30.
  map->map_size = 0x100000090ull;  // only the low halves count
  map->desc_size = 0x200000030ull;
  map->desc_version = 7;
  // These two globals are not reset by the fixture, so the test saves them and puts them back. The
  // checks in between are EXPECT, not ASSERT, because an early return would skip the restore.
  uint8_t saved_width = firmware_is_64bit;
  uint64_t saved_table = stub_system_table;
  stub_system_table = 0x123456789abcdef0ull;
  // Only the signature depends on the firmware's width; every other field must come out the same
  // for both.
  for (uint8_t width : {1, 0}) {
    firmware_is_64bit = width;
    auto block = std::make_unique<boot_params>();
    std::memset(block.get(), 0, sizeof *block);
    exit_boot_context context{block.get(), &block->uefi};
    EXPECT_EQ(fill_efi_info_block(map, &context), EFI_SUCCESS);
    const boot::uefi_info& info = block->uefi;
    EXPECT_EQ(std::string(info.uefi_loader_signature, 4), width ? "EL64" : "EL32");
    EXPECT_EQ(info.uefi_systab_low, 0x9abcdef0u);
    EXPECT_EQ(info.uefi_systab_high, 0x12345678u);
    EXPECT_EQ(info.uefi_desc_size, 0x30u);
    EXPECT_EQ(info.uefi_desc_version, 7u);
    EXPECT_EQ(info.uefi_memmap_size, 0x90u);
    // The recorded address is that of the first descriptor, behind the snapshot's header, not that
    // of the snapshot itself.
    EXPECT_EQ(uint64_t(info.uefi_memmap_high) << 32 | info.uefi_memmap_low, map->descriptors());
  }
  firmware_is_64bit = saved_width;
  stub_system_table = saved_table;
}

// --- exit_boot on the fake firmware ---

class exit_boot_step : public testing::TestWithParam<firmware_width> {
 protected:
  void SetUp() override {
    stub_nosoftreserve = 0;
    fresh();
  }
  bool wide() const { return GetParam() == firmware_width::native64; }
  fake::firmware& fw() { return *firmware_; }
  boot_params& block() { return *block_; }
  // A new firmware and a zeroed block (only one firmware exists at a time).
  void fresh() {
    firmware_.reset();
    firmware_.emplace(GetParam());
    block_ = std::make_unique<boot_params>();
    std::memset(block_.get(), 0, sizeof *block_);
    // Table-driven tests call fresh for each row, so the records and the scripted answer of the
    // row before must go as well.
    unaccepted = {};
  }
  // Runs exit_boot inside the fake firmware's run and carries its status out through the captured
  // local.
  efi_status run_exit_boot() {
    efi_status status = EFI_SUCCESS;
    fw().run([&] { status = exit_boot(fw().image_handle(), &block()); });
    return status;
  }
  // Sizes in the order of the requests, which lets a test tell the snapshots from the extension by
  // position.
  std::vector<uint64_t> pool_sizes() {
    std::vector<uint64_t> sizes;
    for (const auto& request : fw().pool_requests()) sizes.push_back(request.size);
    return sizes;
  }
  // Finds the installed snapshot by its table GUID; 0 means that none was published.
  uint64_t published_map() {
    for (const auto& entry : fw().configuration_tables())
      if (std::memcmp(&entry.guid, &STUB_MEMMAP_TABLE_GUID, 16) == 0) return entry.table;
    return 0;
  }

 private:
  std::optional<fake::firmware> firmware_;
  std::unique_ptr<boot_params> block_;  // wherever the boot flow put it: the firmware never sees it
};

// Every test of this fixture runs with native 64-bit firmware and again with 32-bit firmware
// behind the thunk.
INSTANTIATE_TEST_SUITE_P(widths, exit_boot_step, testing::Values(firmware_width::native64, firmware_width::thunk32),
                         [](const auto& info) { return info.param == firmware_width::native64 ? "native64" : "thunk32"; });

TEST_P(exit_boot_step, leaves_boot_services_and_fills_the_block) {
  fw().set_memory_map(separate_descriptors(20));
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  EXPECT_TRUE(fw().boot_services_exited());

  // The first snapshot went to prepare_unaccepted_table and was released; the published one stays.
  ASSERT_EQ(unaccepted.prepared.size(), 1u);
  EXPECT_EQ(unaccepted.prepared[0].first, 20u);
  EXPECT_EQ(unaccepted.descriptors_readable, 20u);
  // The remaining block is the published snapshot. The first one must be freed before the exit, as
  // the pool cannot be used afterwards.
  EXPECT_EQ(fw().live_pool_blocks(), 1u);
  uint64_t published = published_map();
  ASSERT_NE(published, 0u);
  ASSERT_EQ(fw().pool_requests().size(), 2u);
  EXPECT_EQ(fw().pool_requests()[0].memory_type, uint32_t(EfiLoaderData));
  // The published snapshot is read after boot, so it needs memory that the final map does not call
  // usable. Loader data becomes entry type 1, free for reuse, while ACPI reclaim memory becomes
  // type 3.
  EXPECT_EQ(fw().pool_requests()[1].memory_type, uint32_t(EfiACPIReclaimMemory));

  const boot::uefi_info& info = block().uefi;
  EXPECT_EQ(std::string(info.uefi_loader_signature, 4), wide() ? "EL64" : "EL32");
  EXPECT_EQ(uint64_t(info.uefi_systab_high) << 32 | info.uefi_systab_low, fw().system_table());
  // The table points at the snapshot's header, while the block points past it, straight at the
  // descriptors.
  EXPECT_EQ(uint64_t(info.uefi_memmap_high) << 32 | info.uefi_memmap_low, published + sizeof(boot_memory_map));
  EXPECT_EQ(info.uefi_memmap_size, 20 * 48u);
  EXPECT_EQ(info.uefi_desc_size, 48u);
  EXPECT_EQ(info.uefi_desc_version, 1u);
  EXPECT_EQ(block().memory_map_count, 20u);
  EXPECT_EQ(block().e801_memory_kib, 0x8000u);
  // No extension is needed for 20 entries, so the setup data list stays empty.
  EXPECT_EQ(block().header_copy.setup_data_head, 0u);
}

// Room is planned for 32 descriptors more than the map has now. 96 + 32 = 128 still fits the
// block; 97 + 32 = 129 needs one extension entry, 20 + 16 = 36 bytes. Each snapshot takes a
// 40-byte header plus 48 bytes for each planned descriptor.
TEST_P(exit_boot_step, extension_is_allocated_from_the_97th_descriptor_on) {
  struct row {
    uint32_t descriptors;
    std::vector<uint64_t> pools;  // snapshot, the extension if any, published snapshot
  } rows[] = {
      {96, {40 + 128 * 48, 40 + 128 * 48}},
      {97, {40 + 129 * 48, 36, 40 + 129 * 48}},
      {130, {40 + 162 * 48, 34 * 20 + 16, 40 + 162 * 48}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.descriptors);
    fresh();
    fw().set_memory_map(separate_descriptors(r.descriptors));
    ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
    EXPECT_EQ(pool_sizes(), r.pools);
    // With three requests the second one is the extension, which may be loader data; with two it
    // is already the published snapshot.
    EXPECT_EQ(fw().pool_requests()[1].memory_type, uint32_t(r.pools.size() == 3 ? EfiLoaderData : EfiACPIReclaimMemory));
    EXPECT_EQ(block().memory_map_count, std::min(r.descriptors, 128u));
    auto* extension = reinterpret_cast<const setup_data*>(block().header_copy.setup_data_head);
    // The row of 97 allocates an extension for growth that does not come, so it must stay out of
    // the list.
    if (r.descriptors <= 128) {
      EXPECT_EQ(extension, nullptr);  // allocated or not, linked only when needed
      continue;
    }
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->type, 1u);
    // Counts the entries really used, 130 - 128 = 2 or 40 bytes, not the 34 there was room for.
    EXPECT_EQ(extension->length, (r.descriptors - 128) * 20);
  }
}

TEST_P(exit_boot_step, stale_key_once_rewrites_the_block_for_the_second_map) {
  fw().set_memory_map(separate_descriptors(20));
  // GetMemoryMap: sizing and read of the first snapshot, then of the published one;
  // the firmware adds two descriptors right after that read.
  fw().grow_memory_map_after(bs::get_memory_map, 2, 3);
  ASSERT_EQ(run_exit_boot(), EFI_SUCCESS);
  EXPECT_TRUE(fw().boot_services_exited());
  EXPECT_EQ(fw().call_count(bs::exit_boot_services), 2);
  // Two calls for each of the two snapshots, and one more read after the refusal; the retry does
  // not ask for the size again.
  EXPECT_EQ(fw().call_count(bs::get_memory_map), 5);
  // After a refused ExitBootServices, UEFI allows little beyond reading the map again, so a new
  // buffer is out of the question. The 32 spare descriptors planned at the start absorb the
  // growth.
  EXPECT_EQ(fw().call_count(bs::allocate_pool), 2);  // the retry reads into the same buffer
  // The block was already filled from the first map of 20 descriptors. Both the size here and the
  // entry count below must follow the second map, 22 * 48 = 1056 bytes.
  EXPECT_EQ(block().uefi.uefi_memmap_size, 22 * 48u);
  EXPECT_EQ(uint64_t(block().uefi.uefi_memmap_high) << 32 | block().uefi.uefi_memmap_low,
            published_map() + sizeof(boot_memory_map));
  EXPECT_EQ(block().memory_map_count, 22u);
  EXPECT_EQ(block().memory_map[21].type, 2u);  // the firmware's new reserved memory
}

// As long as boot services are still there, a failure has to come back as a status instead of a
// halt. The rows follow the order of the steps, so each one shows what has to be undone by then.
TEST_P(exit_boot_step, failures_before_the_exit_are_returned_to_the_caller) {
  struct row {
    const char* what;
    uint32_t descriptors;
    std::function<void(fake::firmware&)> script;
    efi_status unaccepted_answer, expected;
    // True for the rows that fail in ExitBootServices itself, because by then the snapshot is
    // installed as a configuration table.
    bool leaks;  // the published snapshot stays installed
  } rows[] = {
      {"no snapshot", 20, [](auto& f) { f.fail_call(bs::allocate_pool, EFI_OUT_OF_RESOURCES); }, EFI_SUCCESS,
       EFI_OUT_OF_RESOURCES, false},
      {"no extension", 97, [](auto& f) { f.fail_call(bs::allocate_pool, EFI_OUT_OF_RESOURCES, 1); }, EFI_SUCCESS,
       EFI_OUT_OF_RESOURCES, false},
      {"no unaccepted-memory table", 20, [](auto&) {}, EFI_UNSUPPORTED, EFI_UNSUPPORTED, false},
      {"ExitBootServices refused twice", 20, [](auto& f) { f.refuse_exit_boot_services(-1); }, EFI_SUCCESS,
       EFI_INVALID_PARAMETER, true},
      {"ExitBootServices fails otherwise", 20, [](auto& f) { f.fail_call(bs::exit_boot_services, EFI_LOAD_ERROR); },
       EFI_SUCCESS, EFI_LOAD_ERROR, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    fw().set_memory_map(separate_descriptors(r.descriptors));
    r.script(fw());
    // Has to follow fresh, which resets the answer to EFI_SUCCESS; the row's script likewise needs
    // the new firmware.
    unaccepted.answer = r.unaccepted_answer;
    EXPECT_EQ(run_exit_boot(), r.expected);
    EXPECT_FALSE(fw().boot_services_exited());
    // The conversion fills in the entries only after a successful exit, so a failed one leaves the
    // count at 0.
    EXPECT_EQ(block().memory_map_count, 0u);
    if (r.leaks) {
      // Only EFI_INVALID_PARAMETER, the answer to a stale key, is worth a second try, and just
      // one. Any other error ends the attempt at once.
      EXPECT_EQ(fw().call_count(bs::exit_boot_services), r.expected == EFI_INVALID_PARAMETER ? 2 : 1);
      // The published snapshot is still allocated here, and the fake firmware has to be told that
      // this is expected.
      fw().allow_leaks();
    } else {
      EXPECT_EQ(fw().call_count(bs::exit_boot_services), 0);
      EXPECT_EQ(fw().live_pool_blocks(), 0u);  // the first snapshot goes back in every case
    }
  }
}

// The extension is sized from the first snapshot and cannot grow later. 120 + 32 = 152 entries
// fill the block's 128 and the extension's 24 exactly; with a growth of 33 one entry has no place,
// and boot services are already gone.
TEST_P(exit_boot_step, map_that_outgrows_the_extension_after_the_exit_halts_without_a_firmware_call) {
  struct row {
    uint32_t growth;
    bool halts;
  } rows[] = {{32, false}, {33, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.growth);
    fresh();
    // 120 descriptors: room for 128 + 24, enough for up to 32 more in the final map.
    fw().set_memory_map(separate_descriptors(120));
    // The growth comes before the published snapshot is read, so its key is fresh and the exit
    // succeeds at the first try. What is outdated is only the planned size of the extension.
    fw().grow_memory_map_after(bs::get_memory_map, r.growth, 1);  // after the first snapshot
    // Collects faults so that the test can check below that there were none, even on the path that
    // halts.
    fw().record_faults();
    fake::cpu.halt_calls = 0;
    bool halted = false;
    // Starts as an error, so that a run in which exit_boot does not return cannot pass for a
    // success.
    efi_status status = EFI_LOAD_ERROR;
    fw().run([&] {
      // The fake CPU's halt ends by throwing, as a real one would not return. It is caught inside
      // the lambda, so the exception does not pass through the firmware's run.
      try {
        status = exit_boot(fw().image_handle(), &block());
      } catch (const fake::halted&) {
        halted = true;
      }
    });
    EXPECT_EQ(halted, r.halts);
    // Holds for both rows: the shortage shows only after the exit, when there is no firmware left
    // to return an error to.
    EXPECT_TRUE(fw().boot_services_exited());
    EXPECT_TRUE(fw().faults().empty()) << (fw().faults().empty() ? "" : fw().faults()[0].what());
    if (r.halts) continue;
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(block().memory_map_count, 128u);
    auto* extension = reinterpret_cast<const setup_data*>(block().header_copy.setup_data_head);
    ASSERT_NE(extension, nullptr);
    // 152 entries less the 128 in the block leave 24, so the extension is used to its last byte.
    EXPECT_EQ(extension->length, 24 * 20u);
  }
}

}  // namespace
