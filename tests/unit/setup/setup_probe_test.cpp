// Memory map and sizes, keyboard and SpeedStep queries.
#include <gtest/gtest.h>

#include "setup/cpu_check.h"
#include "setup/hardware_probe.h"
#include "setup_fixture.h"

namespace {

using setup_test::SetupTest;
namespace s = boot::setup;
using realmode::e820_answer;

boot::memory_map_entry range(uint64_t base, uint64_t length, uint32_t type) { return {base, length, type}; }

TEST_F(SetupTest, E820MapIsCopiedAsTheBiosGivesIt) {
  s::probe_memory_sizes();
  const auto& map = machine.bios.memory_map;
  ASSERT_EQ(block().memory_map_count, map.size());
  for (size_t i = 0; i < map.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(block().memory_map[i].base, map[i].base);
    EXPECT_EQ(block().memory_map[i].length, map[i].length);
    EXPECT_EQ(block().memory_map[i].type, map[i].type);
  }
  // The filter takes the function number in AH alone, so the E801 query is in the list too: 7 map
  // entries and 1 make 8 calls.
  auto calls = machine.calls(0x15, 0xe8);
  ASSERT_EQ(calls.size(), map.size() + 1) << "the E820 calls, then E801";
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(calls[i].in.eax, 0xe820u);
    EXPECT_EQ(calls[i].in.ecx, 20u);
    EXPECT_EQ(calls[i].in.edx, 0x534d4150u);
    EXPECT_EQ(calls[i].in.ebx, i) << "the continuation value of the previous answer";
    EXPECT_EQ(calls[i].in.es, 0x1000);
  }
}

// A row scripts the BIOS answers one by one, each with carry, signature, map entry and the
// continuation value for the next call; a lone true is a call that fails.
struct e820_case {
  const char* name;
  std::vector<e820_answer> answers;
  uint8_t expected_count;
};

class MalformedE820 : public SetupTest, public ::testing::WithParamInterface<e820_case> {};

TEST_P(MalformedE820, KeepsOnlyWhatCanBeTrusted) {
  machine.bios.e820_script = GetParam().answers;
  s::probe_memory_sizes();
  EXPECT_EQ(block().memory_map_count, GetParam().expected_count);
}

// The continuation value is 1 in every answer, never the 0 that ends a map, so the reader has to
// stop by its own limit.
std::vector<e820_answer> endless(size_t count) {
  std::vector<e820_answer> answers;
  for (size_t i = 0; i < count; ++i) answers.push_back({false, 0x534d4150, range(i << 20, 1 << 20, 1), 1});
  return answers;
}

// The ways to stop differ: a carry keeps the entries gathered so far, a wrong signature throws
// away even the two good ones before it, and an answer with EBX 0 is still stored. 140 answers are
// cut to 128.
INSTANTIATE_TEST_SUITE_P(
    Setup, MalformedE820,
    ::testing::Values(
        e820_case{"carry_on_first_call", {{true}}, 0},
        e820_case{"carry_later_keeps_what_came_before", {{false, 0x534d4150, range(0, 0x9fc00, 1), 1}, {true}}, 1},
        e820_case{"wrong_signature_discards_everything",
                  {{false, 0x534d4150, range(0, 0x9fc00, 1), 1}, {false, 0x534d4150, range(1 << 20, 1 << 20, 1), 2},
                   {false, 0x12345678, range(2 << 20, 1 << 20, 1), 3}},
                  0},
        e820_case{"continuation_never_ends", endless(140), 128},
        e820_case{"last_answer_ends_with_ebx_0", {{false, 0x534d4150, range(0, 0x1000, 1), 0}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, E820BufferIsReusedAndTheMapStopsAt128) {
  machine.bios.e820_script = endless(200);
  s::probe_memory_sizes();
  EXPECT_EQ(block().memory_map_count, 128);
  EXPECT_EQ(block().memory_map[127].base, 127ull << 20);
  // No further question is asked once the table is full, or this would be one call more.
  EXPECT_EQ(machine.calls(0x15, 0xe8).size(), 128u + 1u) << "and E801";
  uint32_t buffer = machine.calls(0x15, 0xe8)[0].in.edi;
  for (const auto& call : machine.calls(0x15, 0xe8)) {
    // E801 shares AH 0xe8 but is no map query, so its EDI says nothing about the buffer.
    if (call.in.eax != 0xe820) continue;
    EXPECT_EQ(call.in.edi, buffer);
  }
}

// The four words as the BIOS returns them: AX and CX in KiB between 1 and 16 MiB, BX and DX in 64
// KiB blocks above that.
struct e801_case {
  const char* name;
  bool supported;
  uint16_t ax, bx, cx, dx;
  uint32_t expected_kib;
};

class E801 : public SetupTest, public ::testing::WithParamInterface<e801_case> {};

TEST_P(E801, GivesTheMemorySizeInKib) {
  const e801_case& c = GetParam();
  machine.bios.e801 = c.supported;
  machine.bios.e801_ax = c.ax, machine.bios.e801_bx = c.bx, machine.bios.e801_cx = c.cx, machine.bios.e801_dx = c.dx;
  s::probe_memory_sizes();
  EXPECT_EQ(block().e801_memory_kib, c.expected_kib);
}

// One block is 0x40 KiB. 0x3c00 is the full 15 MiB range, so the blocks are added: 0x3c00 + 0x100
// * 0x40 = 0x7c00. Nonzero CX and DX replace AX and BX: 0x3c00 + 0x40 * 0x40 = 0x4c00. 0x3c01 is
// more than the range can hold, so the size stays 0.
INSTANTIATE_TEST_SUITE_P(Setup, E801,
                         ::testing::Values(e801_case{"full_low_range_adds_blocks", true, 0x3c00, 0x100, 0, 0, 0x7c00},
                                           e801_case{"cx_dx_win", true, 0x1234, 0x5678, 0x3c00, 0x40, 0x4c00},
                                           e801_case{"short_memory", true, 0x1000, 0, 0, 0, 0x1000},
                                           e801_case{"more_than_the_low_range_is_skipped", true, 0x3c01, 0x10, 0, 0, 0},
                                           e801_case{"carry", false, 0x3c00, 0x100, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, ExtendedMemorySizeIsStoredWhateverTheCarrySays) {
  machine.bios.extended_memory_kib = 0x1234;
  // Returning false passes the call on to the simulated BIOS, so the E820 and E801 queries still
  // work; for AH 0x88 the hook answers 0x4321 itself and sets the carry, bit 0 of EFLAGS.
  machine.bios.hooks[0x15] = [](realmode::bios_call_frame& f) {
    if ((f.eax & 0xff00) != 0x8800) return false;
    f.eax = 0x4321;
    f.eflags |= 1;
    return true;
  };
  s::probe_memory_sizes();
  EXPECT_EQ(block().screen.extended_memory_kib, 0x4321);
}

TEST_F(SetupTest, KeyboardFlagsAndTypematicRate) {
  machine.bios.shift_flags = 0x5a;
  s::probe_keyboard();
  EXPECT_EQ(block().keyboard_flags, 0x5a);
  auto rate = machine.calls(0x16, 0x03);
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0].in.eax, 0x0305u);
  EXPECT_EQ(rate[0].in.ebx, 0u);
}

TEST_F(SetupTest, SpeedStepWordsAsReturnedFromLevel6On) {
  machine.bios.speedstep[0] = 0x11, machine.bios.speedstep[1] = 0x22, machine.bios.speedstep[2] = 0x33,
  machine.bios.speedstep[3] = 0x44;
  // s::cpu belongs to the program, not to the simulated PC, and no processor check runs here, so
  // the test sets the level by hand.
  s::cpu.level = 5;
  s::probe_speedstep();
  EXPECT_TRUE(machine.calls(0x15, 0xe9).empty());
  EXPECT_EQ(block().speedstep_info[0], 0u);

  s::cpu.level = 6;
  s::probe_speedstep();
  auto calls = machine.calls(0x15, 0xe9);
  // One call in total over both queries: level 5 made none.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].in.eax, 0xe980u);
  EXPECT_EQ(calls[0].in.edx, 0x47534943u);
  EXPECT_EQ(block().speedstep_info[0], 0x11u) << "stored although the carry is set";
  EXPECT_EQ(block().speedstep_info[1], 0x22u);
  EXPECT_EQ(block().speedstep_info[2], 0x33u);
  EXPECT_EQ(block().speedstep_info[3], 0x44u);
}

}  // namespace
