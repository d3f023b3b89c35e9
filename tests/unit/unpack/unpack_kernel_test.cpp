/*
 * Runs boot::unpack_kernel over a handmade compressed kernel in a host buffer and checks its
 * result, the placed bytes, the heap and the messages. A fixture test adjusts the kernel, calls
 * prepare() to build and install the payload, alters payload globals if it needs to, then calls
 * unpack(). Failures show in two ways: fatal stops throw fake::halted with their text on the UART,
 * while decoding failures return -1 and pass a message to record_error. The payload and heap
 * globals outlive a test, so the fixture sets them anew.
 */
#include "decompressor/unpack_kernel.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console_harness.h"
#include "decompressor/heap.h"
#include "decompressor/payload.h"
#include "decompressor/zstd_library.h"
#include "support/test_payload.h"
#include "synthetic_kernel.h"

namespace {

constexpr uint64_t default_base = 0x1000000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// At namespace scope because the error callback is a plain function pointer with no context
// argument; tests must clear it between cases.
std::vector<std::string> reported;
void record_error(const char* message) { reported.push_back(message); }

using test::install_payload;

struct UnpackKernelTest : ::testing::Test {
  test::console_harness console;  // fatal messages go to its UART
  test::synthetic_kernel kernel;
  std::vector<uint8_t> stream;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> output;

  static constexpr size_t guard_bytes = 0x1000;
  static constexpr uint8_t guard = 0xcc;

  UnpackKernelTest() {
    console.use_serial();
    reported.clear();
    // As on the UEFI road: the heap not yet bounded.
    boot::heap_start = boot::heap_end = boot::heap_next = 0;
    boot::heap_live_count = 0;
    // 0x2800 - 4 = 0x27fc, the last offset at which a four-byte field still ends inside the image.
    relocation_bound = test::image_end - 4;
  }

  // Builds the payload from the kernel as it is now configured.
  void prepare() {
    // Later changes to the kernel don't reach the payload, and install_payload() overwrites both
    // lengths, so tests that alter a length do it after this.
    stream = kernel.stream();
    frame = test::zstd_frame(stream);
    install_payload({frame}, stream.size());
    output.assign(stream.size() + guard_bytes, guard);
  }

  int64_t unpack(uint64_t virtual_base) {
    return boot::unpack_kernel(reinterpret_cast<uintptr_t>(output.data()), virtual_base, record_error);
  }

  // The text of the fatal stop the call ends in ("" when it returns).
  template <typename Call>
  std::string fatal_message(Call call) {
    try {
      call();
    } catch (const fake::halted&) {
      // This is all text sent since the buffer was last cleared, so looping tests clear it before
      // each case.
      std::string text = console.uart.transmitted;
      text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
      return text;
    }
    return "";
  }

  // Only the two segment ranges are compared, since the bytes around them may still hold parts of
  // the decoded stream.
  void expect_placed(uint64_t delta) {
    std::vector<uint8_t> expected = kernel.placed_image(delta);
    for (uint64_t start : {test::text_destination, test::data_destination})
      EXPECT_TRUE(std::equal(output.begin() + start, output.begin() + start + test::segment_size,
                             expected.begin() + start))
          << "segment at " << start;
  }

  void expect_heap_reclaimed() {
    EXPECT_EQ(boot::heap_live_count, 0);
    EXPECT_EQ(boot::heap_next, boot::heap_start);
  }

  bool guard_intact() const {
    return std::all_of(output.end() - guard_bytes, output.end(), [](uint8_t b) { return b == guard; });
  }
};

// The delta is zero here, so fields keep their link values. The PT_NOTE check can tell moved from
// skipped because its destination, 0x2800, lies in the zero gap between the segments' file bytes
// (0x1800 to 0x3000), whereas a moved note would put the ELF header there.
TEST_F(UnpackKernelTest, AtTheLinkTimeBasePlacesSegmentsAndLeavesTheListUnread) {
  // A site far outside the kernel: fatal if the list were read.
  kernel.extra_sites32 = {test::site_word(0x10000000)};
  prepare();

  EXPECT_EQ(unpack(default_base), int64_t(test::entry_offset));

  expect_placed(0);
  // The PT_NOTE was skipped: its destination still holds the stream's bytes.
  EXPECT_TRUE(std::equal(output.begin() + test::note_destination,
                         output.begin() + test::note_destination + test::note_size,
                         stream.begin() + test::note_destination));
  EXPECT_TRUE(reported.empty());
  // The heap the UEFI road finds unset is bounded here and reclaimed again.
  EXPECT_EQ(boot::heap_start, reinterpret_cast<uintptr_t>(boot::heap_area));
  EXPECT_EQ(boot::heap_end, boot::heap_start + boot::heap_size);
  expect_heap_reclaimed();
}

TEST_F(UnpackKernelTest, RelocatesFieldsModuloTheirWidth) {
  prepare();
  // The deltas are 0x200000, -0xe00000 (wrapping in 64 bits) and 0x80000000; the last overflows
  // the 32-bit fields.
  for (uint64_t virtual_base : {default_base + 0x200000, uint64_t(0x200000), default_base + 0x80000000}) {
    SCOPED_TRACE(virtual_base);
    std::fill(output.begin(), output.end(), guard);
    ASSERT_EQ(unpack(virtual_base), int64_t(test::entry_offset));
    expect_placed(virtual_base - default_base);
  }
  // The 32-bit wrap, worked out by hand for the field at the kernel's first byte.
  uint32_t first;
  memcpy(&first, output.data(), 4);
  // Output holds the last base's result: the link value 0x81000000 + 0x2100 plus 0x80000000 is
  // 0x101002100, of which 32 bits keep 0x01002100.
  EXPECT_EQ(first, uint32_t(0x81002100u + 0x80000000u));
  expect_heap_reclaimed();
}

TEST_F(UnpackKernelTest, WithoutAStoredLengthDecodesUnboundedAndWalksTheListFromTheDecodedEnd) {
  prepare();
  // Must follow prepare(), which stores the true length. The nonzero delta below makes the list
  // matter, so its end has to come from what was decoded.
  decompressed_length = 0;
  // Unbounded, the decoder may use up to a block beyond the content as scratch.
  output.assign(stream.size() + 128 * 1024 + guard_bytes, guard);
  ASSERT_EQ(unpack(default_base + 0x400000), int64_t(test::entry_offset));
  expect_placed(0x400000);
  EXPECT_TRUE(guard_intact());
}

TEST_F(UnpackKernelTest, OnlyTheFirstFrameIsDecoded) {
  prepare();
  // Decoded after the first frame, these 0x800 bytes of 0xab would land in the 0x1000 guard bytes.
  std::vector<uint8_t> second = test::zstd_frame(std::vector<uint8_t>(0x800, 0xab));
  install_payload({frame, second}, stream.size());
  ASSERT_EQ(unpack(default_base), int64_t(test::entry_offset));
  EXPECT_TRUE(guard_intact());
  EXPECT_TRUE(reported.empty());
}

struct site_case {
  const char* name;
  bool group64;
  int64_t offset;  // of the site from the output address
  uint64_t bound;
  const char* fatal;  // nullptr: accepted and patched
};

// The bound is the highest accepted offset, so it depends on the field's width: with the image
// ending at 0x2800, a 32-bit site may start at 0x27fc and a 64-bit one at 0x27f8, as 0x27f9 + 8 =
// 0x2801 is past the end. Offset -1 gives the site word 0x80ffffff, one below the kernel's start.
TEST_F(UnpackKernelTest, RelocationSitesMustLieWithinTheBound) {
  constexpr uint64_t delta = 0x600000;
  const site_case cases[] = {
      {"32-bit at the bound", false, 0x27fc, 0x27fc, nullptr},
      {"64-bit at the bound", true, 0x27f8, 0x27f8, nullptr},
      {"32-bit one past", false, 0x27fd, 0x27fc, "32-bit relocation outside of kernel!\n"},
      {"64-bit one past", true, 0x27f9, 0x27f8, "64-bit relocation outside of kernel!\n"},
      {"32-bit below the output", false, -1, 0x27fc, "32-bit relocation outside of kernel!\n"},
      {"64-bit below the output", true, -1, 0x27f8, "64-bit relocation outside of kernel!\n"},
  };
  for (const site_case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel = {};
    console.uart.transmitted.clear();
    boot::heap_next = 0;
    boot::heap_live_count = 0;
    constexpr uint64_t link_value = test::link_virtual_start + 0x123;
    // An accepted site gets a real field, so expect_placed() can check the patch. A rejected one
    // is only a word in the list, since offset -1 has no place in the image.
    if (c.fatal == nullptr) {
      // A field there to patch.
      if (c.group64)
        kernel.fields64.push_back({uint64_t(c.offset), link_value});
      else
        kernel.fields32.push_back({uint64_t(c.offset), uint32_t(link_value)});
    } else {
      (c.group64 ? kernel.extra_sites64 : kernel.extra_sites32).push_back(test::site_word(c.offset));
    }
    prepare();
    relocation_bound = c.bound;

    std::string message = fatal_message([&] { unpack(default_base + delta); });
    if (c.fatal == nullptr) {
      EXPECT_EQ(message, "");
      expect_placed(delta);
    } else {
      EXPECT_TRUE(contains(message, std::string("\n\n") + c.fatal + "\n\n -- System halted")) << message;
    }
  }
}

struct elf_case {
  const char* name;
  void (*spoil)(test::synthetic_kernel&);
  const char* fatal;
};

// The frame itself decodes in each case, so nothing reaches record_error. With phnum at 4000 the
// program headers take 4000 * 56 = 224,000 bytes, which is why their allocation fails.
TEST_F(UnpackKernelTest, MalformedKernelImagesStop) {
  const elf_case cases[] = {
      {"no ELF magic", [](test::synthetic_kernel& k) { k.elf_magic = false; },
       "Kernel is not a valid ELF file"},
      {"4 KiB-aligned PT_LOAD", [](test::synthetic_kernel& k) { k.text_align = 0x1000; },
       "Alignment of LOAD segment isn't multiple of 2MB"},
      {"more program headers than the heap holds", [](test::synthetic_kernel& k) { k.phnum = 4000; },
       "Failed to allocate space for phdrs"},
  };
  for (const elf_case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel = {};
    c.spoil(kernel);
    console.uart.transmitted.clear();
    prepare();
    std::string message = fatal_message([&] { unpack(default_base); });
    EXPECT_TRUE(contains(message, std::string("\n\n") + c.fatal + "\n\n")) << message;
    EXPECT_TRUE(reported.empty());
  }
}

struct decode_case {
  const char* name;
  void (*spoil)(const std::vector<uint8_t>& frame);
  std::vector<const char*> messages;  // one of these
};

// Unlike a bad ELF image, a bad frame makes the call return. The frame's last four bytes are its
// checksum and the length word follows them, so f.size() - 1 hits the checksum, and a cut to
// f.size() - 8 loses it with four more bytes. A byte flipped inside the block may surface as
// different errors, so two messages are allowed.
TEST_F(UnpackKernelTest, DecodingFailuresAreReportedOnceAndReleaseTheWorkspace) {
  const char* corrupt = "ZSTD-compressed data is corrupt";
  const char* probably = "ZSTD-compressed data is probably corrupt";
  const decode_case cases[] = {
      {"wrong magic", [](const std::vector<uint8_t>&) { payload[0] ^= 0xff; },
       {"Input is not in the ZSTD format (wrong magic bytes)"}},
      {"flipped byte inside the block", [](const std::vector<uint8_t>& f) { payload[f.size() / 2] ^= 0x55; },
       {corrupt, probably}},
      {"flipped checksum byte", [](const std::vector<uint8_t>& f) { payload[f.size() - 1] ^= 0x01; },
       {corrupt}},
      {"capacity one byte short", [](const std::vector<uint8_t>&) { --decompressed_length; }, {corrupt}},
      {"frame cut short", [](const std::vector<uint8_t>& f) { payload_length = f.size() - 8; }, {probably}},
  };
  prepare();
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.name);
    reported.clear();
    // Undoes the previous case's damage, both bytes and lengths, without compressing again.
    install_payload({frame}, stream.size());
    c.spoil(frame);

    EXPECT_EQ(unpack(default_base), -1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), reported[0]), c.messages.end()) << reported[0];
    expect_heap_reclaimed();
  }
}

TEST_F(UnpackKernelTest, HeapTooSmallForTheWorkspaceIsReported) {
  prepare();
  // Bounded by the main entry, and too small: the bound is kept.
  boot::heap_start = reinterpret_cast<uintptr_t>(boot::heap_area);
  // That is 4,096 bytes, while the context alone needs more than 95,960.
  boot::heap_end = boot::heap_start + 0x1000;
  EXPECT_EQ(unpack(default_base), -1);
  EXPECT_EQ(reported, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
  EXPECT_EQ(boot::heap_end, boot::heap_start + 0x1000);
  EXPECT_EQ(boot::heap_live_count, 0);
}

TEST(ZstdErrorReport, MapsErrorCodesToTheFourMessages) {
  const struct {
    ZSTD_ErrorCode code;
    const char* message;
  } cases[] = {
      {ZSTD_error_memory_allocation, "ZSTD decompressor ran out of memory"},
      {ZSTD_error_prefix_unknown, "Input is not in the ZSTD format (wrong magic bytes)"},
      {ZSTD_error_corruption_detected, "ZSTD-compressed data is corrupt"},
      {ZSTD_error_checksum_wrong, "ZSTD-compressed data is corrupt"},
      {ZSTD_error_dstSize_tooSmall, "ZSTD-compressed data is corrupt"},
      {ZSTD_error_GENERIC, "ZSTD-compressed data is probably corrupt"},
      {ZSTD_error_srcSize_wrong, "ZSTD-compressed data is probably corrupt"},
      {ZSTD_error_frameParameter_windowTooLarge, "ZSTD-compressed data is probably corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    reported.clear();
    // zstd returns an error as the negated code in an unsigned size, so code 20 arrives as 2^64 -
    // 20.
    EXPECT_EQ(boot::report_zstd_error(uint64_t(0) - uint64_t(c.code), record_error), -1);
    EXPECT_EQ(reported, std::vector<std::string>{c.message});
  }
}

// The context must fit the linked library: a fixed 95,960 bytes is too small for
// zstd 1.5.7 as built here, so the workspace is sized from the library.
TEST(ZstdWorkspace, IsSizedFromTheLinkedLibrary) {
  size_t size = boot::zstd_static_dctx_size();
  // Together the three checks allow one value: the library's estimate rounded up to a multiple of
  // 8.
  EXPECT_GE(size, ZSTD_estimateDCtxSize());
  EXPECT_EQ(size % 8, 0u);
  EXPECT_LT(size, ZSTD_estimateDCtxSize() + 8);

  // Words of 64 bits give the 8-byte alignment that ZSTD_initStaticDCtx requires.
  std::vector<uint64_t> workspace(size / 8 + 1);
  EXPECT_NE(ZSTD_initStaticDCtx(workspace.data(), size), nullptr);
  EXPECT_EQ(ZSTD_initStaticDCtx(workspace.data(), 95960), nullptr);
}

}  // namespace
