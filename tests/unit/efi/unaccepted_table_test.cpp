// The stub's unaccepted-memory table: kept from the firmware or created from the
// memory map's unaccepted ranges, against the fake firmware in both widths; and
// the final map's ranges recorded in the created table.
#include "efi/unaccepted_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "efi/boot_services.h"
#include "efi/firmware_memory.h"
#include "fake_firmware.h"
#include "firmware_data_support.h"
#include "memory_descriptors.h"
#include "sev/unaccepted_memory.h"

// Acceptance is recorded: the stub's marking is what is under test here.
namespace {
std::vector<std::pair<uint64_t, uint64_t>> accepted;
}  // namespace
namespace boot {
void accept_memory_range(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }
}  // namespace boot

namespace {

using namespace boot::efi;
using namespace memory_descriptors;
using boot::unaccepted_memory_table;
using fake::firmware_width;
using bs = boot_service;
using firmware_data_support::same_guid;
using firmware_data_support::table_under;

constexpr uint64_t MiB = 1ull << 20;

class unaccepted_table : public testing::TestWithParam<firmware_width> {
 protected:
  void SetUp() override {
    boot::unaccepted_table = nullptr;
    accepted.clear();
    fw_.emplace(GetParam());
  }
  void TearDown() override {
    boot::unaccepted_table = nullptr;
    fw_.reset();
  }
  fake::firmware& fw() { return *fw_; }

  // Snapshots the firmware's (scripted) map and prepares the table from it.
  efi_status prepare(const std::vector<efi_memory_descriptor>& map) {
    fw().set_memory_map(map);
    efi_status status = 0;
    fw().run([&] {
      boot_memory_map* snapshot = nullptr;
      ASSERT_EQ(snapshot_memory_map(&snapshot, false), EFI_SUCCESS);
      status = boot::prepare_unaccepted_table(uint32_t(snapshot->map_size / snapshot->desc_size), snapshot);
      efi_free_pool(reinterpret_cast<uint64_t>(snapshot));
    });
    return status;
  }
  // A firmware-owned table of VERSION with a one-byte bitmap.
  uint64_t firmware_table(uint32_t version) {
    std::vector<uint8_t> bytes(25, 0);
    unaccepted_memory_table header{version, 0x200000, 0, 1};
    std::memcpy(bytes.data(), &header, sizeof header);
    uint64_t table = fw().place(bytes.data(), bytes.size());
    fw().add_configuration_table(boot::UNACCEPTED_MEMORY_TABLE_GUID, table);
    return table;
  }
  std::optional<uint64_t> installed() {
    uint64_t table = table_under(fw(), boot::UNACCEPTED_MEMORY_TABLE_GUID);
    return table ? std::optional<uint64_t>(table) : std::nullopt;
  }
  // The snapshot's pool request is the first; the table's comes after it.
  std::vector<fake::firmware::pool_request> table_requests() {
    auto requests = fw().pool_requests();
    return {requests.begin() + 1, requests.end()};
  }

 private:
  std::optional<fake::firmware> fw_;
};

INSTANTIATE_TEST_SUITE_P(widths, unaccepted_table, testing::Values(firmware_width::native64, firmware_width::thunk32),
                         [](const auto& info) { return info.param == firmware_width::native64 ? "native64" : "thunk32"; });

// Unaccepted ranges at 100 MiB + 4 KiB (one page) and 300 MiB (1 MiB): the units
// from 100 MiB to 302 MiB, one byte per 16 MiB rounded up.
const std::vector<efi_memory_descriptor> two_unaccepted_ranges = {
    descriptor(EfiConventionalMemory, 0x100000, 0x1000),
    descriptor(EfiUnacceptedMemoryType, 300 * MiB, 256),
    descriptor(EfiConventionalMemory, 400 * MiB, 16),
    descriptor(EfiUnacceptedMemoryType, 100 * MiB + page, 1),
};

TEST_P(unaccepted_table, created_table_covers_every_unaccepted_range_and_is_installed) {
  ASSERT_EQ(prepare(two_unaccepted_ranges), EFI_SUCCESS);
  auto requests = table_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].memory_type, uint32_t(EfiACPIReclaimMemory));
  EXPECT_EQ(requests[0].size, 37u);

  ASSERT_TRUE(installed());
  auto* table = reinterpret_cast<unaccepted_memory_table*>(*installed());
  EXPECT_EQ(boot::unaccepted_table, table);
  EXPECT_EQ(table->version, 1u);
  EXPECT_EQ(table->unit_size, 0x200000u);
  EXPECT_EQ(table->phys_base, 100 * MiB);
  EXPECT_EQ(table->bitmap_size, 13u);
  // The pool comes filled with a pattern: the bitmap must start clear.
  EXPECT_EQ(std::vector<uint8_t>(table->bitmap(), table->bitmap() + 13), std::vector<uint8_t>(13, 0));

  // The final map's ranges, after the exit: the page and the 1 MiB range are
  // accepted at once; [290, 296) MiB marks units 95-97 (from 100 MiB).
  boot::note_unaccepted_range(100 * MiB + page, 100 * MiB + 2 * page);
  boot::note_unaccepted_range(300 * MiB, 301 * MiB);
  boot::note_unaccepted_range(290 * MiB, 296 * MiB);
  EXPECT_EQ(accepted, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {100 * MiB + page, 100 * MiB + 2 * page}, {300 * MiB, 301 * MiB}}));
  std::vector<uint8_t> expected(13, 0);
  expected[11] = 0x80;
  expected[12] = 0x03;
  EXPECT_EQ(std::vector<uint8_t>(table->bitmap(), table->bitmap() + 13), expected);
  EXPECT_EQ(fw().console_text(), "");
  fw().allow_leaks();  // the table stays for the kernel proper
}

TEST_P(unaccepted_table, map_without_unaccepted_memory_needs_no_table) {
  // An empty unaccepted descriptor holds no memory either.
  ASSERT_EQ(prepare({descriptor(EfiConventionalMemory, 0x100000, 0x1000),
                     descriptor(EfiUnacceptedMemoryType, 64 * MiB, 0)}),
            EFI_SUCCESS);
  EXPECT_TRUE(table_requests().empty());
  EXPECT_FALSE(installed());
  EXPECT_EQ(boot::unaccepted_table, nullptr);
}

TEST_P(unaccepted_table, firmware_table_of_version_1_is_kept_and_others_refused) {
  uint64_t table = firmware_table(1);
  EXPECT_EQ(prepare(two_unaccepted_ranges), EFI_SUCCESS);
  EXPECT_EQ(boot::unaccepted_table, reinterpret_cast<unaccepted_memory_table*>(table));
  EXPECT_TRUE(table_requests().empty());
  EXPECT_EQ(fw().call_count(bs::install_configuration_table), 0);

  SetUp();
  firmware_table(2);
  EXPECT_EQ(prepare(two_unaccepted_ranges), EFI_UNSUPPORTED);
  EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
  EXPECT_EQ(boot::unaccepted_table, nullptr);
  EXPECT_TRUE(table_requests().empty());
}

TEST_P(unaccepted_table, failures_return_the_firmware_status_and_leave_nothing_behind) {
  fw().fail_call(bs::allocate_pool, EFI_OUT_OF_RESOURCES, 1);  // the table's, after the snapshot's
  EXPECT_EQ(prepare(two_unaccepted_ranges), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
  EXPECT_EQ(fw().call_count(bs::install_configuration_table), 0);
  EXPECT_EQ(boot::unaccepted_table, nullptr);

  SetUp();
  fw().fail_call(bs::install_configuration_table, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(prepare(two_unaccepted_ranges), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw().console_text(), "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n");
  // The pool block offered for installation is the one given back.
  auto installs = fw().configuration_installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_TRUE(same_guid(installs[0].guid, boot::UNACCEPTED_MEMORY_TABLE_GUID));
  auto frees = fw().pool_frees();
  ASSERT_EQ(frees.size(), 2u);  // the table, then the snapshot
  EXPECT_EQ(frees[0], installs[0].table);
  EXPECT_EQ(fw().live_pool_blocks(), 0u);
  EXPECT_FALSE(installed());
  EXPECT_EQ(boot::unaccepted_table, nullptr);
}

}  // namespace
