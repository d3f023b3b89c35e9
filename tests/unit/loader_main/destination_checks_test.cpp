// The main entry's checks of the chosen destination, in their order. Built twice:
// linked at a fixed low address (the loader's heap below 64 TiB) and as a
// position-independent binary, which the host system loads above 64 TiB, where "Destination
// address too large" is due unless an earlier check stops first.
#include <gtest/gtest.h>

#include "decompressor/heap.h"
#include "loader_main_rig.h"

namespace {

constexpr const char* physical = "Destination physical address inappropriately aligned";
constexpr const char* virtual_aligned = "Destination virtual address inappropriately aligned";
constexpr const char* too_large = "Destination address too large";
constexpr const char* beyond = "Destination virtual address is beyond the kernel mapping area";
constexpr const char* passes = nullptr;

constexpr uint64_t output_size = test::specified_output_size;
constexpr uint64_t highest_base = 0x40000000 - output_size;  // 0x3ca00000

struct destination_case {
  const char* name;
  uint64_t output_offset;  // from the 2 MiB-aligned output area
  uint64_t virtual_base;   // as the placement reports it
  const char* below_64_tib;
  const char* above_64_tib;
};

const destination_case destination_cases[] = {
    {"everything wrong", 0x1000, highest_base + 0x201000, physical, physical},
    {"virtual base unaligned and too high", 0, highest_base + 0x201000, virtual_aligned, virtual_aligned},
    {"virtual base 4 KiB-aligned", 0, test::default_virtual_base + 0x1000, virtual_aligned, virtual_aligned},
    {"mapping area exceeded by 2 MiB", 0, highest_base + test::two_mib, beyond, too_large},
    {"ending exactly at the mapping area's end", 0, highest_base, passes, too_large},
    {"default placement", 0, test::default_virtual_base, passes, too_large},
};

void PrintTo(const destination_case& c, std::ostream* out) { *out << c.name; }

class DestinationChecks : public testing::TestWithParam<destination_case> {};

TEST_P(DestinationChecks, StopAtTheFirstFailingCheck) {
  const destination_case& c = GetParam();
  const bool above_64_tib = reinterpret_cast<uintptr_t>(boot::heap_area) >> 46 != 0;
#ifdef LOADER_ABOVE_64_TIB
  if (!above_64_tib) GTEST_SKIP() << "this system loaded the binary below 64 TiB";
#else
  ASSERT_FALSE(above_64_tib) << "the binary must be linked at a fixed low address";
#endif
  const char* expected = above_64_tib ? c.above_64_tib : c.below_64_tib;

  test::loader_main_rig rig;
  test::placement.virtual_base = c.virtual_base;
  bool returned = rig.boot(rig.output() + c.output_offset);

  EXPECT_EQ(test::placement.output_size, output_size);
  if (expected == passes) {
    ASSERT_TRUE(returned) << rig.serial();
    EXPECT_EQ(rig.serial(), "");
    // Unpacked, and relocated by the distance from the link-time base.
    std::vector<uint8_t> placed = rig.kernel.placed_image(c.virtual_base - test::default_virtual_base);
    EXPECT_TRUE(std::equal(placed.begin(), placed.begin() + test::segment_size, rig.output_area));
    EXPECT_EQ(rig.entry, rig.output() + test::entry_offset);
  } else {
    EXPECT_FALSE(returned);
    EXPECT_EQ(rig.serial(), test::fatal_serial_text(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DestinationChecks, testing::ValuesIn(destination_cases),
                         [](const testing::TestParamInfo<destination_case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
