// The seed, the virtual base and the rules that keep the physical address
// unrandomised, against the fake firmware in both widths.
#include "efi/stub_placement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "decompressor/payload.h"
#include "efi/efi_types.h"
#include "efi/stub_console.h"
#include "fake_firmware.h"
#include "kaslr/boot_random.h"

namespace {

// What boot_random answers, and the purposes it was asked for.
uint64_t scripted_random;
std::vector<std::string> random_purposes;

}  // namespace

namespace boot {

// Has to sit in namespace boot, outside the unnamed namespace, so that the placement code links to
// it. The purpose is copied into a string, and the answer stays the same until a test changes
// scripted_random.
uint64_t boot_random(const char* purpose) {
  random_purposes.emplace_back(purpose);
  return scripted_random;
}

}  // namespace boot

namespace {

using namespace boot::efi;

constexpr uint64_t image_span = 0x2c30000;
// Masks the seed half that is zeroed when the physical address must stay fixed.
constexpr uint64_t low_half = 0xffffffffull;

// --- The option scan ---

struct scan_case {
  const char* command_line;
  const char* found;  // nullptr: nothing disables physical randomisation
};

// The "=" is part of the searched text, so a bare "mem" finds nothing. A tab separates words just
// as a space does.
const scan_case scan_cases[] = {
    {nullptr, nullptr},
    {"", nullptr},
    {"mem=2G", "mem="},
    {"quiet memmap=1G!4G", "memmap="},
    {"quiet\tmemmap=1G!4G", "memmap="},
    {"hugepages=16", "hugepages="},
    // The texts are tried in their order, not in the command line's.
    {"hugepages=16 memmap=1G!4G mem=2G", "mem="},
    {"hugepages=16 memmap=1G!4G", "memmap="},
    // Inside another word a text does not count...
    {"xmem=1", nullptr},
    {"root=/dev/sda1 xmemmap=1 yhugepages=2", nullptr},
    // ...but a later occurrence that starts a word does.
    {"xmem=1 mem=2G", "mem="},
    {"xmemmap=1 nokaslr memmap=2G", "memmap="},
    {"mem", nullptr},
};

TEST(KaslrDisablingOptionScan, FindsTheFirstTextStartingAWord) {
  for (const scan_case& c : scan_cases) {
    SCOPED_TRACE(c.command_line ? c.command_line : "(no command line)");
    // A leftover non-null value shows that the scan also writes its result when nothing matches or
    // the line is null.
    kaslr_disabling_option = "stale";
    scan_kaslr_disabling_options(c.command_line);
    if (c.found == nullptr) {
      EXPECT_EQ(kaslr_disabling_option, nullptr);
    } else {
      ASSERT_NE(kaslr_disabling_option, nullptr);
      EXPECT_STREQ(kaslr_disabling_option, c.found);
    }
  }
}

// --- The virtual base ---

TEST(RandomizedVirtualBase, SpansTheWindowFromTheSeedHighHalf) {
  struct base_case {
    uint64_t seed;
    uint64_t base;
  };
  // The free range is 0x40000000 - 0x1000000 - 0x2c30000 = 0x3c3d0000. The seed's high half scales
  // it, the default base is added and the sum is rounded down to 0x200000. For 0x80000000 that is
  // 0x1e1e8000 + 0x1000000 = 0x1f1e8000, so 0x1f000000; the largest seed reaches 0x3d3cffff, so
  // 0x3d200000.
  const base_case cases[] = {
      {0, 0x1000000},
      {0x00000000ffffffffull, 0x1000000},  // the low half plays no part
      {0x8000000000000000ull, 0x1f000000},
      {0xffffffff00000000ull, 0x3d200000},
      {0xffffffffffffffffull, 0x3d200000},
  };
  for (const base_case& c : cases) {
    SCOPED_TRACE(c.seed);
    uint64_t base = randomized_virtual_base(c.seed, image_span);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(base % 0x200000, 0u);
    // The image must end inside the window: the highest base gives 0x3d200000 + 0x2c30000 =
    // 0x3fe30000.
    EXPECT_LE(base + image_span, 0x40000000u);
  }
}

// 0x1000000 + 0x3f000000 is exactly 0x40000000, which leaves a range of zero. With the largest
// possible span the subtraction would wrap, and that must count as no room as well. The all-ones
// seed would expose any range left over.
TEST(RandomizedVirtualBase, ASpanFillingTheWindowKeepsTheDefaultBase) {
  EXPECT_EQ(randomized_virtual_base(~0ull, 0x3f000000), 0x1000000u);
  EXPECT_EQ(randomized_virtual_base(~0ull, ~0ull), 0x1000000u);
}

// --- The seed and the rules ---

class KernelPlacementTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  // The placement code works on globals, so each test sets them to known values first. The zeroed
  // block means that a load flag seen later was set by the code under test or by the test itself.
  KernelPlacementTest() : firmware(GetParam()) {
    scripted_random = 0;
    random_purposes.clear();
    kaslr_disabling_option = nullptr;
    kernel_image_span = image_span;
    stub_loglevel = 10;  // debug messages show
    std::memset(&block, 0, sizeof block);
  }
  // Puts back the globals that other tests in the same program may read.
  ~KernelPlacementTest() override {
    stub_loglevel = default_stub_loglevel;
    kaslr_disabling_option = nullptr;
  }

  // FirmwareVendor and the header's revision, in the firmware's layout.
  void set_firmware(std::u16string_view vendor, uint32_t revision) {
    uint64_t text = firmware.place_utf16(vendor);
    if (firmware.wide()) {
      auto* table = reinterpret_cast<efi_system_table_64*>(firmware.system_table());
      table->firmware_vendor = text;
      table->header.revision = revision;
    } else {
      auto* table = reinterpret_cast<efi_system_table_32*>(firmware.system_table());
      // The 32-bit table has room for 32 address bits only, so the text must lie below 4 GiB to be
      // found again.
      table->firmware_vendor = static_cast<uint32_t>(text);
      table->header.revision = revision;
    }
  }

  kernel_placement choose() {
    kernel_placement placement{};
    firmware.run([&] { placement = choose_kernel_placement(&block); });
    return placement;
  }

  // Copies in host byte order, so eight bytes delivered by the fake RNG into a uint64_t read back
  // as the same value.
  static std::vector<uint8_t> bytes_of(uint64_t value) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
  }

  fake::firmware firmware;
  boot::boot_params block;
};

// The two sources are combined by exclusive or: 0x0123456789abcdef with 0xf0f0f0f00f0f0f0f gives
// 0xf1d3b59786a4c2e0. Debug messages are enabled, so the empty console shows that the normal path
// reports nothing.
TEST_P(KernelPlacementTest, SeedMixesTheRngProtocolWithBootRandom) {
  constexpr uint64_t from_firmware = 0x0123456789abcdefull;
  constexpr uint64_t from_boot_random = 0xf0f0f0f00f0f0f0full;
  firmware.install_rng_protocol(bytes_of(from_firmware));
  scripted_random = from_boot_random;

  kernel_placement placement = choose();

  EXPECT_EQ(placement.seed, from_firmware ^ from_boot_random);
  EXPECT_EQ(placement.virtual_base, randomized_virtual_base(placement.seed, image_span));
  EXPECT_EQ(random_purposes, std::vector<std::string>{"EFI"});
  ASSERT_EQ(firmware.rng_requests().size(), 1u);
  EXPECT_EQ(firmware.rng_requests()[0].algorithm, 0u);  // the firmware's default algorithm
  EXPECT_EQ(firmware.rng_requests()[0].size, 8u);
  EXPECT_TRUE(block.header_copy.load_mode_flags & boot::load_flag_randomized);
  EXPECT_EQ(firmware.console_text(), "");
}

TEST_P(KernelPlacementTest, WithoutAWorkingRngProtocolBootRandomAloneSeeds) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "GetRNG fails" : "no RNG protocol");
    // The failing protocol carries all-ones bytes: mixing them in despite the error status would
    // invert the seed, to 0xeeddccbbaa998877.
    if (installed) firmware.install_rng_protocol(bytes_of(~0ull), EFI_UNSUPPORTED);
    scripted_random = 0x1122334455667788ull;
    EXPECT_EQ(choose().seed, 0x1122334455667788ull);
    EXPECT_TRUE(block.header_copy.load_mode_flags & boot::load_flag_randomized);
  }
}

TEST_P(KernelPlacementTest, LoadModeFlagsKeepTheirOtherBits) {
  // Another bit is set beforehand, so assigning the randomized flag instead of or-ing it in would
  // fail the test.
  block.header_copy.load_mode_flags = boot::load_flag_heap_limit_valid;
  choose();
  EXPECT_EQ(block.header_copy.load_mode_flags, boot::load_flag_heap_limit_valid | boot::load_flag_randomized);
}

const char ami_message[] = "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n";

TEST_P(KernelPlacementTest, OldAmiFirmwareKeepsThePhysicalAddressOnly) {
  struct firmware_case {
    std::u16string vendor;
    uint32_t revision;
    bool physical_disabled;
  };
  // The revision keeps the major version in its upper 16 bits and the minor in the lower ones, so
  // 0x1000a is 1.10 and still counts as old. 0x20000 is the last revision affected, and only for
  // the exact vendor text.
  const firmware_case cases[] = {
      {u"American Megatrends", 0x20000, true},
      {u"American Megatrends", 0x1000a, true},
      {u"American Megatrends", 0x2000a, false},  // UEFI 2.10
      {u"American Megatrends", 0x20001, false},
      {u"American Megatrends Inc.", 0x20000, false},  // the terminating zero is compared too
      {u"American", 0x20000, false},
      {u"EDK II", 0x20000, false},
  };
  for (const firmware_case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor.begin(), c.vendor.end()) + " revision " + std::to_string(c.revision));
    set_firmware(c.vendor, c.revision);
    firmware.clear_console();
    // The block is shared by the cases, so the flag set by the previous one would otherwise
    // satisfy the check below.
    block.header_copy.load_mode_flags = 0;
    scripted_random = 0xdeadbeefcafef00dull;

    kernel_placement placement = choose();

    EXPECT_EQ(placement.seed, c.physical_disabled ? 0xdeadbeef00000000ull : 0xdeadbeefcafef00dull);
    // The base depends on the high half alone, so it is the same whether or not the low half was
    // cleared.
    EXPECT_EQ(placement.virtual_base, randomized_virtual_base(0xdeadbeef00000000ull, image_span));
    EXPECT_TRUE(block.header_copy.load_mode_flags & boot::load_flag_randomized);
    EXPECT_EQ(firmware.console_text(), c.physical_disabled ? ami_message : "");
  }
}

TEST_P(KernelPlacementTest, ADisablingOptionKeepsThePhysicalAddressOnly) {
  scan_kaslr_disabling_options("console=ttyS0 memmap=1G!4G");
  // The all-ones low half makes a missed clearing visible; the high half 0x80000000 yields the
  // middle base 0x1f000000 from the table above.
  scripted_random = 0x80000000ffffffffull;

  kernel_placement placement = choose();

  EXPECT_EQ(placement.seed & low_half, 0u);
  EXPECT_EQ(placement.virtual_base, 0x1f000000u);
  EXPECT_TRUE(block.header_copy.load_mode_flags & boot::load_flag_randomized);
  EXPECT_EQ(firmware.console_text(),
            "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n");
}

// Both reasons apply here, yet a single message is expected and the seed loses its low half as
// with either one alone.
TEST_P(KernelPlacementTest, OldAmiFirmwareIsReportedRatherThanTheOption) {
  set_firmware(u"American Megatrends", 0x20000);
  scan_kaslr_disabling_options("mem=2G");
  scripted_random = 0xffffffffffffffffull;

  EXPECT_EQ(choose().seed, 0xffffffff00000000ull);
  EXPECT_EQ(firmware.console_text(), ami_message);
}

// The threshold hides the message, not the effect: the low half of the seed is still cleared.
TEST_P(KernelPlacementTest, InfoAndDebugMessagesFollowTheThreshold) {
  stub_loglevel = default_stub_loglevel;
  scan_kaslr_disabling_options("mem=2G");
  scripted_random = 0xffffffffffffffffull;
  EXPECT_EQ(choose().seed, 0xffffffff00000000ull);
  EXPECT_EQ(firmware.console_text(), "");
}

std::string width_name(const ::testing::TestParamInfo<fake::firmware_width>& info) {
  return info.param == fake::firmware_width::native64 ? "Native64" : "Thunk32";
}

INSTANTIATE_TEST_SUITE_P(BothWidths, KernelPlacementTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         width_name);

}  // namespace
