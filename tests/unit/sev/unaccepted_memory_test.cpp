// Marking and accepting through the unaccepted-memory table: the stub's ranges
// of the final map (marked whole units, the rest accepted at once), the head
// road's acceptance of the marked units under the output, and its look-up of
// the table. Acceptance is recorded; the table's bitmap ends right before an
// inaccessible page, so a write past it faults.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console_harness.h"
#include "efi/unaccepted_table.h"
#include "firmware/firmware_fixtures.h"
#include "sev/unaccepted_memory.h"

namespace {
using range = std::pair<uint64_t, uint64_t>;
std::vector<range> accepted;
}  // namespace

namespace boot {
void accept_memory_range(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }
}  // namespace boot

namespace {

using boot::unaccepted_memory_table;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t unit = 2 * MiB;
constexpr uint64_t top = ~uint64_t(0);
constexpr uint64_t last_page_end = ~uint64_t(0xfff);

// A table whose bitmap's last byte is the last accessible one; bitmap clear.
class guarded_table {
 public:
  guarded_table(uint64_t base, uint64_t bitmap_bytes, uint32_t unit_size = unit, uint32_t version = 1)
      : bytes_(bitmap_bytes) {
    void* memory = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    memory_ = static_cast<uint8_t*>(memory);
    mprotect(memory_ + 4096, 4096, PROT_NONE);
    table_ = reinterpret_cast<unaccepted_memory_table*>(memory_ + 4096 - 24 - bitmap_bytes);
    *table_ = {version, unit_size, base, bitmap_bytes};
    boot::unaccepted_table = table_;
  }
  ~guarded_table() {
    boot::unaccepted_table = nullptr;
    munmap(memory_, 2 * 4096);
  }
  guarded_table(const guarded_table&) = delete;
  guarded_table& operator=(const guarded_table&) = delete;

  unaccepted_memory_table* get() const { return table_; }
  std::vector<uint64_t> set_bits() const {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < bytes_ * 8; ++i)
      if ((table_->bitmap()[i / 8] >> (i % 8)) & 1) out.push_back(i);
    return out;
  }
  void mark(std::initializer_list<uint64_t> bits) {
    for (uint64_t bit : bits) table_->bitmap()[bit / 8] |= uint8_t(1u << (bit % 8));
  }

 private:
  uint64_t bytes_;
  uint8_t* memory_;
  unaccepted_memory_table* table_;
};

std::vector<range> accepted_sorted() {
  std::vector<range> out = accepted;
  std::sort(out.begin(), out.end());
  return out;
}

class unaccepted_memory : public testing::Test {
 protected:
  void SetUp() override {
    accepted.clear();
    boot::unaccepted_table = nullptr;
  }
  void TearDown() override { boot::unaccepted_table = nullptr; }
};

// --- note_unaccepted_range -----------------------------------------------------

TEST_F(unaccepted_memory, ranges_are_marked_in_whole_units_and_the_rest_accepted_at_once) {
  struct case_ {
    const char* name;
    uint64_t base, bitmap_bytes, start, end;
    std::vector<range> accepted;
    std::vector<uint64_t> bits;
  };
  const std::vector<case_> cases = {
      {"shorter than two units", 0, 2, 4 * MiB, 7 * MiB, {{4 * MiB, 7 * MiB}}, {}},
      {"unaligned at both ends", 0, 2, 1 * MiB, 9 * MiB, {{1 * MiB, 2 * MiB}, {8 * MiB, 9 * MiB}}, {1, 2, 3}},
      {"exactly two units", 0, 2, 2 * MiB, 6 * MiB, {}, {1, 2}},
      {"starting below the base", 64 * MiB, 2, 60 * MiB, 72 * MiB, {{60 * MiB, 64 * MiB}}, {0, 1, 2, 3}},
      {"wholly below the base", 64 * MiB, 2, 30 * MiB, 40 * MiB, {{30 * MiB, 40 * MiB}}, {}},
      {"ending at the base", 64 * MiB, 2, 56 * MiB, 64 * MiB, {{56 * MiB, 64 * MiB}}, {}},
      {"reaching past the span", 0, 1, 10 * MiB, 24 * MiB, {{16 * MiB, 24 * MiB}}, {5, 6, 7}},
      // Only the range itself is accepted, nothing between the span and it,
      // and nothing is written past the bitmap.
      {"wholly above the span", 0, 1, 32 * MiB, 40 * MiB, {{32 * MiB, 40 * MiB}}, {}},
      {"starting at the span's end", 0, 1, 16 * MiB, 20 * MiB, {{16 * MiB, 20 * MiB}}, {}},
      {"the last units of the span", 0, 1, 12 * MiB, 16 * MiB, {}, {6, 7}},
      {"around the whole span", 8 * MiB, 1, 4 * MiB, 28 * MiB, {{4 * MiB, 8 * MiB}, {24 * MiB, 28 * MiB}},
       {0, 1, 2, 3, 4, 5, 6, 7}},
      {"empty", 0, 2, 6 * MiB, 6 * MiB, {}, {}},
      // A descriptor that wraps past the top of the address space ends at its
      // last page.
      {"wrapping past the top", 0, 1, top - 8 * MiB + 1, 0, {{top - 8 * MiB + 1, last_page_end}}, {}},
      // A span that reaches the top: whole units up to the last page's unit.
      {"ending near the top", top - 32 * MiB + 1, 2, top - 16 * MiB + 1, 0,
       {{top - 2 * MiB + 1, last_page_end}}, {8, 9, 10, 11, 12, 13, 14}},
      // A firmware table whose base is not a multiple of its unit: units count
      // from the base, and the partial unit before the range's end is accepted.
      {"base off the unit grid", 1 * MiB, 1, 0, 16 * MiB, {{0, 1 * MiB}, {15 * MiB, 16 * MiB}},
       {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    accepted.clear();
    guarded_table table(c.base, c.bitmap_bytes);
    boot::note_unaccepted_range(c.start, c.end);
    EXPECT_EQ(accepted_sorted(), c.accepted);
    EXPECT_EQ(table.set_bits(), c.bits);
  }
}

TEST_F(unaccepted_memory, without_a_table_or_a_unit_everything_is_accepted_at_once) {
  boot::note_unaccepted_range(0, 64 * MiB);
  EXPECT_EQ(accepted, (std::vector<range>{{0, 64 * MiB}}));
  accepted.clear();
  guarded_table table(0, 4, 0);
  boot::note_unaccepted_range(0, 64 * MiB);
  EXPECT_EQ(accepted, (std::vector<range>{{0, 64 * MiB}}));
  EXPECT_TRUE(table.set_bits().empty());
}

// --- accept_marked_range -------------------------------------------------------

TEST_F(unaccepted_memory, marked_units_overlapping_the_range_are_accepted_in_runs_and_cleared) {
  constexpr uint64_t base = 256 * MiB;
  guarded_table table(base, 2);
  table.mark({1, 3, 5, 6, 7, 9, 15});
  // [2u + 1 MiB, 8u + 1 MiB): units 2 to 8, the last only in part.
  boot::accept_marked_range(base + 2 * unit + MiB, 6 * unit);
  EXPECT_EQ(accepted, (std::vector<range>{{base + 3 * unit, base + 4 * unit}, {base + 5 * unit, base + 8 * unit}}));
  EXPECT_EQ(table.set_bits(), (std::vector<uint64_t>{1, 9, 15}));

  // The run at the bitmap's last bit, reached by a range that goes far beyond.
  accepted.clear();
  boot::accept_marked_range(base + 12 * unit, 1ull << 40);
  EXPECT_EQ(accepted, (std::vector<range>{{base + 15 * unit, base + 16 * unit}}));
  // A size that wraps past the top of the address space reaches as far.
  accepted.clear();
  table.mark({9, 10});
  boot::accept_marked_range(base + 8 * unit, top);
  EXPECT_EQ(accepted, (std::vector<range>{{base + 9 * unit, base + 11 * unit}}));
  EXPECT_EQ(table.set_bits(), (std::vector<uint64_t>{1}));
}

TEST_F(unaccepted_memory, ranges_outside_the_span_or_without_a_table_accept_nothing) {
  boot::accept_marked_range(0, 1ull << 40);  // no table
  guarded_table table(256 * MiB, 1);
  table.mark({0, 7});
  boot::accept_marked_range(0, 256 * MiB);             // ends at the base
  boot::accept_marked_range(100 * MiB, 50 * MiB);      // below it
  boot::accept_marked_range(272 * MiB, 1ull << 30);    // from the span's end
  boot::accept_marked_range(258 * MiB, 0);             // empty
  EXPECT_TRUE(accepted.empty());
  EXPECT_EQ(table.set_bits(), (std::vector<uint64_t>{0, 7}));
}

// --- unaccepted_table_find -----------------------------------------------------

class table_lookup : public unaccepted_memory {
 protected:
  test::console_harness console;
  test::arena memory{1 << 16, true};

  void SetUp() override {
    unaccepted_memory::SetUp();
    console.use_serial();
  }
  // The block names a system table whose configuration tables hold TABLE (when
  // not 0) after an unrelated one.
  void firmware_with(uint64_t table, bool wide) {
    std::vector<std::pair<boot::efi_guid, uint64_t>> entries = {{boot::ACPI_TABLE_GUID, 0x1000}};
    if (table != 0) entries.push_back({boot::UNACCEPTED_MEMORY_TABLE_GUID, table});
    uint64_t tables = test::put_config_tables(memory, entries, wide);
    test::set_uefi(console.block, wide ? "EL64" : "EL32",
                   test::put_system_table(memory, tables, uint32_t(entries.size()), wide));
  }
  uint64_t table_of_version(uint32_t version) {
    uint64_t at = memory.take(24 + 1, 8);
    test::store_at(at, unaccepted_memory_table{version, uint32_t(unit), 0, 1});
    return at;
  }
};

TEST_F(table_lookup, finds_a_version_1_table_in_either_width) {
  for (bool wide : {true, false}) {
    boot::unaccepted_table = nullptr;
    uint64_t table = table_of_version(1);
    firmware_with(table, wide);
    EXPECT_TRUE(boot::unaccepted_table_find());
    EXPECT_EQ(boot::unaccepted_table, reinterpret_cast<unaccepted_memory_table*>(table));
  }
  EXPECT_EQ(console.uart.transmitted, "");
}

TEST_F(table_lookup, no_uefi_no_table_or_no_configuration_tables_find_nothing) {
  EXPECT_FALSE(boot::unaccepted_table_find());  // no UEFI signature
  firmware_with(0, true);
  EXPECT_FALSE(boot::unaccepted_table_find());
  EXPECT_EQ(console.uart.transmitted, "");
  // A UEFI signature without a system table.
  test::set_uefi(console.block, "EL64", 0);
  EXPECT_FALSE(boot::unaccepted_table_find());
  EXPECT_EQ(console.uart.transmitted, "\r\n\r\nEFI config table not found.\r\n\r\n");
  EXPECT_EQ(boot::unaccepted_table, nullptr);
}

TEST_F(table_lookup, another_version_halts) {
  firmware_with(table_of_version(2), true);
  EXPECT_THROW(boot::unaccepted_table_find(), fake::halted);
  EXPECT_EQ(console.uart.transmitted,
            "\r\n\r\nUnknown version of unaccepted memory table\r\n\r\n\r\n -- System halted");
  EXPECT_EQ(boot::unaccepted_table, nullptr);
}

}  // namespace
