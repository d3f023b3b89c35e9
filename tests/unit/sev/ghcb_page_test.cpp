// The loader's GHCB page: calls through it and their result rules, CPUID
// through it, the termination request it carries, and its set-up and
// retirement in the identity tables.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "console_harness.h"
#include "decompressor/cpu_features.h"
#include "fake_sev_machine.h"
#include "sev_test_support.h"
#include "page_table_walk.h"
#include "paging/identity_tables.h"
#include "paging/page_table_format.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"
#include "sev/instruction_attributes.h"
#include "sev/sev.h"
#include "sev/sev_guest.h"

namespace {

using strings = std::vector<std::string>;
using test::addr_of;
namespace field = boot::ghcb_field;

// The encryption bit of the page tables built here. An entry with it set is private to the guest;
// one without it is shared with the hypervisor.
constexpr uint64_t c_bit = 1ull << 51;
constexpr uint64_t rdrand_bit = 1u << 30;  // CPUID leaf 1 ECX

uint64_t ghcb_page_address() { return addr_of(boot::boot_ghcb_page); }


// An SEV-ES guest whose GHCB page is in use: the hypervisor answers requests
// from the page, with protocol version 2.
struct page_rig {
  uint8_t* ghcb = boot::boot_ghcb_page;
  boot::vc_context ctx{};
  // Built from the two members above, so it has to stay declared after them. It points into this
  // object, so a copy of the rig would still refer to the original's context.
  boot::ghcb_cpuid_context cpuid_context{ghcb, &ctx};

  page_rig() {
    fake::reset_all_machines();
    boot::ghcb_protocol_version = 2;
    boot::guest_encryption_status = boot::sev_status_sev | boot::sev_status_es;
    // The guest's own record of its status and the MSR the machine shows must agree, since each
    // side consults its own.
    fake::sev.set_sev_status(boot::guest_encryption_status);
    // The page is a global shared by the tests, so whatever an earlier one left in it is cleared
    // first.
    memset(ghcb, 0, 4096);
    boot::boot_ghcb = ghcb_page_address();
  }
  ~page_rig() {
    boot::ghcb_protocol_version = 0;
    boot::guest_encryption_status = 0;
    boot::boot_ghcb = 0;
    fake::reset_all_machines();
  }
};

TEST(GhcbHvCall, FillsHeaderAndExitFieldsAndHandsThePageOver) {
  page_rig rig;
  uint64_t seen_info_1 = 0, seen_info_2 = 0;
  fake::sev.hv.exit_handlers[0x6e] = [&](fake::page_exit& exit) {
    seen_info_1 = exit.exit_info_1;
    seen_info_2 = exit.exit_info_2;
    exit.output(field::rax, 0x1234);
  };
  memset(rig.ghcb + 0xff8, 0xff, 8);  // version and usage left dirty
  // An MSR-protocol request left its own value in the MSR.
  fake::sev.msrs[boot::msr_ghcb] = 0x1004;
  boot::ghcb_invalidate(rig.ghcb);

  EXPECT_EQ(boot::ghcb_hv_call(rig.ghcb, &rig.ctx, 0x6e, 0x11, 0x22), boot::ghcb_result_ok);
  EXPECT_EQ(seen_info_1, 0x11u);
  EXPECT_EQ(seen_info_2, 0x22u);
  EXPECT_EQ(fake::ghcb_field(rig.ghcb, field::rax), 0x1234u);
  uint64_t header = fake::ghcb_field(rig.ghcb, 0xff8);
  // The shift drops the two bytes at 0xff8 and 0xff9. What remains is the version in the low
  // sixteen bits and the usage above it, so 2 means both were rewritten over the 0xff bytes.
  EXPECT_EQ(header >> 16, 0x0002u) << "version 2 at 0xffa, usage 0 at 0xffc";
  EXPECT_EQ(fake::sev.events({"wrmsr", "vmgexit"}),
            (strings{fake::ev::wrmsr(boot::msr_ghcb, ghcb_page_address()), fake::ev::vmgexit_page(0x6e, 0x11, 0x22)}));
  EXPECT_TRUE(fake::sev.errors.empty()) << testing::PrintToString(fake::sev.errors);
}

TEST(GhcbCheckResult, DoneErrorOrAnExceptionToForward) {
  // The second exit field is laid out like an SVM event: vector in bits 7:0, type in bits 10:8,
  // where 3 is an exception, bit 11 for an error code, bit 31 for valid, and the error code itself
  // in bits 63:32.
  constexpr uint64_t valid = 1ull << 31, exception = 3u << 8, has_code = 1u << 11;
  // Only the low half of the first field decides, so 0x500000000 counts as done. The #GP row puts
  // 0xabcd0000 into the upper half of the second field and expects exactly that as the error code.
  // Without bit 11 the context keeps its preset code.
  struct {
    const char* what;
    uint64_t info_1, info_2;
    int result;
    uint64_t vector, error_code;  // as left in the context (preset 0x99 / 0x77)
  } cases[] = {
      {"done", 0, 0, boot::ghcb_result_ok, 0x99, 0x77},
      {"done, high half ignored", 0x500000000, 0, boot::ghcb_result_ok, 0x99, 0x77},
      {"hypervisor error", 2, 0, boot::ghcb_result_hv_error, 0x99, 0x77},
      {"#GP with error code", 1, 0xabcd000000000000 | valid | has_code | exception | 13, boot::ghcb_result_forward_exception,
       13, 0xabcd0000},
      {"#UD without error code", 1, valid | exception | 6, boot::ghcb_result_forward_exception, 6, 0x77},
      {"#PF is not forwarded", 1, 0xabcd000000000000 | valid | has_code | exception | 14, boot::ghcb_result_hv_error, 0x99,
       0x77},
      {"event not valid", 1, has_code | exception | 13, boot::ghcb_result_hv_error, 0x99, 0x77},
      {"not an exception", 1, valid | (0u << 8) | 13, boot::ghcb_result_hv_error, 0x99, 0x77},
      {"software interrupt", 1, valid | (4u << 8) | 13, boot::ghcb_result_hv_error, 0x99, 0x77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(4096) static uint8_t page[4096];
    // The buffer is static to get its alignment and is reused by each case, so it must be cleared
    // every time.
    memset(page, 0, sizeof page);
    fake::set_ghcb_field(page, field::exit_info_1, c.info_1);
    fake::set_ghcb_field(page, field::exit_info_2, c.info_2);
    boot::vc_context ctx{};
    // Presets that no case produces. Finding them unchanged shows that the context is written only
    // when an exception is forwarded.
    ctx.fault_vector = 0x99;
    ctx.fault_error_code = 0x77;
    EXPECT_EQ(boot::ghcb_check_result(page, &ctx), c.result);
    EXPECT_EQ(ctx.fault_vector, c.vector);
    EXPECT_EQ(ctx.fault_error_code, c.error_code);
  }
}

TEST(GhcbHvCall, AScriptedExceptionReachesTheContext) {
  page_rig rig;
  fake::sev.hv.page_overrides.push_back({1, (5ull << 32) | (1u << 31) | (1u << 11) | (3u << 8) | 13, {}});
  boot::ghcb_invalidate(rig.ghcb);
  // RAX, RCX and XCR0 are the inputs a CPUID exit must mark valid. Leaving one out would add a
  // protocol error to the machine's list.
  fake::set_ghcb_field(rig.ghcb, field::rax, 0);
  fake::set_ghcb_field(rig.ghcb, field::rcx, 0);
  fake::set_ghcb_field(rig.ghcb, field::xcr0, 1);
  EXPECT_EQ(boot::ghcb_hv_call(rig.ghcb, &rig.ctx, boot::exit_cpuid, 0, 0), boot::ghcb_result_forward_exception);
  EXPECT_EQ(rig.ctx.fault_vector, 13u);
  EXPECT_EQ(rig.ctx.fault_error_code, 5u);
}

TEST(GhcbCpuidCallback, AsksThroughThePageWithTheGuestsXcr0) {
  for (bool osxsave : {false, true}) {
    SCOPED_TRACE(osxsave);
    page_rig rig;
    fake::sev.cr4 = osxsave ? arch::cr4_osxsave : 0;
    fake::sev.xcr0 = 0x7;
    fake::sev.hv.cpuid[{0xb, 0}] = {0x1, 0x2, 0x3, 0x44};
    uint64_t xcr0_seen = 0;
    // The default handler has to be saved before its slot is overwritten, because the wrapper
    // below still uses it to produce the answer.
    auto serve = fake::sev.hv.exit_handlers[boot::exit_cpuid];
    fake::sev.hv.exit_handlers[boot::exit_cpuid] = [&](fake::page_exit& exit) {
      // Read before the request is served, since serving replaces the guest's inputs with the
      // answer.
      xcr0_seen = fake::ghcb_field(exit.page, field::xcr0);
      serve(exit);
    };
    boot::ghcb_invalidate(rig.ghcb);
    // The nines must all be overwritten. A register the callback forgot to copy would keep its 9.
    boot::cpuid_leaf_record record{0xb, 0, 9, 9, 9, 9};
    boot::cpuid_callback_ghcb(&rig.cpuid_context, &record);
    EXPECT_EQ(record.eax, 0x1u);
    EXPECT_EQ(record.ebx, 0x2u);
    EXPECT_EQ(record.ecx, 0x3u);
    EXPECT_EQ(record.edx, 0x44u);
    // With CR4.OSXSAVE clear, XGETBV raises an invalid-opcode exception, so the guest cannot read
    // XCR0 and sends 1 instead, the x87 bit that is always set.
    EXPECT_EQ(xcr0_seen, osxsave ? 0x7u : 0x1u);
    // The page is handed over with nothing but the request's own fields valid.
    EXPECT_TRUE(fake::sev.errors.empty()) << testing::PrintToString(fake::sev.errors);
    EXPECT_EQ(fake::sev.events({"cpuid"}), strings{}) << "no CPUID while the page is filled";
  }
}

TEST(GhcbCpuidCallback, AHypervisorErrorOrAMissingRegisterEndsTheBoot) {
  // The first two answers fail by their result fields. The other four report success but withhold
  // one valid bit, and the callback must not use a register the hypervisor did not mark.
  struct {
    const char* what;
    fake::page_override answer;
  } cases[] = {
      {"hypervisor error", {2, 0, {}}},
      {"exception to forward", {1, (1u << 31) | (3u << 8) | 13, {}}},
      {"RAX not valid", {0, 0, {field::rax}}},
      {"RBX not valid", {0, 0, {field::rbx}}},
      {"RCX not valid", {0, 0, {field::rcx}}},
      {"RDX not valid", {0, 0, {field::rdx}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page_rig rig;
    fake::sev.hv.page_overrides.push_back(c.answer);
    boot::ghcb_invalidate(rig.ghcb);
    boot::cpuid_leaf_record record{1, 0, 0, 0, 0, 0};
    fake::terminated t = test::termination_of([&] { boot::cpuid_callback_ghcb(&rig.cpuid_context, &record); });
    EXPECT_EQ(t.reason_set, 1u);
    EXPECT_EQ(t.reason_code, 5u);
    // The request to end goes out through the MSR protocol, even though the failure was found in a
    // page exchange.
    EXPECT_FALSE(t.through_page);
  }
}

TEST(GhcbPageTermination, CarriesReasonAndExtraAndLeavesTheHeaderAlone) {
  page_rig rig;
  // Leftovers of an earlier request: the request invalidates them.
  fake::set_ghcb_field(rig.ghcb, field::rbx, 5);
  fake::set_ghcb_field(rig.ghcb, field::exit_code, 0x72);
  *reinterpret_cast<uint16_t*>(rig.ghcb + field::protocol_version) = 0x1234;
  *reinterpret_cast<uint32_t*>(rig.ghcb + field::usage) = 0x5678;

  // Set 0 in bits 3:0 and code 2 from bit 4 up make the first exit field 0x20, as the log below
  // shows.
  fake::terminated t = test::termination_of([&] { boot::ghcb_page_termination(rig.ghcb, 0, 2, 0x80010); });
  EXPECT_TRUE(t.through_page);
  EXPECT_EQ(t.reason_set, 0u);
  EXPECT_EQ(t.reason_code, 2u);
  EXPECT_EQ(t.extra, 0x80010u);
  EXPECT_EQ(fake::sev.events({"wrmsr", "vmgexit"}),
            (strings{fake::ev::wrmsr(boot::msr_ghcb, ghcb_page_address()),
                     fake::ev::vmgexit_page(boot::exit_termination, 0x20, 0x80010)}));
  EXPECT_FALSE(fake::ghcb_field_is_valid(rig.ghcb, field::rbx));
  // An ordinary call rewrites version and usage, but the termination request leaves both as it
  // found them.
  EXPECT_EQ(*reinterpret_cast<uint16_t*>(rig.ghcb + field::protocol_version), 0x1234u);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(rig.ghcb + field::usage), 0x5678u);

  // Set and code keep to their fields: set in bits 3:0, code in bits 11:4.
  page_rig other;
  // Set 0x11 is cut to 1 and code 0x1ff to 0xff, which gives 0xff1. Building the second rig reset
  // the machine, so the log holds this one exit only.
  test::termination_of([&] { boot::ghcb_page_termination(other.ghcb, 0x11, 0x1ff, 0); });
  EXPECT_EQ(fake::sev.events({"vmgexit"}), strings{fake::ev::vmgexit_page(boot::exit_termination, 0xff1, 0)});
}

// The GHCB page mapped through real identity tables, with the encryption bit
// in every leaf, so ghcb_init and ghcb_release edit its entry.
struct tables_rig : page_rig {
  test::console_harness console;
  test::paging_depth_scope depth{false};
  test::host_pool pool{8};
  // Member initialisers run before the constructor body, so this keeps the mask as it was before
  // the tables are set up, and the destructor can put it back.
  uint64_t saved_physical_mask = boot::physical_mask;

  tables_rig() {
    fake::reset_paging();
    console.use_serial();
    // The base class has already published the page. The lifecycle tests need to start with none
    // in use, so that ghcb_init does the publishing.
    boot::boot_ghcb = 0;
    test::map_encrypted_page(pool, c_bit, ghcb_page_address());
    // The processor has RDRAND; the features are read on first use.
    fake::processor.cpuid[{0, 0}] = {1, 0, 0, 0};
    fake::processor.cpuid[{1, 0}] = {0, 0, uint32_t(rdrand_bit), 0};
    // The features are cached after the first read, so the flag and the cached words are cleared
    // to make the guest look at the table above.
    boot::cpu_features_read = 0;
    boot::boot_cpu_features = {};
    // Emptied so that a test can see ghcb_init fill the decoder tables.
    boot::group_tables[4][0] = nullptr;
  }
  ~tables_rig() {
    boot::sme_me_mask = 0;
    boot::physical_mask = saved_physical_mask;
    boot::cpu_features_read = 0;
    boot::boot_cpu_features = {};
    fake::reset_paging();
  }
  uint64_t pte() const {
    // The walk ends at the entry that maps the page: the 2 MiB leaf at first, and a 4 KiB entry
    // once that leaf has been split.
    std::vector<uint64_t> path = test::walk(boot::top_level_table_pointer(), ghcb_page_address());
    return path.back();
  }
  const std::string& serial() const { return console.uart.transmitted; }
  // False when the boot stopped with a fatal error.
  template <typename F>
  bool runs(F&& f) {
    try {
      f();
      // Only a halt is turned into false. A termination request is another exception and passes
      // through, so it cannot be taken for a fatal error.
      return true;
    } catch (const fake::halted&) {
      return false;
    }
  }
};

std::string fatal_text(const std::string& message) {
  return "\r\n\r\n" + message + "\r\n\r\n -- System halted";
}

TEST(GhcbLifecycle, InitSharesAndClearsThePageAndReleaseUnmapsIt) {
  tables_rig rig;
  // A non-zero fill, so that the zero check below proves the page was cleared during set-up.
  memset(boot::boot_ghcb_page, 0xaa, 4096);
  ASSERT_TRUE(boot::ghcb_init());
  EXPECT_EQ(boot::boot_ghcb, ghcb_page_address());
  // 0x163 is present, writable, accessed, dirty and global: 0x1 + 0x2 + 0x20 + 0x40 + 0x100. After
  // the release the same flags without present give 0x162.
  EXPECT_EQ(rig.pte(), ghcb_page_address() | 0x163) << "present, no encryption bit";
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(boot::boot_ghcb_page[i], 0) << "byte " << i;
  EXPECT_NE(boot::group_tables[4][0], nullptr) << "decoder tables ready";
  EXPECT_TRUE(fake::sev.events({"vmgexit"}).empty()) << "no registration without SNP";

  ASSERT_TRUE(rig.runs([] { boot::ghcb_release(); })) << rig.serial();
  EXPECT_EQ(boot::boot_ghcb, 0u);
  EXPECT_EQ(rig.pte(), ghcb_page_address() | c_bit | 0x162) << "encrypted again, not present";
  EXPECT_FALSE(fake::processor.cpuid_calls.empty()) << "the RDRAND test ran";
}

TEST(GhcbLifecycle, OnSnpTheClearedPageIsRegistered) {
  tables_rig rig;
  boot::guest_encryption_status |= boot::sev_status_snp;
  fake::sev.set_sev_status(boot::guest_encryption_status);
  ASSERT_TRUE(boot::ghcb_init());
  strings exits = fake::sev.events({"vmgexit"});
  ASSERT_FALSE(exits.empty());
  // Only the last exit is compared, so earlier requests of the set-up do not matter. The aligned
  // address leaves the low bits free for code 0x012 and its answer 0x013.
  EXPECT_EQ(exits.back(), fake::ev::vmgexit_msr(ghcb_page_address() | 0x12, ghcb_page_address() | 0x13));
  EXPECT_EQ(fake::sev.hv.registered_page, ghcb_page_address());
}

TEST(GhcbLifecycle, InitFailsWhenThePageCannotBeRemapped) {
  tables_rig rig;
  // Changing the encryption bit of one 4 KiB page needs a new table to replace the 2 MiB leaf.
  // With the pool marked as used up, that allocation fails.
  rig.pool.pool.used = rig.pool.pool.size;  // no page for splitting the 2 MiB leaf
  EXPECT_FALSE(boot::ghcb_init());
  EXPECT_EQ(boot::boot_ghcb, 0u);
  // The failed attempt must leave the page mapped as encrypted and not half converted.
  EXPECT_EQ(rig.pte() & c_bit, c_bit);
}

TEST(GhcbLifecycle, ReleaseWithoutAPageInUseDoesNothingNotEvenTheRdrandTest) {
  tables_rig rig;
  fake::processor.cpuid.clear();  // no RDRAND: the test would stop the boot
  uint64_t leaf = rig.pte();
  ASSERT_TRUE(rig.runs([] { boot::ghcb_release(); })) << rig.serial();
  EXPECT_TRUE(fake::processor.cpuid_calls.empty());
  EXPECT_EQ(rig.pte(), leaf);
  EXPECT_EQ(rig.serial(), "");
}

TEST(GhcbLifecycle, ReleaseStopsWithoutRdrandOrWhenThePageCannotBeEncryptedAgain) {
  {
    tables_rig rig;
    ASSERT_TRUE(boot::ghcb_init());
    // Taking RDRAND away after set-up works only because ghcb_init has not yet read the features.
    // Once cached, they would hide the change.
    fake::processor.cpuid.clear();
    EXPECT_FALSE(rig.runs([] { boot::ghcb_release(); }));
    EXPECT_EQ(rig.serial(),
              fatal_text("RDRAND instruction not supported - no trusted source of randomness available\r\n"));
    // The RDRAND test comes before the page table edit, so a stop there leaves the mapping as
    // set-up made it.
    EXPECT_EQ(rig.pte(), ghcb_page_address() | 0x163) << "still shared";
  }
  {
    tables_rig rig;
    // Set by hand instead of through ghcb_init, so that the split is still to be done and the
    // empty pool fails the release.
    boot::boot_ghcb = ghcb_page_address();  // in use, but its 2 MiB leaf was never split
    rig.pool.pool.used = rig.pool.pool.size;
    EXPECT_FALSE(rig.runs([] { boot::ghcb_release(); }));
    EXPECT_EQ(rig.serial(), fatal_text("Can't map GHCB page encrypted"));
    EXPECT_EQ(boot::boot_ghcb, 0u) << "unpublished before the edit";
  }
}

TEST(GhcbLifecycle, EveryAddressOfThePageIsTheGhcbPageWhetherInUseOrNot) {
  tables_rig rig;
  // Checks all 4096 addresses and the one on either side. The answer must depend on where the page
  // lies and not on boot_ghcb, which is zero before set-up and again after release.
  auto whole_page_only = [] {
    uint64_t page = ghcb_page_address();
    for (uint64_t a = page; a < page + 4096; ++a)
      if (!boot::is_ghcb_page(a)) return false;
    return !boot::is_ghcb_page(page - 1) && !boot::is_ghcb_page(page + 4096);
  };
  EXPECT_TRUE(whole_page_only()) << "before set-up";
  ASSERT_TRUE(boot::ghcb_init());
  EXPECT_TRUE(whole_page_only()) << "in use";
  ASSERT_TRUE(rig.runs([] { boot::ghcb_release(); }));
  EXPECT_TRUE(whole_page_only()) << "after release";
}

}  // namespace
