// The head's look at the working area before its first write there (the 64-bit
// entry's answer over the table the 32-bit routine's test shares) and its stop.
#include <gtest/gtest.h>

#include <cstring>

#include "loader_main_rig.h"
#include "memory_map_cases.h"

extern "C" bool working_area_usable(const boot::boot_params* block, uint64_t output);
extern "C" [[noreturn]] void refuse_working_area(boot::boot_params* block);

namespace {

constexpr char short_memory[] = "Not enough memory: the loader's working area is not all usable RAM";

TEST(WorkingArea, TheEntryAnswersEveryMapCase) {
  for (const memory_map_cases::map_case& c : memory_map_cases::cases) {
    SCOPED_TRACE(c.name);
    boot::boot_params block{};
    block.header_copy.required_memory = uint32_t(c.length);
    block.memory_map_count = uint8_t(c.first + c.count);
    // Written as bytes: an entry past the block's capacity lies in the block's later fields.
    auto* map = reinterpret_cast<uint8_t*>(block.memory_map);
    for (unsigned i = 0; i < c.count; ++i) {
      boot::memory_map_entry e{c.entries[i].base, c.entries[i].length, c.entries[i].type};
      std::memcpy(map + (c.first + i) * sizeof e, &e, sizeof e);
    }
    EXPECT_EQ(working_area_usable(&block, c.start), c.usable);
  }
}

TEST(WorkingArea, TheRefusalSetsUpTheConsoleFromTheBlockAndHalts) {
  test::loader_main_rig rig("earlyprintk=serial,ttyS0,115200");
  boot::boot_params_pointer = nullptr;
  EXPECT_THROW(refuse_working_area(&rig.console.block), fake::halted);
  EXPECT_EQ(rig.serial(), test::fatal_serial_text(short_memory));
  EXPECT_EQ(boot::boot_params_pointer, &rig.console.block);
}

TEST(WorkingArea, AnSevEsGuestHaltsWithoutPortIo) {
  test::loader_main_rig rig("earlyprintk=serial,ttyS0,115200");
  boot::guest_encryption_status = boot::sev_status_es;
  EXPECT_THROW(refuse_working_area(&rig.console.block), fake::halted);
  EXPECT_EQ(rig.serial(), "");
  EXPECT_EQ(boot::early_serial_port, 0u);
}

}  // namespace
