/*
 * Tests how the boot code finds the ACPI root pointer and, through it, the SRAT's memory ranges
 * that cannot be hot-plugged. The first half places root pointers in a fake BIOS area or behind
 * UEFI configuration tables and checks which source wins. The second half builds RSDT, XSDT and
 * SRAT images in arenas and checks the ranges that srat_collect_immovable stores in
 * boot::immovable_regions and counts in its result. Inputs reach the code through the console
 * harness's boot block, so a test has to fill that block before the call. Fatal errors arrive as
 * fake::halted, with their text on the serial line.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_harness.h"
#include "decompressor/firmware_tables.h"
#include "fake_low_memory.h"
#include "firmware_fixtures.h"

namespace boot {
// Found by argument-dependent look-up from the comparisons below.
bool operator==(const memory_range& a, const memory_range& b) { return a.start == b.start && a.size == b.size; }
}  // namespace boot

namespace {

using boot::ACPI_TABLE_GUID;
using boot::EFI_ACPI_20_TABLE_GUID;
using test::affinity;
using test::arena;

constexpr uint64_t ebda = 0x9fc00;

// The range array and the fake low memory are global, so they are cleared before a test. The arena
// and the command line are members because the block stores bare addresses into them.
struct FirmwareTables : ::testing::Test {
  test::console_harness console;
  arena memory{1 << 20};
  std::string command_line;

  FirmwareTables() {
    fake::reset_low_memory();
    for (boot::memory_range& r : boot::immovable_regions) r = {};
  }
  ~FirmwareTables() override { fake::reset_low_memory(); }

  void set_command_line(const std::string& text) {
    command_line = text;
    // Taken after the assignment, which may move the string's buffer. The block holds the address
    // as two 32-bit halves.
    uint64_t address = reinterpret_cast<uintptr_t>(command_line.c_str());
    console.block.header_copy.cmdline_address = uint32_t(address);
    console.block.cmdline_address_high = uint32_t(address >> 32);
  }
  static void put_bios(uint64_t address, const std::vector<uint8_t>& bytes) {
    fake::put_low_memory(address, bytes.data(), bytes.size());
  }
  // The word at 0x40e is a real-mode segment: 0x9fc0 stands for address 0x9fc00.
  static void set_ebda_segment(uint16_t segment) { fake::put_low_memory(0x40e, &segment, 2); }
  static std::vector<uint8_t> valid_rsdp() { return test::root_pointer(0, 0x7ffe0000, 0); }
};

// --- The BIOS-area scan ---------------------------------------------------------

TEST_F(FirmwareTables, BlockValueIsReturnedWithoutTouchingFirmwareMemory) {
  // A root pointer already in the block comes before UEFI and the BIOS scan. The number is
  // returned as it is, without a look at what it points to.
  console.block.acpi_root_pointer = 0x7fe1234;
  test::set_uefi(console.block, "EL64", 0);  // would be fatal if looked at
  EXPECT_EQ(boot::acpi_find_rsdp(), 0x7fe1234u);
  EXPECT_EQ(fake::low_memory_reads, 0u);
}

TEST_F(FirmwareTables, EbdaIsScannedBeforeTheBiosArea) {
  set_ebda_segment(ebda >> 4);
  put_bios(0xe0000, valid_rsdp());
  // 0x3f0 is the last 16-byte step in the first KiB. The structure's start has to lie inside the
  // KiB, while its 20 bytes may run past the end.
  put_bios(ebda + 0x3f0, valid_rsdp());
  EXPECT_EQ(boot::acpi_find_rsdp(), ebda + 0x3f0);
}

TEST_F(FirmwareTables, EbdaScanCoversOnlyItsFirstKibAndNeedsASegmentAbove0x40) {
  put_bios(0xf5a40, valid_rsdp());
  set_ebda_segment(ebda >> 4);
  // One step past the first KiB, so this candidate is passed over and the one in the BIOS area is
  // found.
  put_bios(ebda + 0x400, valid_rsdp());
  EXPECT_EQ(boot::acpi_find_rsdp(), 0xf5a40u);

  fake::reset_low_memory();
  set_ebda_segment(0x40);
  put_bios(0x400, valid_rsdp());
  EXPECT_EQ(boot::acpi_find_rsdp(), 0u);
  set_ebda_segment(0x41);
  put_bios(0x410, valid_rsdp());
  EXPECT_EQ(boot::acpi_find_rsdp(), 0x410u);
}

TEST_F(FirmwareTables, CandidatesAreJudgedBySignatureAlignmentAndChecksums) {
  struct candidate_case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t at;
    bool accepted;
  };
  std::vector<uint8_t> revision0_garbage_tail = test::root_pointer(0, 0x1000, 0);
  // A revision 0 structure ends at byte 20. Filling the rest with junk spoils the length field and
  // the extended checksum, neither of which may matter.
  for (int i = 20; i < 36; ++i) revision0_garbage_tail[i] = uint8_t(0xa0 + i);
  std::vector<uint8_t> wrong_signature = valid_rsdp();
  wrong_signature[7] = '_';
  const candidate_case cases[] = {
      {"revision 0 with anything in bytes 20-35", revision0_garbage_tail, 0xe0000, true},
      {"bad 20-byte checksum", test::root_pointer(0, 0x1000, 0, false), 0xe0000, false},
      {"revision 2 with both checksums", test::root_pointer(2, 0x1000, 0x2000), 0xe0000, true},
      {"revision 2 with a bad extended checksum", test::root_pointer(2, 0x1000, 0x2000, true, false), 0xe0000, false},
      {"revision 1 ignores the extended checksum", test::root_pointer(1, 0x1000, 0, true, false), 0xe0000, true},
      {"not 16-byte aligned", valid_rsdp(), 0xe0008, false},
      {"signature differs", wrong_signature, 0xe0000, false},
      {"last aligned place of the area", valid_rsdp(), 0xffff0, true},
  };
  for (const candidate_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset_low_memory();
    put_bios(c.at, c.bytes);
    EXPECT_EQ(boot::acpi_find_rsdp(), c.accepted ? c.at : 0u);
  }
}

TEST_F(FirmwareTables, FirstValidCandidateWins) {
  // A signature with a bad checksum must not end the search; the scan goes on to 0xe0080 and stops
  // there, before the equally valid 0xe00c0.
  put_bios(0xe0040, test::root_pointer(0, 0x1000, 0, false));
  put_bios(0xe0080, valid_rsdp());
  put_bios(0xe00c0, valid_rsdp());
  EXPECT_EQ(boot::acpi_find_rsdp(), 0xe0080u);
}

// --- UEFI configuration tables ---------------------------------------------------

TEST_F(FirmwareTables, UefiPrefersAcpi20OverAcpi10WhateverTheirOrder) {
  // The older GUID stands first, so taking the first ACPI entry would give 0x7f10. The zero read
  // count shows that the BIOS area is not scanned once UEFI has answered.
  uint64_t tables = test::put_config_tables(
      memory, {{ACPI_TABLE_GUID, 0x7f10}, {EFI_ACPI_20_TABLE_GUID, 0x7f20}}, true);
  test::set_uefi(console.block, "EL64", test::put_system_table(memory, tables, 2, true));
  put_bios(0xe0000, valid_rsdp());
  EXPECT_EQ(boot::acpi_find_rsdp(), 0x7f20u);
  EXPECT_EQ(fake::low_memory_reads, 0u);
}

TEST_F(FirmwareTables, UefiFallsBackToAcpi10ThenToTheBiosScan) {
  uint64_t only_10 = test::put_config_tables(memory, {{ACPI_TABLE_GUID, 0x7f10}}, true);
  test::set_uefi(console.block, "EL64", test::put_system_table(memory, only_10, 1, true));
  EXPECT_EQ(boot::acpi_find_rsdp(), 0x7f10u);

  boot::efi_guid other = EFI_ACPI_20_TABLE_GUID;
  other.data4[7] ^= 1;  // one byte off: not the ACPI table
  uint64_t neither = test::put_config_tables(memory, {{other, 0x7f30}}, true);
  test::set_uefi(console.block, "EL64", test::put_system_table(memory, neither, 1, true));
  // Without a matching GUID the search falls through to the BIOS scan, which finds nothing until a
  // root pointer is put there.
  EXPECT_EQ(boot::acpi_find_rsdp(), 0u);
  put_bios(0xf0000, valid_rsdp());
  EXPECT_EQ(boot::acpi_find_rsdp(), 0xf0000u);
}

TEST_F(FirmwareTables, ThirtyTwoBitUefiUsesTwentyByteEntries) {
  // The system table address, the array address and the entries are all read as four bytes, so the
  // tables have to lie below 4 GiB. 0xfedcba98 has its top bit set, which would reveal a sign
  // extension.
  arena low(1 << 16, /*below_4gib=*/true);
  uint64_t tables = test::put_config_tables(
      low, {{ACPI_TABLE_GUID, 0x7f10}, {EFI_ACPI_20_TABLE_GUID, 0xfedcba98}}, false);
  test::set_uefi(console.block, "EL32", test::put_system_table(low, tables, 2, false));
  EXPECT_EQ(boot::acpi_find_rsdp(), 0xfedcba98u);  // zero-extended
  uint64_t address = 0;
  uint32_t count = 0;
  ASSERT_EQ(boot::efi_config_tables(&console.block, &address, &count), 0);
  EXPECT_EQ(address, tables);
  EXPECT_EQ(count, 2u);
}

TEST_F(FirmwareTables, UefiBookkeepingFailuresAreFatal) {
  console.use_serial();
  // A UEFI signature is a promise: with a zero system table address the search halts and does not
  // fall back to the BIOS scan. The second case has a system table and a count of 3 but a zero
  // array address.
  test::set_uefi(console.block, "EL32", 0);
  EXPECT_THROW(boot::acpi_find_rsdp(), fake::halted);
  EXPECT_EQ(console.uart.transmitted,
            "\r\n\r\nEFI support advertised, but unable to locate system table.\r\n\r\n -- System halted");

  console.uart.transmitted.clear();
  test::set_uefi(console.block, "EL64", test::put_system_table(memory, 0, 3, true));
  EXPECT_THROW(boot::acpi_find_rsdp(), fake::halted);
  EXPECT_EQ(console.uart.transmitted, "\r\n\r\nEFI config table not found.\r\n\r\n -- System halted");
}

TEST_F(FirmwareTables, BootKindFollowsTheLoaderSignature) {
  // The four bytes have to match exactly, case included. "EL6\x34" spells the same bytes as
  // "EL64".
  const std::pair<const char*, int> kinds[] = {
      {"EL64", boot::efi_64bit}, {"EL32", boot::efi_32bit}, {"EL6\x34", boot::efi_64bit},
      {"el64", boot::efi_none},  {"\0\0\0\0", boot::efi_none}, {"EL16", boot::efi_none}};
  for (const auto& [signature, kind] : kinds) {
    std::memcpy(console.block.uefi.uefi_loader_signature, signature, 4);
    EXPECT_EQ(boot::efi_boot_kind(&console.block), kind) << signature;
  }
}

TEST_F(FirmwareTables, ConfigTablesRefusesMissingPiecesWithMinus22) {
  uint64_t address = 0;
  uint32_t count = 0;
  // Both calls below start from this usable system table and lack one output pointer. The later
  // cases spoil the signature or the table address, and the last restores both to show that
  // nothing else was in the way. The array at 0x1000 is reported, not read.
  uint64_t systab = test::put_system_table(memory, 0x1000, 1, true);
  test::set_uefi(console.block, "EL64", systab);
  EXPECT_EQ(boot::efi_config_tables(&console.block, nullptr, &count), -22);
  EXPECT_EQ(boot::efi_config_tables(&console.block, &address, nullptr), -22);
  test::set_uefi(console.block, "XL64", systab);
  EXPECT_EQ(boot::efi_config_tables(&console.block, &address, &count), -22);
  test::set_uefi(console.block, "EL64", 0);
  EXPECT_EQ(boot::efi_config_tables(&console.block, &address, &count), -22);
  test::set_uefi(console.block, "EL64", systab);
  EXPECT_EQ(boot::efi_config_tables(&console.block, &address, &count), 0);
  EXPECT_EQ(address, 0x1000u);
  EXPECT_EQ(count, 1u);
}

TEST_F(FirmwareTables, FirstUefiDataRecordOfTheChainDecidesTheArrayAddress) {
  // A record is a 16-byte header, with the next address at 0, the type at 8 and the payload length
  // at 12, followed by 0x18 payload bytes. The array address lies at payload offset 0x10.
  auto record = [&](uint32_t type, uint64_t tables, uint64_t next) {
    std::vector<uint8_t> r(16 + 0x18, 0);
    test::store<uint64_t>(r, 0, next);
    test::store<uint32_t>(r, 8, type);
    test::store<uint32_t>(r, 12, 0x18);
    test::store<uint64_t>(r, 16 + 0x10, tables);
    return memory.put(r, 8);
  };
  uint64_t systab = test::put_system_table(memory, 0x1000, 5, true);
  test::set_uefi(console.block, "EL64", systab);
  uint64_t address, second;
  uint32_t count;

  // Records are built from the tail, since a record holds the address of the next. The chain runs
  // from the PCI record (0x4000) to the UEFI records 0x2000 and 0x3000: the first is skipped for
  // its type and the second decides.
  second = record(boot::uefi_data_record, 0x3000, 0);
  console.block.header_copy.setup_data_head = record(boot::pci_rom_record, 0x4000,
                                                     record(boot::uefi_data_record, 0x2000, second));
  ASSERT_EQ(boot::efi_config_tables(&console.block, &address, &count), 0);
  EXPECT_EQ(address, 0x2000u);
  EXPECT_EQ(count, 5u);  // always the system table's

  // A zero address in the first UEFI record falls back to the system table's 0x1000. The search
  // does not go on to the second record, which would give 0x3000.
  console.block.header_copy.setup_data_head = record(boot::uefi_data_record, 0, second);
  ASSERT_EQ(boot::efi_config_tables(&console.block, &address, &count), 0);
  EXPECT_EQ(address, 0x1000u);

  // 32-bit firmware does not look at the chain.
  arena low(1 << 16, true);
  test::set_uefi(console.block, "EL32", test::put_system_table(low, 0x5000, 1, false));
  console.block.header_copy.setup_data_head = second;
  ASSERT_EQ(boot::efi_config_tables(&console.block, &address, &count), 0);
  EXPECT_EQ(address, 0x5000u);
}

TEST_F(FirmwareTables, ConfigTableFindNeedsEntriesAndASignature) {
  uint64_t tables = test::put_config_tables(
      memory, {{ACPI_TABLE_GUID, 0x11}, {ACPI_TABLE_GUID, 0x22}}, true);
  // The look-up takes the array from its arguments and needs the block for the signature, which
  // tells the entry width. Two entries with one GUID yield the first, 0x11.
  test::set_uefi(console.block, "EL64", 0x1000);
  EXPECT_EQ(boot::efi_config_table_find(&console.block, tables, 2, ACPI_TABLE_GUID), 0x11u);
  EXPECT_EQ(boot::efi_config_table_find(&console.block, tables, 0, ACPI_TABLE_GUID), 0u);
  EXPECT_EQ(boot::efi_config_table_find(&console.block, tables, 2, EFI_ACPI_20_TABLE_GUID), 0u);
  test::set_uefi(console.block, "none", 0x1000);
  EXPECT_EQ(boot::efi_config_table_find(&console.block, tables, 2, ACPI_TABLE_GUID), 0u);
}

// --- SRAT ----------------------------------------------------------------------

struct Srat : FirmwareTables {
  // Root pointer of the given revision whose RSDT and XSDT lead to different SRATs.
  uint64_t rsdt_srat = 0, xsdt_srat = 0;

  // Builds both lists so that the one followed shows in the result: a list has its own SRAT first
  // and the other list's SRAT after it. The zero entry and the FACP ahead of them have to be
  // skipped. What the RSDT lists comes from the low arena, because its entries have four bytes.
  uint64_t tables_with(uint8_t revision, const std::vector<uint8_t>& via_rsdt,
                       const std::vector<uint8_t>& via_xsdt, bool with_xsdt = true) {
    arena& low = below_4gib;
    rsdt_srat = low.put(via_rsdt);
    xsdt_srat = memory.put(via_xsdt);
    uint64_t facp = low.put(test::table_header("FACP", 36));
    uint64_t rsdt = low.put(test::table_list("RSDT", 4, {0, facp, rsdt_srat, low.put(via_xsdt)}));
    uint64_t xsdt = memory.put(test::table_list("XSDT", 8, {facp, 0, xsdt_srat, rsdt_srat}));
    return memory.put(test::root_pointer(revision, uint32_t(rsdt), with_xsdt ? xsdt : 0));
  }
  arena below_4gib{1 << 20, true};

  // A count of zero or less gives an empty vector. Entries past the count are not results and are
  // left out.
  std::vector<boot::memory_range> collected(int count) const {
    return {boot::immovable_regions, boot::immovable_regions + (count > 0 ? count : 0)};
  }
};

// One enabled range of 1 MiB, whose base tells a test which SRAT was read.
std::vector<uint8_t> one_range_srat(uint64_t base) {
  return test::srat_builder().memory({base, 0x100000, test::affinity_enabled}).build();
}

TEST_F(Srat, ListChoiceFollowsRevisionXsdtAddressAndAcpiRsdt) {
  struct choice_case {
    const char* name;
    uint8_t revision;
    bool with_xsdt;
    const char* command_line;
    bool via_xsdt;
  };
  // The XSDT is taken when the revision is 2, its address is not zero and the option is not
  // exactly "acpi=rsdt". Otherwise the RSDT is used, and the start 0x1000000 shows it.
  const choice_case cases[] = {
      {"revision 2 uses the XSDT", 2, true, "quiet", true},
      {"acpi=rsdt selects the RSDT", 2, true, "acpi=rsdt", false},
      {"revision 1 uses the RSDT", 1, true, "", false},
      {"revision 2 without an XSDT", 2, false, "", false},
      {"another acpi value", 2, true, "acpi=force", true},
      {"a longer value is not rsdt", 2, true, "acpi=rsdtx", true},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.name);
    console.block.acpi_root_pointer = tables_with(c.revision, one_range_srat(0x1000000), one_range_srat(0x2000000),
                                                  c.with_xsdt);
    set_command_line(c.command_line);
    ASSERT_EQ(boot::srat_collect_immovable(), 1);
    EXPECT_EQ(boot::immovable_regions[0].start, c.via_xsdt ? 0x2000000u : 0x1000000u);
  }
}

TEST_F(Srat, AcpiOffOrNoRootPointerCollectsNothing) {
  console.block.acpi_root_pointer = tables_with(2, one_range_srat(0x1000000), one_range_srat(0x2000000));
  set_command_line("acpi=off");
  EXPECT_EQ(boot::srat_collect_immovable(), 0);
  set_command_line("acpi=offx");
  EXPECT_EQ(boot::srat_collect_immovable(), 1);
  set_command_line("");
  // The block has no UEFI signature either and low memory is empty, so no source yields a root
  // pointer and the result is 0, not a halt.
  console.block.acpi_root_pointer = 0;
  EXPECT_EQ(boot::srat_collect_immovable(), 0);
}

TEST_F(Srat, AcpiRsdpOptionOverridesTheBlockUpToEighteenCharacters) {
  uint64_t from_option = tables_with(2, one_range_srat(0x1000000), one_range_srat(0x3000000));
  console.block.acpi_root_pointer = tables_with(2, one_range_srat(0x1000000), one_range_srat(0x4000000));
  char eighteen[32], nineteen[32], no_prefix[32];
  // "0x" and sixteen digits make 18 characters, the longest value taken. One more leading zero
  // makes 19: the number is the same, but the value is dropped with a warning and the block's
  // pointer is used.
  std::snprintf(eighteen, sizeof eighteen, "0x%016llx", static_cast<unsigned long long>(from_option));
  std::snprintf(nineteen, sizeof nineteen, "0x0%016llx", static_cast<unsigned long long>(from_option));
  std::snprintf(no_prefix, sizeof no_prefix, "%llx", static_cast<unsigned long long>(from_option));
  console.use_serial();

  set_command_line(std::string("acpi_rsdp=") + eighteen);
  ASSERT_EQ(boot::srat_collect_immovable(), 1);
  EXPECT_EQ(boot::immovable_regions[0].start, 0x3000000u);
  set_command_line(std::string("acpi_rsdp=") + no_prefix);
  ASSERT_EQ(boot::srat_collect_immovable(), 1);
  EXPECT_EQ(boot::immovable_regions[0].start, 0x3000000u);
  EXPECT_EQ(console.uart.transmitted, "");

  set_command_line(std::string("acpi_rsdp=") + nineteen);
  ASSERT_EQ(boot::srat_collect_immovable(), 1);
  EXPECT_EQ(boot::immovable_regions[0].start, 0x4000000u);
  EXPECT_EQ(console.uart.transmitted, "\r\n\r\nacpi_rsdp= value too long; ignoring\r\n\r\n");

  // A value of zero, one that is not hexadecimal and an empty one also leave the block's pointer
  // in charge.
  for (const char* unusable : {"acpi_rsdp=0", "acpi_rsdp=zz", "acpi_rsdp="}) {
    SCOPED_TRACE(unusable);
    set_command_line(unusable);
    ASSERT_EQ(boot::srat_collect_immovable(), 1);
    EXPECT_EQ(boot::immovable_regions[0].start, 0x4000000u);
  }
}

TEST_F(Srat, ShortOrMissingListsCollectNothing) {
  std::vector<uint8_t> srat = one_range_srat(0x1000000);
  uint64_t srat_at = below_4gib.put(srat);

  std::vector<uint8_t> xsdt = test::table_list("XSDT", 8, {srat_at});
  // A list needs its 36-byte header and one whole entry: 44 bytes for the XSDT and 40 for the
  // RSDT. One byte less and the list is not walked, although the entry itself is intact.
  test::store<uint32_t>(xsdt, 4, 43);
  console.block.acpi_root_pointer = memory.put(test::root_pointer(2, 0, memory.put(xsdt)));
  EXPECT_EQ(boot::srat_collect_immovable(), 0);
  test::store<uint32_t>(xsdt, 4, 44);
  console.block.acpi_root_pointer = memory.put(test::root_pointer(2, 0, memory.put(xsdt)));
  EXPECT_EQ(boot::srat_collect_immovable(), 1);

  std::vector<uint8_t> rsdt = test::table_list("RSDT", 4, {srat_at});
  test::store<uint32_t>(rsdt, 4, 39);
  console.block.acpi_root_pointer = memory.put(test::root_pointer(0, uint32_t(below_4gib.put(rsdt)), 0));
  EXPECT_EQ(boot::srat_collect_immovable(), 0);
  test::store<uint32_t>(rsdt, 4, 40);
  console.block.acpi_root_pointer = memory.put(test::root_pointer(0, uint32_t(below_4gib.put(rsdt)), 0));
  EXPECT_EQ(boot::srat_collect_immovable(), 1);

  // Revision 0 leads to the RSDT, and a zero address there means there is no list to walk.
  console.block.acpi_root_pointer = memory.put(test::root_pointer(0, 0, 0));
  EXPECT_EQ(boot::srat_collect_immovable(), 0);
  // A list without an SRAT.
  uint64_t facp = below_4gib.put(test::table_header("FACP", 36));
  console.block.acpi_root_pointer =
      memory.put(test::root_pointer(0, uint32_t(below_4gib.put(test::table_list("RSDT", 4, {facp}))), 0));
  EXPECT_EQ(boot::srat_collect_immovable(), 0);
}

TEST_F(Srat, OnlyTheHotPluggableFlagAndTheLengthDecide) {
  std::vector<uint8_t> srat = test::srat_builder()
                                  .processor()
                                  .memory({0x0, 0xa0000, test::affinity_enabled})
                                  .memory({0x100000, 0x3ff00000, test::affinity_enabled})
                                  .memory({0x40000000, 0x40000000, 0})  // not enabled: still counts
                                  .memory({0x80000000, 0, test::affinity_enabled})
                                  .memory({0x100000000, 0x100000000, test::affinity_enabled | test::affinity_hot_pluggable})
                                  .processor()
                                  .memory({0x200000000, 0x1000, test::affinity_enabled}, 48)  // longer entry
                                  .build();
  console.block.acpi_root_pointer = tables_with(0, srat, srat);
  int count = boot::srat_collect_immovable();
  // The empty range at 0x80000000 and the hot-pluggable one at 4 GiB are dropped. The ranges at
  // 0x100000 and 0x40000000 touch but are not merged, and the order of the table is kept.
  EXPECT_EQ(collected(count), (std::vector<boot::memory_range>{
                                  {0x0, 0xa0000}, {0x100000, 0x3ff00000}, {0x40000000, 0x40000000},
                                  {0x200000000, 0x1000}}));
}

TEST_F(Srat, ZeroLengthEntryEndsWithNothing) {
  std::vector<uint8_t> srat = test::srat_builder()
                                  .memory({0x100000, 0x100000, test::affinity_enabled})
                                  .raw({1, 0, 0, 0})
                                  .memory({0x200000, 0x100000, test::affinity_enabled})
                                  .build();
  console.block.acpi_root_pointer = tables_with(0, srat, srat);
  // A length of 0 would keep the walk on the same entry for ever. The scan gives up and also
  // discards the range found before it, so the count is 0 and not 1.
  EXPECT_EQ(boot::srat_collect_immovable(), 0);
}

TEST_F(Srat, SixtyThreeRangesAreKeptSixtyFourAreTooMany) {
  for (int ranges : {63, 64}) {
    SCOPED_TRACE(ranges);
    test::srat_builder builder;
    for (int i = 0; i < ranges; ++i)
      builder.memory({uint64_t(i) << 30, 1u << 30, test::affinity_enabled});
    console.block.acpi_root_pointer = tables_with(0, builder.build(), builder.build());
    int count = boot::srat_collect_immovable();
    EXPECT_EQ(count, ranges == 63 ? 63 : 0);
    // Too many ranges give a count of 0, but the array is not cleared. A caller must go by the
    // count and not by what the array holds.
    EXPECT_EQ(boot::immovable_regions[62].start, uint64_t(62) << 30);
  }
}

TEST_F(Srat, WalkStopsAtTheTableEnd) {
  // The table's length leaves the last entry out.
  std::vector<uint8_t> srat = test::srat_builder()
                                  .memory({0x100000, 0x100000, test::affinity_enabled})
                                  .memory({0x200000, 0x100000, test::affinity_enabled})
                                  .build();
  // The table ends at byte 90 and the second entry starts at 88. A remainder of two bytes ends the
  // walk normally, so the first range is kept; a larger cut entry discards everything, as the next
  // test shows.
  test::store<uint32_t>(srat, 4, 48 + 40 + 2);  // two bytes of the second entry
  console.block.acpi_root_pointer = tables_with(0, srat, srat);
  EXPECT_EQ(boot::srat_collect_immovable(), 1);
}

TEST_F(Srat, EntriesThatDoNotFitTheTableEndTheScanWithNothing) {
  struct bound_case {
    const char* name;
    uint32_t table_length;
    uint8_t entry_length;
    int expected;
  };
  // An entry has to lie wholly inside the table and reach byte 32, where the affinity fields end.
  // With a table of 80 bytes, 32 are left after the first 48: too few for an entry of 40, enough
  // for one of 32.
  const bound_case cases[] = {
      {"a whole entry", 48 + 40, 40, 1},
      {"eight bytes short", 48 + 40 - 8, 40, 0},
      {"one byte short", 48 + 40 - 1, 40, 0},
      {"too short for the affinity fields", 48 + 16, 16, 0},
      {"just long enough for them", 48 + 32, 32, 1},
  };
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> srat =
        test::srat_builder().memory({0x100000, 0x100000, test::affinity_enabled}, c.entry_length).build();
    test::store<uint32_t>(srat, 4, c.table_length);
    srat.resize(c.table_length);  // nothing after the table's end to read
    console.block.acpi_root_pointer = tables_with(0, srat, srat);
    EXPECT_EQ(boot::srat_collect_immovable(), c.expected);
  }
}

TEST_F(Srat, ARevisionZeroRootPointerIsReadOnlyForItsTwentyBytes) {
  std::vector<uint8_t> srat = one_range_srat(0x1000000);
  uint64_t rsdt = below_4gib.put(test::table_list("RSDT", 4, {below_4gib.put(srat)}));
  std::vector<uint8_t> rsdp = test::root_pointer(0, uint32_t(rsdt), 0);
  rsdp.resize(20);
  // The last 20 bytes before an inaccessible page: a byte beyond them faults.
  long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  mprotect(pages + page, page, PROT_NONE);
  std::memcpy(pages + page - 20, rsdp.data(), 20);
  // This address is not 16-byte aligned. Alignment matters in the BIOS scan, while a pointer given
  // in the block is taken as it stands.
  console.block.acpi_root_pointer = reinterpret_cast<uintptr_t>(pages + page - 20);
  int count = boot::srat_collect_immovable();
  // The pages are released before the assertion, which would leave the test on failure and skip
  // the clean-up.
  munmap(pages, 2 * page);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(boot::immovable_regions[0].start, 0x1000000u);
}

TEST_F(Srat, AddressesOutsideTheCanonicalLowerHalfAreRefusedByName) {
  struct refusal_case {
    const char* name;
    const char* command_line;
    uint64_t block_pointer;
    const char* message;
  };
  // The lower half ends at 0x7fffffffffff, and the whole structure has to fit below that:
  // 0x7ffffffffff0 plus 20 bytes ends at 0x800000000004. Unlike a zero or unreadable option, such
  // an address halts. The message names its source and prints the number with 0x even when the
  // option had none.
  const refusal_case cases[] = {
      {"just past the lower half", "acpi_rsdp=0x800000000000", 0,
       "acpi_rsdp=0x800000000000 is not a canonical address"},
      {"upper half", "acpi_rsdp=0xffff800000000000", 0, "acpi_rsdp=0xffff800000000000 is not a canonical address"},
      {"in the hole", "acpi_rsdp=8000000000000000", 0, "acpi_rsdp=0x8000000000000000 is not a canonical address"},
      {"the last twenty bytes cross over", "acpi_rsdp=0x7ffffffffff0", 0,
       "acpi_rsdp=0x7ffffffffff0 is not a canonical address"},
      {"the block's pointer", "", 0x900000000000, "ACPI root pointer 0x900000000000 is not a canonical address"},
  };
  console.use_serial();
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    console.uart.transmitted.clear();
    set_command_line(c.command_line);
    console.block.acpi_root_pointer = c.block_pointer;
    EXPECT_THROW(boot::srat_collect_immovable(), fake::halted);
    EXPECT_EQ(console.uart.transmitted, std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
  }
}

TEST_F(Srat, NonCanonicalTableAddressesAreRefused) {
  struct table_case {
    const char* name;
    uint8_t revision;
    uint64_t xsdt_entry;
    const char* message;
  };
  const table_case cases[] = {
      {"XSDT", 2, 0, "XSDT 0xfff0000000000000 is not a canonical address"},
      {"listed table", 2, 0x800000001000, "ACPI table 0x800000001000 is not a canonical address"},
  };
  console.use_serial();
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    console.uart.transmitted.clear();
    // A zero entry selects the case where the address of the XSDT itself is bad. Otherwise the
    // list is readable and the address it holds is refused before the table is read, so the two
    // cases produce different names in the message.
    uint64_t xsdt = c.xsdt_entry ? memory.put(test::table_list("XSDT", 8, {c.xsdt_entry})) : 0xfff0000000000000;
    console.block.acpi_root_pointer = memory.put(test::root_pointer(c.revision, 0, xsdt));
    EXPECT_THROW(boot::srat_collect_immovable(), fake::halted);
    EXPECT_EQ(console.uart.transmitted, std::string("\r\n\r\n") + c.message + "\r\n\r\n -- System halted");
  }
}

}  // namespace
