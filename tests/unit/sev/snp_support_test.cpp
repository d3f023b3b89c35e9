// The encryption-bit check of a new top-level table, and what follows detection
// on an SNP guest: the blob and CPUID page in the identity tables, the refusal
// of unsupported status bits, and snp_active.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_sev_machine.h"
#include "sev_test_support.h"
#include "paging/identity_tables.h"
#include "paging/page_table_format.h"
#include "paging/page_table_walk.h"
#include "sev/ghcb.h"
#include "sev/paging_hooks.h"
#include "sev/sev_detect.h"
#include "sev/sev_guest.h"
#include "sev_fixtures.h"

namespace {

using fake::placement;

// SNP counts as on when bit 2 is set along with bits 0 and 1; the tests use 0x3, which lacks bit
// 2, for an encrypted guest without SNP.
constexpr uint64_t status_snp_guest = 0x7;
// Bit 7 of CR4 enables global pages, whose TLB entries outlive a write to CR3.
constexpr uint64_t global_pages = 1u << 7;

// The boot globals outlive a test, so they are reset on both sides of each one: before, so that a
// test starts from known values, and after, so that nothing leaks into the next.
struct SnpSupport : fake::sev_machine_test {
  void SetUp() override {
    fake::sev_machine_test::SetUp();
    test::reset_sev_guest_state();
  }
  void TearDown() override {
    fake::sev_machine_test::TearDown();
    test::reset_sev_guest_state();
    // The shared reset leaves this global alone. It would otherwise keep the address of a table in
    // a mapped_tables pool that died with the test.
    boot::top_level_table = 0;
  }
  // Leaf 0x80000000 has to report 0x8000001f as the highest extended leaf before that leaf may be
  // read. The 51 in EBX is the position of the encryption bit, matching the 1ull << 51 masks in
  // the tests.
  void sev_processor(uint32_t leaf_eax) {
    fake::processor.cpuid[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
    fake::processor.cpuid[{0x8000001f, 0}] = {leaf_eax, 51, 0, 0};
  }
};

// --- check_encryption_bit ----------------------------------------------------------

constexpr uint64_t old_top = 0x5000, new_top = 0x9000;

// Either value being zero is enough to skip the check: the first pair has a status but no mask,
// the second a mask but no status.
TEST_F(SnpSupport, WithoutEncryptionTheCheckTouchesNothing) {
  const std::pair<uint64_t, uint64_t> unencrypted[] = {{0, 0x3}, {1ull << 51, 0}};
  for (auto [mask, status] : unencrypted) {
    boot::sme_me_mask = mask;
    boot::guest_encryption_status = status;
    EXPECT_EQ(boot::check_encryption_bit(new_top), new_top);
  }
  EXPECT_TRUE(fake::paging.cr3_writes.empty());
  EXPECT_EQ(fake::processor.rdrand_attempts, 0u);
  EXPECT_TRUE(fake::sev.events({"write_cr4"}).empty());
}

TEST_F(SnpSupport, TheCheckReadsTheWordBackUnderTheNewTableWithoutGlobalPages) {
  boot::sme_me_mask = 1ull << 51;
  boot::guest_encryption_status = 1;
  fake::sev.cr4 = 0x20 | global_pages;
  fake::paging.cr3 = old_top;
  // RDRAND may fail for a moment, so the check has to retry; the probe word must end up holding
  // the second entry.
  fake::processor.rdrand = {std::nullopt, 0x0123456789abcdefull};  // the first attempt fails
  uint64_t read_under = 0;
  // CR4 is restored by the time the check returns, so its value under the new table can only be
  // caught at the moment CR3 is loaded.
  fake::paging.on_cr3_write = [&](uint64_t cr3) {
    if (cr3 == new_top) read_under = fake::sev.cr4;
  };

  EXPECT_EQ(boot::check_encryption_bit(new_top), new_top);
  EXPECT_EQ(boot::cbit_probe_word, 0x0123456789abcdefull);
  EXPECT_EQ(read_under, 0x20u);  // no global translation survives the switch
  // The check finishes on the old table and only returns the new one.
  EXPECT_EQ(fake::paging.cr3_writes, (std::vector<uint64_t>{new_top, old_top}));
  EXPECT_EQ(fake::sev.cr4, 0x20 | global_pages);
  EXPECT_EQ(fake::sev.unmapped_stack_halts, 0u);
}

TEST_F(SnpSupport, AWordThatReadsDifferentlyUnderTheNewTableHaltsOnTheUnmappedStack) {
  boot::sme_me_mask = 1ull << 51;
  boot::guest_encryption_status = 1;
  fake::sev.cr4 = 0x20 | global_pages;
  fake::paging.cr3 = old_top;
  fake::processor.rdrand = {0x1111};
  // The new table maps the word without its encryption: ciphertext is read.
  fake::paging.on_cr3_write = [](uint64_t cr3) {
    // XOR with a nonzero value is certain to change the word: 0x1111 becomes 0x4b4b.
    if (cr3 == new_top) boot::cbit_probe_word ^= 0x5a5a;
  };

  EXPECT_THROW(boot::check_encryption_bit(new_top), fake::halted);
  EXPECT_EQ(fake::sev.unmapped_stack_halts, 1u);
  // The old table and CR4 are back before the halt.
  EXPECT_EQ(fake::paging.cr3, old_top);
  EXPECT_EQ(fake::sev.cr4, 0x20 | global_pages);
}

// --- sev_map_boot_regions -----------------------------------------------------

struct mapped_tables {
  // boot::mapping_info keeps a pointer to this pool, so the object must stay alive for as long as
  // the test maps anything.
  test::host_pool pool{16};
  uint64_t* top = nullptr;
  mapped_tables() {
    boot::mapping_info = boot::ident_map_info{};
    boot::mapping_info.alloc_page = boot::alloc_table_page;
    boot::mapping_info.context = &pool.pool;
    boot::mapping_info.table_flags = boot::table_entry_flags;
    boot::mapping_info.leaf_flags = boot::leaf_entry_flags;
    // The top table comes out of the same pool, so used_pages() is already 1 before anything is
    // mapped.
    top = static_cast<uint64_t*>(boot::alloc_table_page(&pool.pool));
    boot::top_level_table = test::addr_of(top);
  }
  bool mapped(uint64_t address) const { return test::leaf_of(top, address) != 0; }
};

TEST_F(SnpSupport, OnSnpTheBlobAndCpuidPageAreMappedAtTheirFullAddresses) {
  mapped_tables tables;
  fake::cc_blob_page blob(placement::high);
  fake::cpuid_page cpuid(placement::high);
  blob.cpuid(cpuid, 0x3000);
  // The last expectation needs an address above 4 GiB. For example, 0x123456000 cut to 32 bits is
  // 0x23456000, a different page; a low address would be unchanged by the cut.
  ASSERT_GT(blob.address(), 0xffffffffull);
  boot::guest_encryption_status = status_snp_guest;
  boot::cc_blob_address = blob.address();

  EXPECT_EQ(boot::sev_map_boot_regions(boot::top_level_table), boot::top_level_table);
  EXPECT_TRUE(tables.mapped(blob.address()));
  EXPECT_TRUE(tables.mapped(cpuid.address()));
  EXPECT_TRUE(tables.mapped(cpuid.address() + 0x2fff));
  // Not what the block's 32-bit field would have named.
  EXPECT_FALSE(tables.mapped(blob.address() & 0xffffffff));
}

TEST_F(SnpSupport, WithoutSnpNothingIsMapped) {
  mapped_tables tables;
  boot::guest_encryption_status = 0x3;
  // A blob address is present, so it is the status without SNP that prevents the mapping.
  boot::cc_blob_address = 0x12345000;
  EXPECT_EQ(boot::sev_map_boot_regions(boot::top_level_table), boot::top_level_table);
  // Mapping anything would take lower-level tables from the pool and raise the count.
  EXPECT_EQ(tables.pool.used_pages(), 1u);  // the top table alone
}

TEST_F(SnpSupport, SnpWithoutABlobEndsTheBootForWantOfATrustedCpuidTable) {
  mapped_tables tables;
  boot::guest_encryption_status = status_snp_guest;
  try {
    boot::sev_map_boot_regions(boot::top_level_table);
    FAIL() << "returned";
  } catch (const fake::terminated& t) {
    // Set 1 with code 4 tells this ending from the refusal of unsupported status bits, which uses
    // set 0 with code 2.
    EXPECT_EQ(t.reason_set, 1u);
    EXPECT_EQ(t.reason_code, 4u);
  }
}

// --- snp_reject_unsupported ------------------------------------------------------

TEST_F(SnpSupport, NothingToRejectReturnsWithoutARequest) {
  // The first status, 0xb, carries bit 3, which is refused on an SNP guest but ignored here
  // because SNP is off. The second, 0x800807, is an SNP guest whose extra bits 11 and 23 are
  // accepted.
  for (uint64_t status : {uint64_t(0x3) | 1u << 3, status_snp_guest | 1u << 11 | 1u << 23}) {
    boot::guest_encryption_status = status;
    boot::snp_reject_unsupported();
  }
  EXPECT_TRUE(fake::sev.events({"wrmsr", "vmgexit"}).empty());
}

TEST_F(SnpSupport, UnsupportedBitsEndTheBootThroughThePageWhenItCanCarryThem) {
  // Bit 40 lies beyond 32 bits, so the value reported through the page, 0x10000000008, also shows
  // that the upper half is not lost.
  constexpr uint64_t unsupported = 1u << 3 | 1ull << 40;
  boot::guest_encryption_status = status_snp_guest | unsupported;

  // Protocol version 1 has no page termination: the MSR form, without the bits.
  boot::ghcb_protocol_version = 1;
  try {
    boot::snp_reject_unsupported();
    FAIL() << "returned";
  } catch (const fake::terminated& t) {
    EXPECT_FALSE(t.through_page);
    EXPECT_EQ(t.reason_set, 0u);
    EXPECT_EQ(t.reason_code, 2u);
  }

  boot::ghcb_protocol_version = 2;
  boot::boot_ghcb = reinterpret_cast<uint64_t>(boot::boot_ghcb_page);
  // An SNP guest's GHCB has to be registered with the hypervisor before use, so the fake is told
  // of the page here.
  fake::sev.hv.registered_page = boot::boot_ghcb;
  try {
    boot::snp_reject_unsupported();
    FAIL() << "returned";
  } catch (const fake::terminated& t) {
    EXPECT_TRUE(t.through_page);
    EXPECT_EQ(t.reason_set, 0u);
    EXPECT_EQ(t.reason_code, 2u);
    // Just the offending bits are reported; the three low bits of the SNP status are masked out.
    EXPECT_EQ(t.extra, unsupported);
  }
}

// --- snp_active ----------------------------------------------------------------

TEST_F(SnpSupport, SnpActiveIsKeptOnceFoundButANoIsAskedAgain) {
  sev_processor(0xf);
  fake::sev.set_sev_status(0x3);
  EXPECT_FALSE(boot::snp_active());
  // A zero cache means both "not asked yet" and "no", which is why the next call looks at the
  // status again.
  EXPECT_EQ(boot::snp_active_cache, 0u);

  fake::sev.set_sev_status(status_snp_guest);
  EXPECT_TRUE(boot::snp_active());
  EXPECT_EQ(boot::snp_active_cache, 1u);
  EXPECT_EQ(boot::snp_vmpl, 0u);  // no SVSM reported

  // Cached: the processor is not asked again.
  fake::processor.cpuid_calls.clear();
  // With the status now 0, a fresh detection would answer no, so a yes can only come from the
  // cache.
  fake::sev.set_sev_status(0);
  EXPECT_TRUE(boot::snp_active());
  EXPECT_TRUE(fake::processor.cpuid_calls.empty());
}

TEST_F(SnpSupport, AnSvsmReportedByCpuidIsTakenFromItsMsrUnlessTheSecretsPageNamedIt) {
  sev_processor(0xf | 1u << 28);
  fake::sev.set_sev_status(status_snp_guest);
  fake::sev.msrs[0xc001f000] = 0x8000;
  EXPECT_TRUE(boot::snp_active());
  // CPUID and the MSR supply an address but no privilege level, so the level becomes 0xff,
  // distinct from the 0 of a guest with no SVSM.
  EXPECT_EQ(boot::snp_vmpl, 0xffu);
  EXPECT_EQ(boot::svsm_caa_address, 0x8000u);

  // This also clears the cached yes, without which the second call would skip detection. The fake
  // MSR still holds 0x8000, so 0x7000 surviving shows that values already set take precedence.
  test::reset_sev_guest_state();
  boot::snp_vmpl = 2;
  boot::svsm_caa_address = 0x7000;
  EXPECT_TRUE(boot::snp_active());
  EXPECT_EQ(boot::snp_vmpl, 2u);
  EXPECT_EQ(boot::svsm_caa_address, 0x7000u);
}

// No SEV leaf is set up, though the status claims SNP. CPUID must be consulted first, since
// reading an MSR the processor lacks raises a fault.
TEST_F(SnpSupport, WithoutSevSupportSnpIsNotActive) {
  fake::sev.set_sev_status(status_snp_guest);
  EXPECT_FALSE(boot::snp_active());
  EXPECT_TRUE(fake::sev.events({"rdmsr"}).empty());
}

}  // namespace
