// The decompressor's main entry on the host: what it records in the block, how
// it sets up the console, the output size it asks a placement for, the boot
// itself, and the spurious-NMI report.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "decompressor/console.h"
#include "loader_main_rig.h"

namespace {

using test::loader_main_rig;

TEST(LoaderMain, GoodBootReturnsTheEntryAndPrintsNothing) {
  loader_main_rig rig;
  rig.console.block.header_copy.load_mode_flags = 0xff;
  ASSERT_TRUE(rig.boot()) << rig.serial();

  EXPECT_EQ(rig.entry, rig.output() + test::entry_offset);
  std::vector<uint8_t> placed = rig.kernel.placed_image(0);
  EXPECT_TRUE(std::equal(placed.begin(), placed.begin() + test::segment_size, rig.output_area));
  EXPECT_EQ(rig.serial(), "");
  // No randomised placement yet: only that flag is cleared.
  EXPECT_EQ(rig.console.block.header_copy.load_mode_flags, 0xff & ~boot::load_flag_randomized);
  EXPECT_EQ(boot::boot_params_pointer, &rig.console.block);
  EXPECT_EQ(boot::early_serial_port, 0x3f8u);
  EXPECT_EQ(boot::heap_start, reinterpret_cast<uintptr_t>(boot::heap_area));
  EXPECT_EQ(boot::heap_end, boot::heap_start + 0x30000);
  EXPECT_EQ(boot::heap_live_count, 0);
  // The placement was asked once, about the payload, from the head's output.
  EXPECT_EQ(test::placement.calls, 1);
  EXPECT_EQ(test::placement.input, payload);
  EXPECT_EQ(test::placement.input_size, payload_length);
  EXPECT_EQ(test::placement.given_output, rig.output());
  EXPECT_EQ(test::placement.given_virtual_base, test::default_virtual_base);
  // The boot exception table is replaced by an empty one, once.
  ASSERT_EQ(fake::cpu.idt_loads.size(), 1u);
  EXPECT_EQ(fake::cpu.idt_loads[0].limit, 0);
}

struct encryption_case {
  const char* command_line;  // nullptr: none
  bool requested;
};

TEST(LoaderMain, EncryptionIsRequestedWhenOnIsTheLaterWord) {
  const encryption_case cases[] = {
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=on", true},
      {"mem_encrypt=off", false},
      {"mem_encrypt=onx", false},
      {nullptr, false},
  };
  for (const encryption_case& c : cases) {
    SCOPED_TRACE(c.command_line ? c.command_line : "no command line");
    loader_main_rig rig(c.command_line);
    rig.console.block.header_copy.capability_flags = 0x1;
    ASSERT_TRUE(rig.boot());
    EXPECT_EQ(rig.console.block.header_copy.capability_flags,
              c.requested ? 0x1 | boot::capability_encryption_requested : 0x1);
  }
}

struct output_size_case {
  uint64_t decompressed_length;  // 0: the synthetic stream's own
  uint64_t kernel_image_span;
  uint64_t output_size;
};

// The size asked of the placement: the larger of the two, rounded up to 2 MiB.
TEST(LoaderMain, OutputSizeCoversStreamAndSpanInWhole2MiBUnits) {
  const output_size_case cases[] = {
      {0x3540f08, 0x2c30000, 0x3600000},  // the stream is larger
      {0, 0x2c30000, 0x2e00000},          // the span is larger
      {0, 0x200000, 0x200000},
      {0, 0x200001, 0x400000},
  };
  for (const output_size_case& c : cases) {
    SCOPED_TRACE(c.kernel_image_span);
    loader_main_rig rig;
    if (c.decompressed_length) decompressed_length = c.decompressed_length;
    kernel_image_span = c.kernel_image_span;
    // Reported back unaligned, so the boot stops before unpacking.
    test::placement.output = rig.output() + 0x1000;
    EXPECT_FALSE(rig.boot());
    EXPECT_EQ(test::placement.output_size, c.output_size);
  }
}

// The text-mode window [0xb0000, 0xc0000) mapped where the console writes, so
// that what reaches the screen can be read back.
struct video_window {
  static constexpr uintptr_t start = 0xb0000;
  static constexpr size_t size = 0x10000;
  void* mapping = mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  bool mapped() const { return mapping == reinterpret_cast<void*>(start); }
  ~video_window() {
    if (mapped()) munmap(mapping, size);
  }
  // The character bytes of one row of an 80-column screen.
  static std::string row(uintptr_t memory, int index, size_t length) {
    std::string text;
    for (size_t column = 0; column < length; ++column)
      text.push_back(char(reinterpret_cast<const uint8_t*>(memory)[2 * (80 * index + column)]));
    return text;
  }
};

struct screen_case {
  const char* name;
  uint8_t video_mode;
  bool sev_es;
  uintptr_t video_memory;
  uint16_t video_port;
  bool on_screen;
};

// A fatal stop shows where the block's screen_info says; an SEV-ES guest keeps
// to the serial port even with a text screen described.
TEST(LoaderMain, ScreenFollowsTheBlockUnlessTheGuestRunsWithSevEs) {
  video_window window;
  if (!window.mapped()) GTEST_SKIP() << "cannot map the text-mode window at 0xb0000";
  const screen_case cases[] = {
      {"colour", 3, false, 0xb8000, 0x3d4, true},
      {"monochrome", 7, false, 0xb0000, 0x3b4, true},
      {"SEV-ES guest", 3, true, 0xb8000, 0x3d4, false},
  };
  const std::string message = "Destination physical address inappropriately aligned";
  for (const screen_case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(window.mapping, 0, window.size);
    loader_main_rig rig;
    rig.console.block.screen.video_mode_number = c.video_mode;
    rig.console.block.screen.text_columns = 80;
    rig.console.block.screen.text_lines = 25;
    if (c.sev_es) boot::guest_encryption_status = boot::sev_status_es;

    EXPECT_FALSE(rig.boot(rig.output() + 0x1000));

    EXPECT_EQ(boot::video_memory, c.video_memory);
    EXPECT_EQ(boot::video_port, c.video_port);
    EXPECT_EQ(boot::screen_cols, c.on_screen ? 80 : 0);
    EXPECT_EQ(boot::screen_lines, c.on_screen ? 25 : 0);
    EXPECT_EQ(rig.serial(), test::fatal_serial_text(message));
    // After two line feeds the message stands on row 2.
    EXPECT_EQ(video_window::row(c.video_memory, 2, message.size()),
              c.on_screen ? message : std::string(message.size(), '\0'));
    EXPECT_EQ(rig.console.writes_to(c.video_port, c.video_port + 1).empty(), !c.on_screen);
  }
}

struct nmi_case {
  uint32_t count;
  const char* report;
};

// The report goes out while the boot exception table still exists; the table is
// removed (an empty one loaded) only afterwards.
TEST(LoaderMain, SpuriousNmisAreReportedBeforeTheExceptionTableIsRemoved) {
  const nmi_case cases[] = {{0, ""}, {3, "Spurious early NMIs ignored: 3\r\n"}, {1234, "Spurious early NMIs ignored: 1234\r\n"}};
  for (const nmi_case& c : cases) {
    SCOPED_TRACE(c.count);
    loader_main_rig rig;
    boot::spurious_nmi_count = c.count;
    // For every byte the UART sends: how many IDT loads had happened by then.
    std::vector<size_t> idt_loads_at_byte;
    auto deliver = rig.console.bus.write;
    rig.console.bus.write = [&](fake::port_op op, uint16_t port, uint16_t value) {
      size_t before = rig.console.uart.transmitted.size();
      deliver(op, port, value);
      if (rig.console.uart.transmitted.size() > before) idt_loads_at_byte.push_back(fake::cpu.idt_loads.size());
    };

    ASSERT_TRUE(rig.boot());
    EXPECT_EQ(rig.serial(), c.report);
    EXPECT_EQ(idt_loads_at_byte, std::vector<size_t>(strlen(c.report), 0));
    ASSERT_EQ(fake::cpu.idt_loads.size(), 1u);
    EXPECT_EQ(fake::cpu.idt_loads[0].limit, 0);
  }
}

}  // namespace

namespace {

struct working_area_case {
  const char* name;
  std::vector<boot::memory_map_entry> map;  // relative to the output address, but type
  bool refused;
};

TEST(LoaderMain, AWorkingAreaOutsideTheMemoryMapsUsableRamStopsBeforeThePlacement) {
  const uint64_t span = test::specified_output_size;
  const working_area_case cases[] = {
      {"no map at all", {}, false},
      {"one usable range over all of it", {{0, span, 1}}, false},
      {"two usable ranges that meet", {{0, span / 2, 1}, {span / 2, span - span / 2, 1}}, false},
      {"overlapping ranges in any order", {{span / 4, span, 1}, {0, span / 2, 1}}, false},
      {"one byte short", {{0, span - 1, 1}}, true},
      {"the end reserved", {{0, span / 2, 1}, {span / 2, span, 2}}, true},
      {"a hole inside", {{0, span / 4, 1}, {span / 2, span, 1}}, true},
      {"the start missing", {{0x1000, span, 1}}, true},
  };
  for (const working_area_case& c : cases) {
    SCOPED_TRACE(c.name);
    loader_main_rig rig;
    for (const boot::memory_map_entry& e : c.map)
      rig.console.block.memory_map[rig.console.block.memory_map_count++] = {rig.output() + e.base, e.length, e.type};
    bool returned = rig.boot();
    EXPECT_EQ(returned, !c.refused) << rig.serial();
    if (c.refused) {
      EXPECT_EQ(rig.serial(),
                "\r\n\r\nNot enough memory: the loader's working area is not all usable RAM\r\n\r\n -- System halted");
      EXPECT_EQ(test::placement.calls, 0);
    }
  }
}

}  // namespace
