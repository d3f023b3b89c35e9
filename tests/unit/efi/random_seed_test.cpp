// The random seed table: RNG bytes, the consumed "RandomSeed" variable and a boot
// loader's table, merged in that order; abandoned seed material wiped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "efi/boot_services.h"
#include "efi/efi_types.h"
#include "efi/firmware_call.h"
#include "efi/firmware_data.h"
#include "efi/stub_console.h"
#include "fake_firmware.h"
#include "firmware_data_support.h"

namespace {

using namespace boot::efi;
using firmware_data_support::only_block_of_type;
using firmware_data_support::table_under;

const char16_t seed_variable[] = u"RandomSeed";
const char allocation_warning[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const char no_seed_warning[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// Ends without a line break; the exact comparisons below rely on that.
const char retained_warning[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Each test drives publish_random_seed on a fresh fake firmware in both widths. A test that loops
// over cases calls renew for each, so that call counts, pool blocks and variables start from
// nothing.
class RandomSeedTest : public ::testing::TestWithParam<fake::firmware_width> {
 protected:
  RandomSeedTest() {
    stub_loglevel = 10;  // every message shows
    renew();
  }
  ~RandomSeedTest() override { stub_loglevel = default_stub_loglevel; }

  efi_status publish() {
    efi_status status = 0;
    fw().run([&] { status = publish_random_seed(); });
    return status;
  }

  // A boot loader's seed table of SIZE bytes of BYTE, in pool memory.
  uint64_t install_previous(uint32_t size, uint8_t byte) {
    uint64_t table = 0;
    fw().run([&] {
      uint64_t block = 0;
      ASSERT_EQ(efi_allocate_pool(EfiLoaderData, size + 4, &block), EFI_SUCCESS);
      table = block;
    });
    // A seed table is a 32-bit byte count followed by that many seed bytes, which is why blocks
    // are 4 bytes larger than the seed throughout these tests.
    std::memcpy(reinterpret_cast<void*>(table), &size, 4);
    std::memset(reinterpret_cast<void*>(table + 4), byte, size);
    fw().add_configuration_table(STUB_SEED_TABLE_GUID, table);
    return table;
  }

  void free_block(uint64_t block) {
    fw().run([&] { EXPECT_EQ(efi_free_pool(block), EFI_SUCCESS); });
  }

  // The installed table's seed bytes (its block released afterwards).
  std::vector<uint8_t> take_seed() {
    uint64_t table = table_under(fw(), STUB_SEED_TABLE_GUID);
    if (table == 0) return {};
    uint32_t size;
    std::memcpy(&size, reinterpret_cast<const void*>(table), 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(table + 4);
    // The bytes are copied out before the block they lie in is released.
    std::vector<uint8_t> seed(bytes, bytes + size);
    free_block(table);
    return seed;
  }

  static std::vector<uint8_t> run_of(size_t size, uint8_t byte) { return std::vector<uint8_t>(size, byte); }

  static bool all_zero(uint64_t address, size_t size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(address);
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
  }

  // A firmware of the test's width in its initial state (one exists at a time).
  void renew() {
    firmware_.reset();
    firmware_.emplace(GetParam());
  }
  fake::firmware& fw() { return *firmware_; }

 private:
  std::optional<fake::firmware> firmware_;
};

// The raw algorithm is asked for by name first. Only EFI_UNSUPPORTED leads to a second request,
// with a null algorithm meaning the firmware's default; another error ends the attempt, and with
// no other source there is no table.
TEST_P(RandomSeedTest, RngBytesComeFromTheRawAlgorithmOrElseTheDefault) {
  struct rng_case {
    const char* name;
    efi_status raw_status;
    size_t requests;
    size_t seed_size;
  };
  const rng_case cases[] = {
      {"raw works", EFI_SUCCESS, 1, 32},
      {"raw unsupported", EFI_UNSUPPORTED, 2, 32},
      {"raw fails otherwise", EFI_OUT_OF_RESOURCES, 1, 0},
  };
  for (const rng_case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    fw().install_rng_protocol({0x5a});
    fw().set_rng_named_algorithm_status(c.raw_status);
    efi_status status = 0;
    fw().run([&] { status = publish_random_seed(); });

    auto requests = fw().rng_requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].algorithm, address_of(&EFI_RNG_ALGORITHM_RAW));
    if (c.requests == 2) {
      EXPECT_EQ(requests[1].algorithm, 0u);
    }
    for (const auto& request : requests) EXPECT_EQ(request.size, 32u);
    // The block is allocated before the generator is asked, so it appears even in the failing
    // case. Its size is 4 bytes of count plus 32 of seed.
    ASSERT_EQ(fw().pool_requests().size(), 1u);
    EXPECT_EQ(fw().pool_requests()[0].memory_type, uint32_t(EfiACPIReclaimMemory));
    EXPECT_EQ(fw().pool_requests()[0].size, 36u);

    uint64_t table = table_under(fw(), STUB_SEED_TABLE_GUID);
    if (c.seed_size == 0) {
      EXPECT_TRUE(efi_failed(status));
      EXPECT_EQ(table, 0u);
      EXPECT_EQ(fw().console_text(), no_seed_warning);
      continue;
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(take_seed(), run_of(32, 0x5a));
    EXPECT_EQ(fw().console_text(), "");
  }
}

// A used seed must not serve a second boot, so the variable is deleted once read. The bytes 1 to
// 16 all differ, which shows up a wrong order, and the block is 4 + 16 = 20 bytes.
TEST_P(RandomSeedTest, TheVariableAloneIsConsumed) {
  std::vector<uint8_t> variable(16);
  for (size_t i = 0; i < variable.size(); ++i) variable[i] = uint8_t(i + 1);
  fw().set_variable(seed_variable, STUB_SEED_TABLE_GUID, variable, 0x7);

  EXPECT_EQ(publish(), EFI_SUCCESS);

  EXPECT_FALSE(fw().has_variable(seed_variable, STUB_SEED_TABLE_GUID));
  EXPECT_EQ(fw().pool_requests()[0].size, 20u);
  EXPECT_EQ(take_seed(), variable);
  EXPECT_EQ(fw().console_text(), "");
}

// The limit is inclusive. With 32 RNG bytes and 16 from the variable, a 64-byte table gives 112
// seed bytes and a 512-byte one 560, while the 513-byte table is passed over and leaves 48.
TEST_P(RandomSeedTest, APreviousTableIsMergedUpTo512Bytes) {
  struct previous_case {
    uint32_t size;
    bool used;
  };
  for (const previous_case& c : {previous_case{64, true}, previous_case{512, true}, previous_case{513, false}}) {
    SCOPED_TRACE(c.size);
    renew();
    fw().install_rng_protocol({0x11});
    fw().set_variable(seed_variable, STUB_SEED_TABLE_GUID, run_of(16, 0x22));
    uint64_t previous = install_previous(c.size, 0x33);

    efi_status status = 0;
    fw().run([&] { status = publish_random_seed(); });
    EXPECT_EQ(status, EFI_SUCCESS);

    // The new table replaces the old one under the GUID either way.
    uint64_t table = table_under(fw(), STUB_SEED_TABLE_GUID);
    ASSERT_NE(table, previous);
    std::vector<uint8_t> expected = run_of(32, 0x11);
    expected.insert(expected.end(), 16, 0x22);
    if (c.used) expected.insert(expected.end(), c.size, 0x33);
    uint32_t size = *reinterpret_cast<const uint32_t*>(table);
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(table + 4), reinterpret_cast<uint8_t*>(table + 4 + size)),
              expected);
    // install_previous has made a pool request of its own, so the stub's is the last one. An
    // ignored table adds no room to it: 52 bytes in the 513-byte case.
    EXPECT_EQ(fw().pool_requests().back().size, 4 + expected.size());

    // A used table is wiped and released (its block no longer live); an ignored
    // one is left as it was.
    fw().run([&] { EXPECT_EQ(efi_free_pool(table), EFI_SUCCESS); });
    // Wiping covers the seed bytes but not the count in front of them.
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(previous), c.size);
    EXPECT_EQ(all_zero(previous + 4, c.size), c.used);
    // The new table has just been freed, so the one block that can remain is the ignored table.
    EXPECT_EQ(fw().live_pool_blocks(), c.used ? 0u : 1u);
    if (!c.used) fw().run([&] { EXPECT_EQ(efi_free_pool(previous), EFI_SUCCESS); });
    EXPECT_EQ(fw().console_text(), "");
  }
}

// A variable that stays could supply the same bytes at the next boot, so they must not count as
// seed. The block was sized for 32 + 16 bytes; the count in the table is 32, and the 16-byte slot
// behind them is zeroed.
TEST_P(RandomSeedTest, AVariableThatCannotBeDeletedIsLeftOutAndWiped) {
  fw().install_rng_protocol({0x44});
  fw().set_variable(seed_variable, STUB_SEED_TABLE_GUID, run_of(16, 0x55));
  // Deleting a variable is a SetVariable call, so this refuses the deletion and leaves the read
  // working.
  fw().fail_call(runtime_service::set_variable, EFI_INVALID_PARAMETER);

  EXPECT_EQ(publish(), EFI_SUCCESS);

  EXPECT_TRUE(fw().has_variable(seed_variable, STUB_SEED_TABLE_GUID));
  uint64_t table = table_under(fw(), STUB_SEED_TABLE_GUID);
  ASSERT_NE(table, 0u);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(table), 32u);
  EXPECT_TRUE(all_zero(table + 4 + 32, 16));  // the variable's slot
  EXPECT_EQ(take_seed(), run_of(32, 0x44));
}

TEST_P(RandomSeedTest, NoSeedObtainedWipesAndReleasesTheAllocation) {
  // Reading or deleting the variable fails; nothing else supplies a seed.
  for (runtime_service failing : {runtime_service::get_variable, runtime_service::set_variable}) {
    SCOPED_TRACE(failing == runtime_service::get_variable ? "read fails" : "deletion fails");
    renew();
    fw().set_variable(seed_variable, STUB_SEED_TABLE_GUID, run_of(16, 0x66));
    // The size query is GetVariable's first call.
    fw().fail_call(failing, EFI_INVALID_PARAMETER, failing == runtime_service::get_variable ? 1 : 0);
    // Keep the released block in place so that its contents can be looked at.
    fw().fail_call(boot_service::free_pool, EFI_INVALID_PARAMETER);
    
    efi_status status = 0;
    fw().run([&] { status = publish_random_seed(); });

    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(table_under(fw(), STUB_SEED_TABLE_GUID), 0u);
    // The release was tried once; the refusal covers that call alone, so the free at the end of
    // the loop succeeds.
    EXPECT_EQ(fw().call_count(boot_service::free_pool), 1);
    EXPECT_EQ(fw().console_text(), no_seed_warning);
    auto block = only_block_of_type(fw(), EfiACPIReclaimMemory);
    ASSERT_TRUE(block.has_value());
    // The block is 4 + 16 bytes, and the count is wiped along with the seed.
    EXPECT_TRUE(all_zero(*block, 20));
    fw().run([&] { EXPECT_EQ(efi_free_pool(*block), EFI_SUCCESS); });
  }
}

// Memory is obtained before the generator is asked, so no random bytes are drawn in vain, and the
// loader's table stays installed. The second warning appears only when there is such a table to
// fall back on.
TEST_P(RandomSeedTest, AllocationFailureKeepsTheLoaderSeed) {
  for (bool loader_table : {false, true}) {
    SCOPED_TRACE(loader_table ? "with a 513-byte loader table" : "without a loader table");
    renew();
    fw().install_rng_protocol({0x77});
    // An oversized table is not merged, yet it is the seed that remains.
    uint64_t previous = loader_table ? install_previous(513, 0x78) : 0;
    // Set after install_previous, which needs a working allocation itself.
    fw().fail_call(boot_service::allocate_pool, EFI_OUT_OF_RESOURCES);
    
    efi_status status = 0;
    fw().run([&] { status = publish_random_seed(); });

    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw().console_text(), std::string(allocation_warning) + (loader_table ? retained_warning : ""));
    EXPECT_EQ(table_under(fw(), STUB_SEED_TABLE_GUID), previous);
    EXPECT_TRUE(fw().rng_requests().empty());
    if (loader_table) fw().run([&] { EXPECT_EQ(efi_free_pool(previous), EFI_SUCCESS); });
  }
}

// The loader's table may be wiped only once its replacement is installed; if it went earlier, a
// failed installation would leave no seed at all. The new block is wiped over its full 4 + 32 + 64
// = 100 bytes.
TEST_P(RandomSeedTest, InstallationFailureDiscardsTheNewSeedOnly) {
  fw().install_rng_protocol({0x88});
  uint64_t previous = install_previous(64, 0x99);
  fw().fail_call(boot_service::install_configuration_table, EFI_OUT_OF_RESOURCES);
  // Refusing the release keeps the new block where its contents can be read.
  fw().fail_call(boot_service::free_pool, EFI_INVALID_PARAMETER);

  EXPECT_EQ(publish(), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(fw().console_text(), std::string(no_seed_warning) + retained_warning);
  // The loader's table stays installed and intact.
  EXPECT_EQ(table_under(fw(), STUB_SEED_TABLE_GUID), previous);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(previous + 4), reinterpret_cast<uint8_t*>(previous + 68)),
            run_of(64, 0x99));
  auto block = only_block_of_type(fw(), EfiACPIReclaimMemory);
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(all_zero(*block, 4 + 32 + 64));
  free_block(*block);
  free_block(previous);
}

// One GetVariable call finds that the variable is absent, and there is no generator and no loader
// table either. The stub then returns without allocating, and a missing seed of this kind draws no
// warning.
TEST_P(RandomSeedTest, NothingToGatherIsSilent) {
  EXPECT_EQ(publish(), EFI_NOT_FOUND);
  EXPECT_TRUE(fw().pool_requests().empty());
  EXPECT_EQ(fw().call_count(runtime_service::get_variable), 1);
  EXPECT_TRUE(fw().configuration_tables().empty() || table_under(fw(), STUB_SEED_TABLE_GUID) == 0);
  EXPECT_EQ(fw().console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(BothWidths, RandomSeedTest,
                         ::testing::Values(fake::firmware_width::native64, fake::firmware_width::thunk32),
                         firmware_data_support::width_name);

}  // namespace
