// The paging-depth step: the depth chosen, the place of the borrowed 8 KiB, the
// trampoline copy, the new top-level table, and whole switches in both
// directions over real memory at the low addresses the area uses.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "fake_cpu.h"
#include "fake_low_memory.h"
#include "page_table_walk.h"
#include "paging/paging_depth.h"
#include "paging/paging_switch.h"
#include "paging/paging_trampoline.h"
#include "sev/sev.h"

namespace {

using test::addr_of;

// LA57 is bit 16 of ECX in CPUID leaf 7, subleaf 0, so offer_la57 puts it in the third of the four
// registers.
constexpr uint32_t la57 = 1u << 16;

// The block holds the address in two 32-bit halves and not the text, so the string must outlive
// every use of the block. A null text stores address 0, which stands for no command line.
void set_command_line(boot::boot_params& block, const char* text) {
  uint64_t address = text ? addr_of(text) : 0;
  block.header_copy.cmdline_address = uint32_t(address);
  block.cmdline_address_high = uint32_t(address >> 32);
}

// Leaf 0 reports the highest leaf the processor answers. Leaf 7 is filled in even when max_leaf is
// 6, so a case with 6 shows that the highest leaf is checked before the LA57 bit is believed.
void offer_la57(uint32_t max_leaf, bool has_la57) {
  fake::processor.cpuid[{0, 0}] = {max_leaf, 0, 0, 0};
  fake::processor.cpuid[{7, 0}] = {0, 0, has_la57 ? la57 : 0, 0};
}

// The word at 0x413 is the base memory size in KiB and the one at 0x40e a segment. Segment 0x9fc0
// means address 0x9fc00, the same place as 639 KiB.
void put_bios_memory_words(uint16_t base_kib, uint16_t ebda_segment) {
  fake::put_low_memory(0x413, &base_kib, 2);
  fake::put_low_memory(0x40e, &ebda_segment, 2);
}

// Type 1 is usable memory; the cases pass type 2 for ranges that must not be chosen. Entries keep
// the order of the calls, and the callers stay far below the 128 the block holds.
void add_memory(boot::boot_params& block, uint64_t base, uint64_t length, uint32_t type = 1) {
  block.memory_map[block.memory_map_count++] = {base, length, type};
}

// Puts the shared fakes and boot globals into a known state for one test. depth is the first
// member, so it resets the paging depth before the constructor body runs and again after
// everything else is destroyed. The block points into command_line, so a test that assigns a new
// string must call set_command_line again.
struct switch_rig {
  test::paging_depth_scope depth{false};
  boot::boot_params block{};
  std::string command_line = "console=ttyS0";
  switch_rig() {
    fake::reset_processor();
    fake::reset_paging();
    fake::reset_low_memory();
    boot::sme_me_mask = 0;
    boot::physical_mask = (1ull << 52) - 1;
    set_command_line(block, command_line.c_str());
    // By default the processor offers LA57 and the command line does not forbid it, so the rig
    // leads to five levels unless a test changes one of the two.
    offer_la57(7, true);
  }
  ~switch_rig() {
    fake::reset_processor();
    fake::reset_paging();
    // configure_paging_levels leaves the address of the rig's block in this global, and the block
    // ends with the rig.
    boot::boot_params_pointer = nullptr;
    boot::sme_me_mask = 0;
  }
};

struct depth_case {
  const char* command_line;  // nullptr: none
  uint32_t max_leaf;
  bool has_la57;
  bool five_levels;
};

// Each row changes one condition. "no5lvlx" shows that the option must match as a whole word, and
// the null row that without a command line four levels are chosen even though LA57 is present.
TEST(PagingDepth, FiveLevelsWhenTheProcessorHasLa57AndNo5lvlIsAbsent) {
  const depth_case cases[] = {
      {"console=ttyS0", 7, true, true},    {"no5lvl", 7, true, false},
      {"quiet no5lvl", 0x20, true, false}, {"no5lvlx", 7, true, true},
      {nullptr, 7, true, false},           {"console=ttyS0", 6, true, false},
      {"console=ttyS0", 7, false, false},
  };
  for (const depth_case& c : cases) {
    SCOPED_TRACE(c.command_line ? c.command_line : "no command line");
    SCOPED_TRACE(c.max_leaf);
    // A new rig for each case undoes the globals that the previous call set.
    switch_rig rig;
    set_command_line(rig.block, c.command_line);
    offer_la57(c.max_leaf, c.has_la57);
    // Already at the wanted depth: nothing is switched, low memory is not read.
    fake::processor.five_level_paging = c.five_levels;
    // The new top table can be at address 0 because no switch takes place and so nothing is
    // written there.
    boot::configure_paging_levels(&rig.block, 0);
    // The three globals must agree: five levels go with a top shift of 48 and 512 P4D entries,
    // four levels with 39 and a single entry.
    EXPECT_EQ(boot::five_level_enabled, c.five_levels ? 1u : 0u);
    EXPECT_EQ(boot::pgdir_shift, c.five_levels ? 48u : 39u);
    EXPECT_EQ(boot::ptrs_per_p4d, c.five_levels ? 512u : 1u);
    EXPECT_TRUE(fake::paging.trampoline_runs.empty());
    EXPECT_TRUE(fake::paging.cr3_writes.empty());
    EXPECT_EQ(fake::low_memory_reads, 0u);
    EXPECT_EQ(boot::boot_params_pointer, &rig.block);
  }
}

// One field from a cleared area and one from a kept area show that the block was sanitised and not
// simply zeroed. Without a command line four levels are chosen, so no switch follows.
TEST(PagingDepth, ADirtyBlockIsSanitisedFirst) {
  switch_rig rig;
  set_command_line(rig.block, nullptr);  // a host address would not survive sanitising
  rig.block.dirty_block_marker = 1;
  rig.block.acpi_root_pointer = 0x1122334455667788;
  rig.block.screen.text_columns = 80;
  boot::configure_paging_levels(&rig.block, 0);
  EXPECT_EQ(rig.block.acpi_root_pointer, 0u);
  EXPECT_EQ(rig.block.screen.text_columns, 80);
  EXPECT_TRUE(fake::paging.trampoline_runs.empty());
}

struct limit_case {
  const char* signature;
  uint16_t base_kib;
  uint16_t ebda_segment;
  uint64_t limit;
};

// A limit is rounded down to a page and is at most 0x9f000. 624 KiB is 0x9c000 and stays as it is,
// while 638 KiB is 0x9f800 and becomes 0x9f000. With 512 KiB the base memory ends at 0x80000; EBDA
// segment 0x7fc0 is address 0x7fc00, which lies below that and gives 0x7f000.
TEST(TrampolinePlace, TheLimitComesFromTheBiosDataAreaExceptUnderUefi) {
  const limit_case cases[] = {
      {"EL64", 0x200, 0x7fc0, 0x9f000},  // under UEFI the BIOS data area is not read
      {"EL32", 0x200, 0x7fc0, 0x9f000},
      {"", 639, 0x9fc0, 0x9f000},        // 639 KiB is more than 0x9f000 bytes
      {"", 0x1f, 0, 0x9f000},            // below 128 KiB: not believed
      {"", 638, 0, 0x9f000},
      {"", 624, 0, 0x9c000},
      {"", 512, 0x7fc0, 0x7f000},        // an EBDA below the base memory's end
      {"", 512, 0x9fc0, 0x80000},        // an EBDA above it does not count
      {"", 512, 0x1000, 0x80000},        // nor one below 128 KiB
      {"", 639, 0x9000, 0x90000},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.signature);
    SCOPED_TRACE(c.base_kib);
    SCOPED_TRACE(c.ebda_segment);
    fake::reset_low_memory();
    put_bios_memory_words(c.base_kib, c.ebda_segment);
    // Zeroed after the two words are placed, so that it counts only what trampoline_place_limit
    // reads.
    fake::low_memory_reads = 0;
    boot::boot_params block{};
    memcpy(block.uefi.uefi_loader_signature, c.signature, strlen(c.signature));
    EXPECT_EQ(boot::trampoline_place_limit(block), c.limit);
    EXPECT_EQ(fake::low_memory_reads == 0, c.signature[0] != '\0');
  }
}

// The place is the end of an entry, cut to the limit and rounded down to a page, less 0x2000. The
// entry at 0x10000 of length 0x50800 ends at 0x60800, which gives 0x60000 and then 0x5e000. In the
// last case base plus length wraps to 0x1ffff, below the entry's own base, yet the place must
// still be the one right under the limit.
TEST(TrampolinePlace, TheHighestEightKibOfUsableMemoryBelowTheLimit) {
  struct entry {
    uint64_t base, length;
    uint32_t type;
  };
  struct place_case {
    const char* name;
    std::vector<entry> map;
    uint64_t place;
  };
  const place_case cases[] = {
      {"one entry up to the end of base memory", {{0, 0x9fc00, 1}}, 0x9d000},
      {"no memory map", {}, 0x9d000},
      {"the last usable entry below the limit wins",
       {{0, 0x80000, 1}, {0x80000, 0x1fc00, 2}, {0x100000, 0x7ff00000, 1}}, 0x7e000},
      {"an unaligned end is rounded down", {{0x10000, 0x50800, 1}}, 0x5e000},
      {"too small for 8 KiB: the next lower entry", {{0x1000, 0x40000, 1}, {0x9e000, 0x1000, 1}}, 0x3f000},
      {"nothing fits: below the limit", {{0x9e000, 0x1000, 1}}, 0x9d000},
      {"an end below 8 KiB: below the limit", {{0, 0x1000, 1}}, 0x9d000},
      {"a length past 2^64", {{0x20000, 0xffffffffffffffffull, 1}}, 0x9d000},
  };
  for (const place_case& c : cases) {
    SCOPED_TRACE(c.name);
    boot::boot_params block{};
    for (const entry& e : c.map) add_memory(block, e.base, e.length, e.type);
    // The limit is passed in directly, so the BIOS data area plays no part, and there are no
    // tables to avoid.
    EXPECT_EQ(boot::choose_trampoline_place(block, 0x9f000, nullptr, 0), c.place);
  }
}

// The only usable entry inside the map ends at 0x40000 and gives 0x3e000. Reading on to a 129th
// entry would find memory up to 0x90000 and give 0x8e000 instead.
TEST(TrampolinePlace, AMemoryMapCountAbove128ReadsOnly128Entries) {
  boot::boot_params block{};
  for (size_t i = 0; i < boot::memory_map_capacity; ++i) block.memory_map[i] = {0x100000 + i * 0x1000, 0x1000, 2};
  block.memory_map[0] = {0x10000, 0x30000, 1};
  // Where a 129th entry would lie, a usable-looking one.
  boot::memory_map_entry beyond{0x50000, 0x40000, 1};
  // gap_cd0 directly follows the map: 128 entries of 20 bytes from 0x2d0 end at 0xcd0.
  memcpy(block.gap_cd0, &beyond, sizeof beyond);
  block.memory_map_count = 200;
  EXPECT_EQ(boot::choose_trampoline_place(block, 0x9f000, nullptr, 0), 0x3e000u);
}

// Without tables the area is 0x9d000 to 0x9f000. A table inside it moves the area to end where
// that table starts, and the check must then be repeated. With tables at 0x9d000 and 0x9c000 the
// first move gives 0x9b000, whose upper page is the second table, so the place becomes 0x9a000. In
// the last case three moves reach 0x97000, below the entry's base of 0x98000, and the lower entry
// supplies 0x3e000.
TEST(TrampolinePlace, TheAreaNeverCoversATableInUse) {
  struct avoid_case {
    const char* name;
    std::vector<uint64_t> tables;
    uint64_t place;
  };
  const avoid_case cases[] = {
      {"a table in the upper page", {0x9e000}, 0x9c000},
      {"a table in the lower page", {0x9d000}, 0x9b000},
      {"both pages", {0x9e000, 0x9d000}, 0x9b000},
      {"lowering runs into the second table", {0x9d000, 0x9c000}, 0x9a000},
      {"a table just below is no matter", {0x9c000}, 0x9d000},
      {"lowered below the entry: the next entry", {0x9d000, 0x9b000, 0x99000}, 0x3e000},
  };
  for (const avoid_case& c : cases) {
    SCOPED_TRACE(c.name);
    boot::boot_params block{};
    add_memory(block, 0x10000, 0x30000);
    add_memory(block, 0x98000, 0x7c00);
    EXPECT_EQ(boot::choose_trampoline_place(block, 0x9f000, c.tables.data(), c.tables.size()), c.place);
  }
}

// With no memory map the place comes from the limit alone, 0x9d000, and a table in its upper page
// must still push it down.
TEST(TrampolinePlace, TheFallbackIsLoweredToo) {
  boot::boot_params block{};
  const uint64_t tables[] = {0x9e000};
  EXPECT_EQ(boot::choose_trampoline_place(block, 0x9f000, tables, 1), 0x9c000u);
}

// A direct far jump holds an absolute address, which is unknown until the code has been copied.
// The template therefore stores only the target's offset, 0x1d, and copy_paging_trampoline adds
// the address of the page. The word at 0x66 says where the field to patch lies.
TEST(PagingTrampoline, TheCopysFarJumpReturnsIntoTheCopy) {
  const uint8_t* t = boot::paging_switch_trampoline;
  // The template's fixed fields.
  uint32_t offset;
  uint16_t selector, patch_at;
  memcpy(&offset, t + 0x60, 4);
  memcpy(&selector, t + 0x64, 2);
  memcpy(&patch_at, t + 0x66, 2);
  EXPECT_EQ(offset, 0x1du);
  EXPECT_EQ(selector, 0x10);
  EXPECT_EQ(patch_at, 0x60);
  EXPECT_EQ(t[0x5f], 0xea);  // the far jump's opcode
  // The 64-bit half reaches the 32-bit half RIP-relatively: lea 0x2f(start).
  int32_t displacement;
  // A RIP-relative displacement counts from the end of its instruction, here 0x1a, so the stored
  // value must be 0x15 to reach 0x2f.
  memcpy(&displacement, t + 0x16, 4);
  EXPECT_EQ(0x1a + displacement, 0x2f);
  EXPECT_TRUE(std::all_of(t + 0x68, t + 0xa0, [](uint8_t b) { return b == 0; }));

  alignas(4096) static uint8_t page[4096];
  // A filler that differs from zero makes a write past the 0xa0 bytes of the template visible.
  memset(page, 0xcc, sizeof page);
  boot::copy_paging_trampoline(page);
  uint32_t patched;
  memcpy(&patched, page + 0x60, 4);
  // The jump's field has 32 bits, so the sum is compared after cutting the host address to its low
  // half.
  EXPECT_EQ(patched, uint32_t(addr_of(page)) + 0x1d);
  // The two comparisons leave out just the four patched bytes at 0x60.
  EXPECT_EQ(0, memcmp(page, t, 0x60));
  EXPECT_EQ(0, memcmp(page + 0x64, t + 0x64, 0xa0 - 0x64));
  EXPECT_EQ(page[0xa0], 0xcc);  // nothing beyond the template
  memcpy(&offset, t + 0x60, 4);
  EXPECT_EQ(offset, 0x1du);  // the template itself is untouched
}

// Going up, the new table gets one entry that names the current PML4. Going down, it becomes a
// copy of the PML4 that the first PML5 entry names. The tables are page-aligned because the low 12
// bits of an entry hold flags.
TEST(SwitchedTopTable, UpAPml5NamingThePml4DownACopyOfThePml4) {
  uint64_t saved_mask = boot::sme_me_mask;
  boot::sme_me_mask = 1ull << 47;
  alignas(4096) static uint64_t pml4[512];
  alignas(4096) static uint64_t pml5[512];
  alignas(4096) static uint64_t made[512];
  for (unsigned i = 0; i < 512; ++i) pml4[i] = 0x1000 * i | 0x23;
  // The entry carries the encryption bit as well as flags; both must be masked off before the PML4
  // can be read through it.
  pml5[0] = addr_of(pml4) | (1ull << 47) | 0x67;

  memset(made, 0, sizeof made);
  // CR3's encryption bit and low flag bits are not part of the table address.
  boot::prepare_switched_top_table(made, addr_of(pml4) | (1ull << 47) | 0x18, true);
  EXPECT_EQ(made[0], addr_of(pml4) | 0x67);
  EXPECT_TRUE(std::all_of(made + 1, made + 512, [](uint64_t e) { return e == 0; }));

  // made still holds the entry from the first half, so the comparison also shows that all 512
  // entries are overwritten.
  boot::prepare_switched_top_table(made, addr_of(pml5) | 0x8, false);
  EXPECT_EQ(0, memcmp(made, pml4, sizeof pml4));
  boot::sme_me_mask = saved_mask;
}

// Real memory at 0x90000-0xa0000 plays conventional memory below 1 MiB.
struct low_memory_window {
  static constexpr uint64_t base = 0x90000;
  static constexpr uint64_t size = 0x10000;
  void* mapping;
  low_memory_window() {
    // MAP_FIXED_NOREPLACE fails if something is already mapped here, where MAP_FIXED would replace
    // it. A kernel that does not know the flag takes the address as a hint, which is why ok()
    // compares the result with base.
    mapping = mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapping == MAP_FAILED) return;
    for (uint64_t i = 0; i < size; ++i) bytes()[i] = uint8_t(i * 7 + 3);
  }
  ~low_memory_window() {
    if (ok()) munmap(mapping, size);
  }
  bool ok() const { return mapping == reinterpret_cast<void*>(base); }
  uint8_t* bytes() const { return static_cast<uint8_t*>(mapping); }
  uint8_t* at(uint64_t address) const { return bytes() + (address - base); }
  // Covers the whole window, so it holds after a switch only if the borrowed 8 KiB were put back
  // and nothing beside them was changed.
  bool pattern_intact() const {
    for (uint64_t i = 0; i < size; ++i)
      if (bytes()[i] != uint8_t(i * 7 + 3)) return false;
    return true;
  }
};

// A rig for complete switches. The window may fail to map, so a test asks window.ok() before it
// starts one. new_top is page-aligned because its address ends up in CR3.
struct whole_switch : switch_rig {
  low_memory_window window;
  alignas(4096) uint64_t new_top[512] = {};
  std::vector<uint8_t> area_at_run;  // both pages, when the trampoline ran
  whole_switch() {
    // These words give a limit of 0x9f000, so the area lies at 0x9d000 unless a table is in the
    // way.
    put_bios_memory_words(639, 0x9fc0);
    add_memory(block, 0, 0x9fc00);
    add_memory(block, 0x100000, 0x3ff00000);
    // The area is restored before configure_paging_levels returns, so its contents have to be
    // captured while the trampoline runs. The callback holds the rig's address, so the rig must
    // not move.
    fake::paging.on_trampoline = [this](const fake::trampoline_run& run) {
      const auto* area = reinterpret_cast<const uint8_t*>(run.top_table);
      area_at_run.assign(area, area + 0x2000);
    };
  }
  const uint64_t* table_at_run() const { return reinterpret_cast<const uint64_t*>(area_at_run.data()); }
  void expect_trampoline_copy_at_run(uint64_t place) const {
    // The rest of the page is expected to be zero, so the area must be cleared before the template
    // is copied in. For place 0x9d000 the jump target is 0x9e01d.
    std::vector<uint8_t> expected(0x1000, 0);
    memcpy(expected.data(), boot::paging_switch_trampoline, 0xa0);
    uint32_t jump = uint32_t(place + 0x1000 + 0x1d);
    memcpy(expected.data() + 0x60, &jump, 4);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), area_at_run.begin() + 0x1000));
  }
  // The table is in the first page of the area and the code in the second. The assertion on the
  // number of runs guards the accesses below it, but when it fails it leaves only this helper, not
  // the calling test.
  void expect_switched_through(uint64_t place) const {
    ASSERT_EQ(fake::paging.trampoline_runs.size(), 1u);
    EXPECT_EQ(fake::paging.trampoline_runs[0].code, place + 0x1000);
    EXPECT_EQ(fake::paging.trampoline_runs[0].top_table, place);
    EXPECT_EQ(boot::trampoline_address, place);
    expect_trampoline_copy_at_run(place);
    // The table must be copied out of the area and CR3 moved to the copy, since the borrowed page
    // gets its old contents back.
    EXPECT_EQ(0, memcmp(new_top, area_at_run.data(), 4096));
    EXPECT_EQ(fake::paging.cr3, addr_of(new_top));
    EXPECT_TRUE(window.pattern_intact());
  }
};

TEST(PagingSwitch, FromFourToFiveLevelsThroughTheAreaBelowBaseMemory) {
  whole_switch rig;
  if (!rig.window.ok()) GTEST_SKIP() << "cannot map 0x90000 in this process";
  alignas(4096) static uint64_t pml4[512];
  // The low bits 0x18 are cache flags of CR3, not address; the expected entry below must not
  // contain them.
  fake::paging.cr3 = addr_of(pml4) | 0x18;

  boot::configure_paging_levels(&rig.block, addr_of(rig.new_top));
  rig.expect_switched_through(0x9d000);
  // A PML5 with exactly one entry: the old PML4, which stays where it was.
  EXPECT_EQ(rig.new_top[0], addr_of(pml4) | 0x67);
  EXPECT_TRUE(std::all_of(rig.new_top + 1, rig.new_top + 512, [](uint64_t e) { return e == 0; }));
  EXPECT_TRUE(fake::processor.five_level_paging);
  EXPECT_EQ(boot::five_level_enabled, 1u);
}

TEST(PagingSwitch, FromFiveToFourLevelsTheNewTopIsACopyOfTheFirstPml4) {
  whole_switch rig;
  if (!rig.window.ok()) GTEST_SKIP() << "cannot map 0x90000 in this process";
  rig.command_line = "console=ttyS0 no5lvl";
  // The assignment can move the string's characters, so the block needs the new address.
  set_command_line(rig.block, rig.command_line.c_str());
  alignas(4096) static uint64_t pml5[512], pml4[512];
  // Every entry differs, so a copy that is short or shifted does not compare equal.
  for (unsigned i = 0; i < 512; ++i) pml4[i] = 0x40000000ull * i | 0x83;
  pml5[0] = addr_of(pml4) | 0x67;
  fake::paging.cr3 = addr_of(pml5);
  fake::processor.five_level_paging = true;

  boot::configure_paging_levels(&rig.block, addr_of(rig.new_top));
  rig.expect_switched_through(0x9d000);
  EXPECT_EQ(0, memcmp(rig.new_top, pml4, sizeof pml4));
  EXPECT_FALSE(fake::processor.five_level_paging);
  EXPECT_EQ(boot::five_level_enabled, 0u);
}

// A boot loader's tables where the area would go: it moves below them, so the
// switch neither clears nor copies a table it still needs.
TEST(PagingSwitch, TablesInTheNaturalPlaceMoveTheAreaDown) {
  {
    // The PML4 is the upper page of the natural place. The area moves to 0x9c000 and ends exactly
    // where the table starts. The table's contents are just the window's pattern, as they are only
    // compared.
    whole_switch rig;
    if (!rig.window.ok()) GTEST_SKIP() << "cannot map 0x90000 in this process";
    auto* pml4 = reinterpret_cast<uint64_t*>(rig.window.at(0x9e000));
    std::vector<uint8_t> before(rig.window.at(0x9e000), rig.window.at(0x9f000));
    fake::paging.cr3 = 0x9e000;
    boot::configure_paging_levels(&rig.block, addr_of(rig.new_top));
    rig.expect_switched_through(0x9c000);
    EXPECT_EQ(rig.new_top[0], 0x9e000u | 0x67);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), reinterpret_cast<uint8_t*>(pml4)));
  }
  {
    // Both tables count as in use here, the PML5 at 0x9c000 and the PML4 at 0x9d000. The area
    // steps from 0x9d000 to 0x9b000 and then to 0x9a000.
    whole_switch rig;
    rig.command_line = "no5lvl";
    set_command_line(rig.block, rig.command_line.c_str());
    fake::processor.five_level_paging = true;
    uint64_t pml5_entry = 0x9d000 | 0x67;
    // This write breaks the window's pattern, so the checks below are made one by one instead of
    // through expect_switched_through.
    memcpy(rig.window.at(0x9c000), &pml5_entry, 8);
    std::vector<uint8_t> pml4(rig.window.at(0x9d000), rig.window.at(0x9e000));
    fake::paging.cr3 = 0x9c000;
    boot::configure_paging_levels(&rig.block, addr_of(rig.new_top));
    ASSERT_EQ(fake::paging.trampoline_runs.size(), 1u);
    EXPECT_EQ(fake::paging.trampoline_runs[0].top_table, 0x9a000u);
    EXPECT_TRUE(std::equal(pml4.begin(), pml4.end(), reinterpret_cast<uint8_t*>(rig.new_top)));
  }
}

}  // namespace
