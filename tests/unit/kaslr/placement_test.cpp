/*
 * Checks how boot options are parsed and how the kernel's physical and virtual places are chosen,
 * by comparing the boot globals, the two addresses and the console text with exact expected
 * values. PlacementOptions calls parse_placement_options alone, while RandomizeKernelLocation goes
 * through randomize_kernel_location with queued numbers instead of random ones. The physical
 * number is drawn before the virtual one, and a skipped choice draws nothing, so the queue must be
 * filled in that order. The boot globals outlive a single call: the fixture resets them for each
 * test, but loops inside a test clear the output and refill the queue themselves.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "decompressor/command_line.h"
#include "kaslr/kaslr.h"
#include "kaslr/placement.h"
#include "paging/paging_depth.h"
#include "placement_fixture.h"

namespace boot {
// Lives in boot so that argument-dependent lookup finds it from inside std::vector's comparison
// and EXPECT_EQ; in the unnamed namespace below, neither would see it.
bool operator==(const memory_range& a, const memory_range& b) { return a.start == b.start && a.size == b.size; }
}  // namespace boot

namespace {

using test::GiB;
using test::MiB;
using test::usable;

// The limit before parsing. A row that expects it back says that no option lowered it: mem=128T is
// 2^47, which is above it and changes nothing.
constexpr uint64_t limit46 = 1ull << 46;
const std::string warning_frame = "\r\n\r\n";

std::string warning(const std::string& text) {
  // The console turns every LF into CR LF.
  std::string converted;
  for (char c : text) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The frame is added after the conversion because it already holds CR LF pairs, which the loop
  // would turn into CR CR LF.
  return warning_frame + converted + warning_frame;
}

// --- Options ----------------------------------------------------------------------

struct option_case {
  std::string command_line;
  uint64_t memory_limit;
  std::vector<boot::memory_range> memmap_regions;
  bool overflow;
  bool gb_selected;
  uint64_t gb_pages;
  std::string warnings;
};

struct PlacementOptions : ::testing::Test {
  test::placement_fixture f;

  // One fixture serves many lines, so the state is reset each time to keep regions and flags from
  // carrying over. The limit is set by hand because randomize_kernel_location, which derives it
  // from the paging depth, is not run here.
  void parse(const std::string& text) {
    f.set_command_line(text);
    boot::reset_placement_state();
    boot::memory_limit = limit46;
    boot::parse_placement_options(boot::command_line_address());
  }
  // Copies just the entries that memmap= added, up to the current count, so whatever lies in the
  // array beyond it does not affect the comparison.
  static std::vector<boot::memory_range> memmap_regions() {
    return {boot::avoid_regions + boot::avoid_first_memmap,
            boot::avoid_regions + boot::avoid_first_memmap + boot::memmap_region_count};
  }
};

TEST_F(PlacementOptions, Table) {
  // Takes up all the room there is for memmap regions, using each of the three region separators,
  // so that one more entry with a value must set memmap_overflow.
  const std::string four = "memmap=1M$0x1000000,2M$0x3000000,3M!0x5000000,4M#0x7000000";
  const std::vector<boot::memory_range> four_regions = {
      {0x1000000, 1 * MiB}, {0x3000000, 2 * MiB}, {0x5000000, 3 * MiB}, {0x7000000, 4 * MiB}};
  const std::string repeated = warning("Repeatedly set hugeTLB page size of 1G!\n");
  const std::string unparsable = warning("Failed to parse hugepages= boot parameter\n");
  // Rows that are easy to misread: a region starting at 0 caps memory at its size, so 1M$0 gives a
  // limit of 1 MiB. An entry that does not parse ends its list, but the regions before it stay.
  // With four regions stored, even a plain 512M counts as overflow and leaves the limit alone. 16E
  // is 2^64, one more than fits, and becomes UINT64_MAX. Of several limits the lowest wins, mem=0
  // ends the parsing, and a bare -- does too, though --=x does not.
  const option_case cases[] = {
      {"memmap=16M$0x10000000", limit46, {{0x10000000, 16 * MiB}}, false, false, 0, ""},
      {"memmap=512M", 512 * MiB, {}, false, false, 0, ""},
      {"memmap=512M@0x1000000", limit46, {}, false, false, 0, ""},
      {"memmap=1M$0,2M#0x2000000", 1 * MiB, {{0x2000000, 2 * MiB}}, false, false, 0, ""},
      {"memmap=1G memmap=2G", 1 * GiB, {}, false, false, 0, ""},
      {four + ",5M$0x9000000", limit46, four_regions, true, false, 0, ""},
      {four + " memmap=1M$0x20000000", limit46, four_regions, true, false, 0, ""},
      {four + " memmap", limit46, four_regions, false, false, 0, ""},
      {four + ",512M", limit46, four_regions, true, false, 0, ""},
      {"memmap=exactmap,1M$0x100000", limit46, {}, false, false, 0, ""},
      {"memmap=foo,1M$0x100000", limit46, {}, false, false, 0, ""},
      {"memmap=1M$0x100000,foo,2M$0x200000", limit46, {{0x100000, 1 * MiB}}, false, false, 0, ""},
      {"memmap=1M$0x100000,,2M$0x200000", limit46, {{0x100000, 1 * MiB}}, false, false, 0, ""},
      {"memmap=", limit46, {}, false, false, 0, ""},
      {"memmap=16E$2G", limit46, {{2 * GiB, UINT64_MAX}}, false, false, 0, ""},
      {"memmap=0$0x20000000", limit46, {{0x20000000, 0}}, false, false, 0, ""},
      {"memmap=\"16M$0x10000000\"", limit46, {{0x10000000, 16 * MiB}}, false, false, 0, ""},
      {"hugepagesz=1G hugepages=4", limit46, {}, false, true, 4, ""},
      {"hugepagesz=1G hugepagesz=2M hugepages=4", limit46, {}, false, false, 0, ""},
      {"hugepagesz=1G hugepagesz=1G hugepages=2", limit46, {}, false, true, 2, repeated},
      {"hugepagesz=1G hugepagesz=1G hugepagesz=1G", limit46, {}, false, true, 0, repeated + repeated},
      {"hugepages=4 hugepagesz=1G", limit46, {}, false, true, 0, ""},
      {"hugepagesz=1G hugepages=0x10", limit46, {}, false, true, 16, ""},
      {"hugepagesz=1G hugepages=3 hugepages=x4", limit46, {}, false, true, 3, unparsable},
      {"hugepagesz=1G default_hugepagesz=2M hugepages=4", limit46, {}, false, true, 4, ""},
      {"hugepagesz=1024M hugepages=1", limit46, {}, false, true, 1, ""},
      {"hugepagesz hugepages=4 mem", limit46, {}, false, false, 0, ""},
      {"mem=nopentium", limit46, {}, false, false, 0, ""},
      {"mem=1G", 1 * GiB, {}, false, false, 0, ""},
      {"mem=128T", limit46, {}, false, false, 0, ""},
      {"mem=0 memmap=16M$0x10000000", limit46, {}, false, false, 0, ""},
      {"mem=2G mem=1G mem=3G", 1 * GiB, {}, false, false, 0, ""},
      {"-- memmap=16M$0x10000000", limit46, {}, false, false, 0, ""},
      {"memmap=16M$0x10000000 -- mem=1G", limit46, {{0x10000000, 16 * MiB}}, false, false, 0, ""},
      {"--=x mem=1G", 1 * GiB, {}, false, false, 0, ""},
      {"  \t memmap=16M$0x10000000   ", limit46, {{0x10000000, 16 * MiB}}, false, false, 0, ""},
      {"xmemmap=16M$0x10000000 memmapx=1G mem_x=1G", limit46, {}, false, false, 0, ""},
      {"", limit46, {}, false, false, 0, ""},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.command_line);
    f.console.uart.transmitted.clear();
    parse(c.command_line);
    EXPECT_EQ(boot::memory_limit, c.memory_limit);
    EXPECT_EQ(memmap_regions(), c.memmap_regions);
    EXPECT_EQ(boot::memmap_overflow, c.overflow);
    EXPECT_EQ(boot::gb_page_size_selected, c.gb_selected);
    EXPECT_EQ(boot::gb_pages_to_reserve, c.gb_pages);
    EXPECT_EQ(f.output(), c.warnings);
    // The command line itself is left as it was; the copy is released.
    EXPECT_EQ(f.command_line, c.command_line);
    EXPECT_EQ(boot::heap_live_count, 0);
  }
}

// The option is 7 bytes with its space, so 2040 + 7 just fits. With 2045 bytes before it the cut
// leaves a lone m, which matches no option, and the limit stays as parse set it.
TEST_F(PlacementOptions, OnlyTheFirst2047BytesAreParsed) {
  parse(std::string(2040, 'x') + " mem=1G");  // 2047 bytes
  EXPECT_EQ(boot::memory_limit, 1 * GiB);
  parse(std::string(2045, 'x') + " mem=1G");  // the copy ends in " m"
  EXPECT_EQ(boot::memory_limit, limit46);
}

TEST_F(PlacementOptions, NoHeapForTheCopyIsFatal) {
  // The command line is 27 characters long, so its copy cannot fit in 16 bytes.
  boot::heap_end = boot::heap_start + 16;
  f.set_command_line("memmap=16M$0x10000000 quiet");
  EXPECT_THROW(boot::parse_placement_options(boot::command_line_address()), fake::halted);
  EXPECT_EQ(f.output(), "\r\n\r\nFailed to allocate space for tmp_cmdline\r\n\r\n -- System halted");
}

// --- The whole choice ---------------------------------------------------------------

struct RandomizeKernelLocation : ::testing::Test {
  test::placement_fixture f;
  // In and out: run reads it as the end of the decompressor's range and overwrites it with the
  // chosen place. By default the avoided range goes from input at 19 MiB to output +
  // required_memory, 16 + 7 = 23 MiB, so the first slot for 8 MiB above it is at 24 MiB.
  uint64_t output = 16 * MiB;
  uint64_t virtual_base = boot::default_virtual_base;
  const uint8_t* input = reinterpret_cast<const uint8_t*>(uintptr_t(0x1300000));

  RandomizeKernelLocation() {
    f.block().header_copy.required_memory = 0x700000;
    f.set_e820({usable(0, 0x9fc00), usable(1 * MiB, 1 * GiB - 1 * MiB)});
  }
  void run(uint64_t size = 8 * MiB) {
    boot::randomize_kernel_location(input, 0x303000, &output, size, &virtual_base);
  }
  bool randomised_flag() const { return f.console.block.header_copy.load_mode_flags & boot::load_flag_randomized; }
};

TEST_F(RandomizeKernelLocation, NokaslrOrNoCommandLineChangesNothing) {
  for (bool with_line : {true, false}) {
    SCOPED_TRACE(with_line);
    f.console.uart.transmitted.clear();
    if (with_line)
      f.set_command_line("console=ttyS0 nokaslr memmap=16M$0x10000000");
    else
      f.no_command_line();
    // Nonzero numbers are queued so that a choice made by mistake would draw from them and leave
    // its purpose behind.
    test::random_numbers.values = {100, 100};
    run();
    EXPECT_EQ(f.output(), warning("KASLR disabled: 'nokaslr' on cmdline."));
    EXPECT_EQ(output, 16 * MiB);
    EXPECT_EQ(virtual_base, boot::default_virtual_base);
    EXPECT_FALSE(randomised_flag());
    EXPECT_TRUE(test::random_numbers.purposes.empty());
  }
}

TEST_F(RandomizeKernelLocation, ChoosesThePhysicalThenTheVirtualPlace) {
  f.set_command_line("nokaslrx memmap=64M$0x10000000");
  // [16M, 19M) lies below the loader and is too short; [24M, 256M) gives 113
  // slots, then [320M, 1G) follows.
  test::random_numbers.values = {113 + 3, 500};
  // The number 116 passes the 113 slots of the first range and lands on index 3 of the next, 320 +
  // 6 = 326 MiB. The option nokaslrx must not be taken for nokaslr, or nothing would move.
  run();
  EXPECT_EQ(output, 320 * MiB + 3 * 2 * MiB);
  EXPECT_EQ(virtual_base, 500 * 2 * MiB + 16 * MiB);  // the last base: its end is 1 GiB
  EXPECT_TRUE(randomised_flag());
  EXPECT_EQ(test::random_numbers.purposes, (std::vector<std::string>{"Physical", "Virtual"}));
  EXPECT_EQ(f.output(), "");
}

TEST_F(RandomizeKernelLocation, FillsTheAvoidedRegions) {
  std::string line = "memmap=1M$0x30000000 " + std::string(3000, 'a');
  f.set_command_line(line);
  f.block().header_copy.initrd_address = 0x3000000;
  f.block().initrd_address_high = 0x1;
  f.block().header_copy.initrd_length = 0x400000;
  // The high halves join the low ones, giving a start of 0x103000000 and a length of 0x200400000;
  // dropping either would protect the wrong memory.
  f.block().initrd_length_high = 0x2;
  output = 0x1400000;
  run();
  uint64_t block = reinterpret_cast<uintptr_t>(&f.block());
  uint64_t command_line = reinterpret_cast<uintptr_t>(f.command_line.c_str());
  // Uses the literal 0x1400000 because run has already replaced output with the new place.
  EXPECT_EQ(boot::avoid_regions[0], (boot::memory_range{0x1300000, 0x1400000 + 0x700000 - 0x1300000}));
  EXPECT_EQ(boot::avoid_regions[1], (boot::memory_range{0x103000000, 0x200400000}));
  // The line is 3021 characters long, yet no more than 2048 bytes are avoided. The short line
  // further down counts its terminator: quiet takes 6.
  EXPECT_EQ(boot::avoid_regions[2], (boot::memory_range{command_line, 2048}));
  EXPECT_EQ(boot::avoid_regions[3], (boot::memory_range{block, 4096}));
  EXPECT_EQ(boot::avoid_regions[4], (boot::memory_range{0x30000000, 1 * MiB}));

  f.set_command_line("quiet");
  run();
  EXPECT_EQ(boot::avoid_regions[2], (boot::memory_range{reinterpret_cast<uintptr_t>(f.command_line.c_str()), 6}));
}

TEST_F(RandomizeKernelLocation, MinimumIsTheOutputUpTo512MibRoundedTo2Mib) {
  struct minimum_case {
    uint64_t output, first_slot;
  };
  for (const minimum_case& c : {minimum_case{16 * MiB, 16 * MiB}, minimum_case{0x1234567, 0x1400000},
                                minimum_case{768 * MiB, 512 * MiB}}) {
    SCOPED_TRACE(c.output);
    f.set_command_line("quiet");
    output = c.output;
    // Starts the avoided range 6 MiB above output, leaving the first slot free for a 2 MiB kernel.
    // With input left at 19 MiB, the range would cover the slots expected for the second and third
    // cases.
    input = reinterpret_cast<const uint8_t*>(uintptr_t(c.output + 0x600000));  // the loader's last MiB
    test::random_numbers.values = {0, 0};
    run(2 * MiB);
    EXPECT_EQ(output, c.first_slot);
  }
}

TEST_F(RandomizeKernelLocation, PhysicalChoiceOffStillRandomisesTheVirtualBase) {
  struct off_case {
    const char* name;
    std::string command_line;
    std::string warnings;
  };
  const std::string disabled = warning("Physical KASLR disabled: no suitable memory region!");
  // With mem=20M, an 8 MiB kernel starting at the 16 MiB minimum would need 24 MiB. The last case
  // passes the early checks, but its region covers 16 MiB to 1040 MiB and so all usable memory
  // above the minimum; the walk then finds no slot and adds a warning of its own.
  const off_case cases[] = {
      {"too many memmap regions", "memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", disabled},
      {"no room below the limit", "mem=20M", disabled},
      {"memmap size limit at 0", "memmap=1M$0,2M#0x2000000", disabled},
      {"no slot", "memmap=1G$0x1000000", warning("Invalid physical address chosen!\n") + disabled},
  };
  for (const off_case& c : cases) {
    SCOPED_TRACE(c.name);
    f.console.uart.transmitted.clear();
    test::reset_random_numbers();
    f.set_command_line(c.command_line);
    output = 16 * MiB;
    // A single number is enough: the physical choice draws none, so 7 goes to the virtual one and
    // gives 14 + 16 = 30 MiB.
    test::random_numbers.values = {7};
    run();
    EXPECT_EQ(output, 16 * MiB);
    EXPECT_EQ(virtual_base, 7 * 2 * MiB + 16 * MiB);
    EXPECT_EQ(f.output(), c.warnings);
    EXPECT_TRUE(randomised_flag());
    EXPECT_EQ(test::random_numbers.purposes, (std::vector<std::string>{"Virtual"}));
  }
}

TEST_F(RandomizeKernelLocation, VirtualBaseStaysAlignedInsideTheWindow) {
  f.set_command_line("quiet");
  for (uint64_t size : {2 * MiB, 8 * MiB, uint64_t(0x3f000000)}) {
    // The window from 16 MiB to 1 GiB is 0x3f000000 bytes, or 1008 MiB. A kernel of 8 MiB has
    // (1008 - 8) / 2 + 1 = 501 bases, and one that fills the window has a single base. The numbers
    // tried include the last index and the first one past it, which wraps to 0.
    uint64_t slots = ((0x3f000000 - size) >> 21) + 1;
    for (uint64_t r : {uint64_t(0), slots - 1, slots, UINT64_MAX}) {
      SCOPED_TRACE(size);
      SCOPED_TRACE(r);
      test::random_numbers.values = {0, r};
      virtual_base = boot::default_virtual_base;
      run(size);
      EXPECT_EQ(virtual_base, (r % slots) * 2 * MiB + 16 * MiB);
      EXPECT_LE(virtual_base + size, 0x40000000u);
    }
  }
}

TEST_F(RandomizeKernelLocation, KernelLargerThanTheWindowKeepsTheDefaultBase) {
  f.set_e820({usable(1 * MiB, 4 * GiB)});
  f.set_command_line("quiet");
  test::random_numbers.values = {0, 5};
  // This is 1010 MiB, 2 MiB more than the window, so the virtual draw is skipped and the 5 stays
  // queued. The larger memory map still leaves room for the physical choice.
  run(0x3f200000);
  EXPECT_EQ(virtual_base, boot::default_virtual_base);
  EXPECT_EQ(test::random_numbers.purposes, (std::vector<std::string>{"Physical"}));
}

TEST_F(RandomizeKernelLocation, MemoryLimitFollowsThePagingDepth) {
  f.set_command_line("quiet");
  run();
  EXPECT_EQ(boot::memory_limit, 1ull << 46);
  boot::five_level_enabled = 1;
  run();
  // Put back before the checks because the fixture does not reset this global, and later tests
  // expect four levels.
  boot::five_level_enabled = 0;
  EXPECT_EQ(boot::memory_limit, 1ull << 52);
  f.set_command_line("mem=1G");
  run();
  EXPECT_EQ(boot::memory_limit, 1 * GiB);
}

TEST_F(RandomizeKernelLocation, HugeAvoidedRangeFromMemmapKeepsTheKernelBelowIt) {
  f.set_e820({usable(1 * MiB, 4 * GiB)});
  f.set_command_line("memmap=16E$2G");
  for (uint64_t r : {uint64_t(0), uint64_t(1000), uint64_t(1011), uint64_t(1012), uint64_t(5000)}) {
    SCOPED_TRACE(r);
    test::random_numbers.values = {r, 0};
    // Each run moves output, and both the minimum and the avoided range follow it. Without this
    // reset the slot count would differ from one number to the next, instead of staying at (2048 -
    // 24 - 8) / 2 + 1 = 1009.
    output = 16 * MiB;
    run();
    EXPECT_LE(output + 8 * MiB, 2 * GiB);
    EXPECT_EQ(boot::slot_total, (2 * GiB - 24 * MiB - 8 * MiB) / (2 * MiB) + 1);  // above the loader
  }
}

TEST_F(RandomizeKernelLocation, SecondCallStartsAfresh) {
  f.set_command_line("memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G hugepagesz=1G hugepages=1");
  run();
  EXPECT_TRUE(boot::memmap_overflow);
  f.set_command_line("quiet");
  test::random_numbers.values = {0, 0};
  run();
  EXPECT_FALSE(boot::memmap_overflow);
  EXPECT_EQ(boot::memmap_region_count, 0);
  EXPECT_FALSE(boot::gb_page_size_selected);
  // The first call overflows and leaves output at 16 MiB, so reaching 24 MiB shows that the
  // physical choice is on again.
  EXPECT_EQ(output, 24 * MiB);
}

}  // namespace
