// setup_start's stack choice and signature check, and setup_main: the header
// copy, the old command-line record, the "debug" message, the setup heap, the
// order of the steps and the hand-over to the 32-bit entry.
#include <gtest/gtest.h>

#include "setup/heap.h"
#include "setup_fixture.h"

namespace {

using setup_test::SetupTest;

// A row for choose_stack_top: the stack the boot loader passes and what the header says of the
// heap. The offset counts only when heap_limit_valid is set; other_segment_no_heap_limit carries
// 0xfe00 to show that it is then ignored.
struct stack_case {
  const char* name;
  uint16_t ss;
  uint32_t sp;
  bool heap_limit_valid;
  uint16_t heap_limit_offset;
  uint32_t expected_top;
};

class StackChoice : public SetupTest, public ::testing::WithParamInterface<stack_case> {};

TEST_P(StackChoice, FollowsTheSegmentsAndTheHeader) {
  const stack_case& c = GetParam();
  // 0x80 marks heap_limit_offset as valid; 0x01 is set either way.
  header().load_mode_flags = c.heap_limit_valid ? 0x81 : 0x01;
  header().heap_limit_offset = c.heap_limit_offset;
  EXPECT_EQ(boot::setup::choose_stack_top(0x1000, c.ss, c.sp), c.expected_top);
}

// An SP that aligns to 0 becomes 0xfffc, so 0 and 3 give the same top. For the other segment 0x400
// is added first: 0x5a00 gives 0x5e00, 0x7ffe gives 0x83fe and then 0x83fc, 0xfbff gives 0xffff
// and then 0xfffc, while 0xfe00 would pass 0xffff and is held at 0xfffc.
INSTANTIATE_TEST_SUITE_P(
    Setup, StackChoice,
    ::testing::Values(
        // SS = DS: the boot loader's stack, aligned down to 4 bytes.
        stack_case{"same_segment_odd_sp", 0x1000, 0x1235, true, 0xfe00, 0x1234},
        stack_case{"same_segment_aligned", 0x1000, 0xfff0, true, 0xfe00, 0xfff0},
        stack_case{"same_segment_sp_0", 0x1000, 0x0000, true, 0xfe00, 0xfffc},
        stack_case{"same_segment_sp_3", 0x1000, 0x0003, false, 0, 0xfffc},
        // SS != DS: 1 KiB above the heap the header declares, or above 0x5a00.
        stack_case{"other_segment_heap_overflows", 0x9000, 0x1234, true, 0xfe00, 0xfffc},
        stack_case{"other_segment_no_heap_limit", 0x9000, 0x1234, false, 0xfe00, 0x5e00},
        stack_case{"other_segment_heap_8000", 0x9000, 0x1234, true, 0x8000, 0x8400},
        stack_case{"other_segment_odd_heap", 0x0000, 0x1234, true, 0x7ffe, 0x83fc},
        stack_case{"other_segment_heap_just_fits", 0x9000, 0x1234, true, 0xfbff, 0xfffc}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, MissingSignatureBeepsOnTheScreenAndHaltsBeforeClearingAnything) {
  // One bit away from the good value 0x5a5aaa55.
  uint32_t nothing = 0x5a5aaa54;
  std::memcpy(machine.setup_bytes(boot::setup::setup_signature_offset), &nothing, 4);
  // Asks for a serial console, so that the empty serial output shows the message is printed before
  // this option takes effect.
  set_cmdline("earlyprintk=serial");
  machine.setup_bytes(0x5000)[0] = 0x77;  // zero-initialised data, not cleared yet

  EXPECT_TRUE(run_setup_to_halt());
  EXPECT_EQ(screen(), "\aNo setup signature found...\r\n");
  EXPECT_EQ(serial(), "") << "no serial console exists yet";
  EXPECT_EQ(machine.setup_bytes(0x5000)[0], 0x77);
  EXPECT_TRUE(machine.calls(0x15).empty()) << "nothing else ran";
}

TEST_F(SetupTest, ClearsTheZeroInitialisedDataAndHandsTheBlockToThe32BitEntry) {
  // The marks lie between the end of the signature at 0x467c and 0x5a00, where the heap begins;
  // 0x59fc is the last dword of that range.
  for (uint32_t offset : {0x4680u, 0x5000u, 0x59fcu}) machine.setup_bytes(offset)[0] = 0x77;
  header().pm_entry_address = 0x123000;
  // run_setup enters behind the stack choice, so the test sets the stack itself; the entry then
  // gets it as 0x10000 + 0xffe8 = 0x1ffe8.
  machine.esp = 0xffe8;

  realmode::entered_protected_mode entered = run_setup();
  EXPECT_EQ(machine.setup_bytes(0x5000)[0], 0);
  EXPECT_EQ(machine.setup_bytes(0x59fc)[0], 0);
  EXPECT_EQ(machine.read32(setup_test::setup_base + 0x4678), 0x5a5aaa55u) << "the range starts behind the signature";
  EXPECT_EQ(entered.entry, 0x123000u);
  EXPECT_EQ(entered.block, setup_test::setup_base + realmode::visible_data_offset) << "setup segment * 16 + offset";
  EXPECT_EQ(entered.stack, setup_test::setup_base + 0xffe8);
}

TEST_F(SetupTest, CopiesTheHeaderAsTheBootLoaderEditedIt) {
  set_cmdline("console=ttyS0");
  header().initrd_address = 0x7f00000;
  header().initrd_length = 0x123456;
  // Taken after the last edit. A command-line address is set, so the old record does not replace
  // it and the copy must match in every byte.
  boot::boot_header edited = header();

  run_setup();
  EXPECT_EQ(std::memcmp(&block().header_copy, &edited, sizeof edited), 0);
  // The image's own header stays as the boot loader left it.
  EXPECT_EQ(std::memcmp(&header(), &edited, sizeof edited), 0);
}

// A row for the old way of passing a command line: a magic word at 0x20 of the setup segment and
// an offset at 0x22, which count when cmdline_address is 0.
struct old_record_case {
  const char* name;
  uint32_t cmdline_address;
  uint16_t magic;
  uint16_t offset;
  uint32_t expected;
};

class OldCommandLineRecord : public SetupTest, public ::testing::WithParamInterface<old_record_case> {};

TEST_P(OldCommandLineRecord, GivesTheCommandLineAddressWhenNoneIsSet) {
  const old_record_case& c = GetParam();
  header().cmdline_address = c.cmdline_address;
  std::memcpy(machine.setup_bytes(0x20), &c.magic, 2);
  std::memcpy(machine.setup_bytes(0x22), &c.offset, 2);
  run_setup();
  EXPECT_EQ(block().header_copy.cmdline_address, c.expected);
}

// The segment follows from the offset: 0x9000 * 16 + 0x9000 = 0x99000, but 0x1000 * 16 + 0x100 =
// 0x10100. The limit 0x8000 itself already belongs to the upper case. Without the magic the
// address stays 0.
INSTANTIATE_TEST_SUITE_P(
    Setup, OldCommandLineRecord,
    ::testing::Values(
        // At or above setup_copy_size (0x8000): segment 0x9000; below: the setup segment.
        old_record_case{"high_offset_in_segment_9000", 0, 0xa33f, 0x9000, 0x99000},
        old_record_case{"offset_at_setup_copy_size", 0, 0xa33f, 0x8000, 0x98000},
        old_record_case{"low_offset_in_setup_segment", 0, 0xa33f, 0x0100, 0x10100},
        old_record_case{"cmdline_address_wins", 0x20000, 0xa33f, 0x0100, 0x20000},
        old_record_case{"no_magic", 0, 0xa33e, 0x0100, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, OldRecordCommandLineIsReadByTheOptions) {
  // The address in the image is 0, so the options can find this line only through the one worked
  // out from the old record.
  header().cmdline_address = 0;
  uint16_t magic = 0xa33f, offset = 0x9000;
  std::memcpy(machine.setup_bytes(0x20), &magic, 2);
  std::memcpy(machine.setup_bytes(0x22), &offset, 2);
  const char line[] = "quiet debug";
  machine.write_bytes(0x99000, line, sizeof line);
  run_setup();
  EXPECT_NE(screen().find("early console in setup code\r\n"), std::string::npos);
  EXPECT_EQ(screen().find("Probing EDD"), std::string::npos) << "quiet";
}

struct debug_case {
  const char* name;
  const char* cmdline;  // null: none
  uint32_t at;
  bool message;
};

class DebugMessage : public SetupTest, public ::testing::WithParamInterface<debug_case> {};

TEST_P(DebugMessage, ForTheWordOrAnUnreadableCommandLine) {
  const debug_case& c = GetParam();
  // A null text leaves cmdline_address at the fixture's 0.
  if (c.cmdline) {
    machine.a20 = c.at >= 0x100000;  // so that the test can place it there
    set_cmdline(c.cmdline, c.at);
    machine.a20 = false;
  }
  run_setup();
  EXPECT_EQ(screen().find("early console in setup code\r\n") != std::string::npos, c.message) << screen();
}

// A missing or unreachable line counts as if the word were there: the last two rows expect the
// message though neither says debug. debug=1 is an option with a value and does not match the bare
// word.
INSTANTIATE_TEST_SUITE_P(
    Setup, DebugMessage,
    ::testing::Values(debug_case{"debug_word", "root=/dev/sda debug", setup_test::cmdline_linear, true},
                      debug_case{"debug_with_value_is_no_word", "debug=1", setup_test::cmdline_linear, false},
                      debug_case{"no_debug", "quiet", setup_test::cmdline_linear, false},
                      debug_case{"above_1_mib", "quiet", 0x100000, true},
                      debug_case{"no_command_line", nullptr, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, AncientBootLoaderGetsAWarningAndAnEmptyHeap) {
  header().load_mode_flags = 0x01;
  set_cmdline("quiet");
  run_setup();
  EXPECT_NE(screen().find("WARNING: Ancient bootloader, some functionality may be limited!\r\n"), std::string::npos);
  // Limit and start being equal means a heap of no bytes, so nothing that needs heap space can
  // run.
  EXPECT_EQ(boot::setup::setup_heap_limit, boot::setup::heap_start);
}

struct heap_case {
  const char* name;
  uint16_t heap_limit_offset;
  uint32_t sp;
  uint32_t expected_limit;
};

class HeapLimit : public SetupTest, public ::testing::WithParamInterface<heap_case> {};

TEST_P(HeapLimit, EndsBelowTheStackOrAtTheDeclaredEnd) {
  const heap_case& c = GetParam();
  header().heap_limit_offset = c.heap_limit_offset;
  // The heap limit depends on the running stack pointer, and run_setup does not choose one, so it
  // is set here.
  machine.esp = c.sp;
  set_cmdline("quiet vga=normal");
  run_setup();
  EXPECT_EQ(boot::setup::setup_heap_limit, c.expected_limit);
}

// The limit is the lower of SP - 0x400 and the declared offset + 0x200: 0xfbf0 against 0x10000,
// then 0xfbf0 against 0x6200, then 0x91f0 against 0x9200.
INSTANTIATE_TEST_SUITE_P(
    Setup, HeapLimit,
    ::testing::Values(heap_case{"qemu_0x400_below_the_stack", 0xfe00, 0xfff0, 0xfbf0},
                      heap_case{"declared_end_is_limit_plus_0x200", 0x6000, 0xfff0, 0x6200},
                      heap_case{"stack_less_than_0x600_above_the_limit", 0x9000, 0x95f0, 0x91f0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, MainFlowRunsItsStepsInOrder) {
  set_cmdline("quiet");
  run_setup();
  // First call of each step's BIOS service, in the order of the calls.
  auto first = [&](uint8_t vector, uint16_t ax) -> long {
    for (size_t i = 0; i < machine.bios_calls.size(); ++i)
      if (machine.bios_calls[i].vector == vector && machine.bios_calls[i].ax() == ax) return long(i);
    // A step that never ran gives -1, which would pass as the earlier side of a comparison, hence
    // the ASSERT_GE over all of them.
    return -1;
  };
  long announce = first(0x15, 0xec00), e820 = first(0x15, 0xe820), e801 = first(0x15, 0xe801),
       ext = first(0x15, 0x8800), shift = first(0x16, 0x0200), rate = first(0x16, 0x0305),
       speedstep = first(0x15, 0xe980), edd = first(0x13, 0x4100), video = first(0x10, 0x1200);
  for (long at : {announce, e820, e801, ext, shift, rate, speedstep, edd, video}) ASSERT_GE(at, 0);
  EXPECT_LT(announce, e820);
  EXPECT_LT(e820, e801);
  EXPECT_LT(e801, ext);
  EXPECT_LT(ext, shift);
  EXPECT_LT(shift, rate);
  EXPECT_LT(rate, speedstep);
  EXPECT_LT(speedstep, edd);
  EXPECT_LT(edd, video);
  EXPECT_EQ(machine.calls(0x15, 0xec)[0].in.ebx, 2u) << "long mode";
  EXPECT_EQ(machine.calls(0x16, 0x03)[0].in.ebx, 0u) << "fastest rate, shortest delay";
}

TEST_F(SetupTest, UnfitProcessorStopsBeforeTheBiosHearsOfLongMode) {
  // Without long mode the check fails before the BIOS is told of it; the absent 0xe8 calls show
  // that the memory probe is not reached either.
  machine.cpuid[0x80000001].edx &= ~(1u << 29);
  set_cmdline("quiet");
  EXPECT_TRUE(run_setup_to_halt());
  EXPECT_NE(screen().find("Unable to boot - please use a kernel appropriate for your CPU.\r\n"), std::string::npos);
  EXPECT_TRUE(machine.calls(0x15, 0xec).empty());
  EXPECT_TRUE(machine.calls(0x15, 0xe8).empty());
}

}  // namespace
