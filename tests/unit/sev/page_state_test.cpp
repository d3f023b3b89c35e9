// SNP page-state changes on the simulated machine with its reverse map and
// secure VM service module: the order of validation and the hypervisor's
// change in each direction, the answers that end the boot, the calls through
// the SVSM, the range and page wrappers, and the identity tables' encryption
// changes that use them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_rmp.h"
#include "fake_sev_machine.h"
#include "sev_test_support.h"
#include "fake_svsm.h"
#include "page_table_walk.h"
#include "paging/ident_map.h"
#include "paging/identity_tables.h"
#include "sev/ghcb.h"
#include "sev/page_state.h"
#include "sev/paging_hooks.h"
#include "sev/sev.h"
#include "sev_fixtures.h"
#include "sev/sev_guest.h"

namespace {

using strings = std::vector<std::string>;
using test::addr_of;

constexpr uint32_t ghcb_msr = boot::msr_ghcb;
constexpr uint64_t saved_ghcb_value = 0x7a5000;  // a page address left in the MSR by the page protocol
constexpr uint64_t snp_status = 0x7;             // SEV, SEV-ES, SNP
constexpr uint64_t interrupt_flag = 1u << 9;

// Builds the MSR-protocol request the tests expect: the operation goes in at bit 52, the frame
// address stays in place at bits 51:12 and the low twelve bits hold request code 0x014. The
// address is ORed in as it stands, so it must be page-aligned. Making 0x5000 shared (operation 2)
// gives 0x0020'0000'0000'5014.
uint64_t psc_request(uint64_t pa, uint32_t operation) { return uint64_t(operation) << 52 | pa | 0x014; }


// An SNP guest at VMPL 0 whose pages live in fake::rmp; use_svsm() moves it
// to VMPL 2 behind a calling area.
class snp_guest : public fake::sev_machine_test {
 protected:
  // Four pages, so indexes 0 to 3 are valid for page(). The range tests mark all four shared and
  // then convert some of them.
  fake::aligned_pages memory{4};
  // Stands for the area shared with the SVSM. The tests find the call-pending byte at offset 0 and
  // the call's data from offset 8.
  fake::aligned_pages calling_area{1};

  void SetUp() override {
    fake::sev_machine_test::SetUp();
    // After these resets the map takes a page it was told nothing about as private and validated.
    // Tests can therefore rescind page() straight away, and those that need another state call
    // fake::rmp.set() first.
    fake::reset_rmp();
    fake::reset_svsm();
    fake::rmp.install();
    test::reset_sev_guest_state();
    // The status is kept twice: this variable is what the boot code consults, the next line is
    // what the simulated MSR reports. Tests that change one change the other as well.
    boot::guest_encryption_status = snp_status;
    fake::sev.set_sev_status(snp_status);
    fake::sev.msrs[ghcb_msr] = saved_ghcb_value;
  }
  // The boot variables and the fakes are globals that outlive the fixture object, so what a test
  // wrote must be taken back here or the next test would start from it.
  void TearDown() override {
    test::reset_sev_guest_state();
    fake::reset_rmp();
    fake::reset_svsm();
    fake::sev_machine_test::TearDown();
  }
  // Sets both sides of the story: the level and calling area the boot code believes in, and the
  // level the simulated machine enforces. Setting one without the other makes PVALIDATE fail,
  // which one test below does on purpose. Loops that reset the fakes call this again afterwards.
  void use_svsm(uint8_t vmpl = 2) {
    boot::snp_vmpl = vmpl;
    boot::svsm_caa_address = calling_area.address();
    fake::rmp.guest_vmpl = vmpl;
    fake::svsm.install(calling_area.address());
  }
  uint64_t page(unsigned index = 0) const { return memory.address() + index * 4096; }
  // Passes the one calling-area address in both address members, since the tests use the same
  // number as virtual and physical address. The variable is read when this runs, so use_svsm() has
  // to come first.
  boot::page_state_request request(uint32_t operation) const {
    return {operation, boot::svsm_caa_address, boot::svsm_caa_address};
  }
  // Keeps just the events whose order matters for a page-state change, so a test can compare the
  // whole sequence and notice an extra or missing step as well as a misplaced one.
  strings protocol_events() const { return fake::sev.events({"pvalidate", "rdmsr", "wrmsr", "vmgexit"}); }
};

// --- Order and the GHCB MSR ------------------------------------------------------

TEST_F(snp_guest, MakingSharedRescindsFirstAndMakingPrivateValidatesLast) {
  uint64_t pa = page();
  boot::set_page_state_4k(pa, pa, request(boot::page_state_shared));
  // The rescind must come first because a page may not reach the hypervisor's shared state while
  // still validated. The MSR is both the request and the response register, so its old value is
  // read before the request is written and put back after the response has been read.
  EXPECT_EQ(protocol_events(),
            (strings{fake::ev::pvalidate(pa, false, false, {0, false}),
                     fake::ev::rdmsr(ghcb_msr, saved_ghcb_value),
                     fake::ev::wrmsr(ghcb_msr, psc_request(pa, 2)),
                     fake::ev::vmgexit_msr(psc_request(pa, 2), 0x015),
                     fake::ev::rdmsr(ghcb_msr, 0x015),
                     fake::ev::wrmsr(ghcb_msr, saved_ghcb_value)}));
  EXPECT_FALSE(fake::rmp.is_private(pa));
  EXPECT_FALSE(fake::rmp.is_validated(pa));

  // Without clearing, the second comparison would also see the six events of the first change.
  fake::sev.clear_log();
  boot::set_page_state_4k(pa, pa, request(boot::page_state_private));
  // The mirror image: the hypervisor has to assign the page to the guest before PVALIDATE can
  // validate it, so validation moves to the end, after the MSR has its old value back.
  EXPECT_EQ(protocol_events(),
            (strings{fake::ev::rdmsr(ghcb_msr, saved_ghcb_value),
                     fake::ev::wrmsr(ghcb_msr, psc_request(pa, 1)),
                     fake::ev::vmgexit_msr(psc_request(pa, 1), 0x015),
                     fake::ev::rdmsr(ghcb_msr, 0x015),
                     fake::ev::wrmsr(ghcb_msr, saved_ghcb_value),
                     fake::ev::pvalidate(pa, false, true, {0, false})}));
  EXPECT_TRUE(fake::rmp.is_private(pa));
  EXPECT_TRUE(fake::rmp.is_validated(pa));
  EXPECT_EQ(fake::sev.ghcb_msr(), saved_ghcb_value);
}

TEST_F(snp_guest, TheRequestCarriesOnlyTheFrameOfTheAddress) {
  // A high physical address with offset bits: bits 51:12 go out, nothing else.
  uint64_t va = page() + 0x123;
  // Bits 51:12 are all ones, so the frame reaches right up to the operation field at bit 52. An
  // offset that leaked into the request would turn the code 0x014 into 0x137.
  uint64_t pa = 0x000f'ffff'ffff'f123;
  // The virtual and physical addresses differ here, and the map is asked by virtual address. The
  // answer is scripted so that the rescind succeeds, and the next line marks the physical page as
  // not validated, as a real rescind would have left it.
  fake::sev.pvalidate_results = {{0, false}};
  fake::rmp.set(pa, {true, false});
  boot::set_page_state_4k(va, pa, request(boot::page_state_shared));
  ASSERT_EQ(fake::sev.hv.page_state_changes.size(), 1u);
  EXPECT_EQ(fake::sev.hv.page_state_changes[0].frame, pa >> 12);
  EXPECT_EQ(fake::sev.hv.page_state_changes[0].operation, 2u);
  // The first write is the request and a later one restores the MSR. The expected value is
  // operation 2, then forty one-bits of frame, then 0x014 in place of the offset 0x123.
  EXPECT_EQ(fake::sev.events({"wrmsr"})[0], fake::ev::wrmsr(ghcb_msr, 0x002f'ffff'ffff'f014));
}

// --- Answers that end the boot ---------------------------------------------------

TEST_F(snp_guest, PageStateResponseRules) {
  struct response_case {
    uint64_t response;
    bool accepted;
  };
  // A response is accepted when its low twelve bits are 0x015 and its upper 32 bits are zero. The
  // two error rows set bit 32 and bit 63, the two ends of the error field, so a check that covers
  // just part of it fails here.
  const response_case cases[] = {
      {0x015, true},
      {0xffff'f015, true},          // stray bits 31:12 carry nothing
      {1ull << 32 | 0x015, false},  // error code
      {0x8000'0000'0000'0015, false},
      {0x017, false},
      {0x000, false},
  };
  for (const response_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.response);
    // The rescind runs before the response is judged, so every round, accepted or not, leaves the
    // page no longer validated. Without the reset the next rescind would change nothing and end
    // with the wrong reason code.
    fake::reset_rmp();
    fake::sev.msrs[ghcb_msr] = saved_ghcb_value;
    fake::sev.hv.msr_responses = {c.response};
    auto change = [&] { boot::set_page_state_4k(page(), page(), request(boot::page_state_shared)); };
    if (c.accepted) {
      change();
      EXPECT_EQ(fake::sev.ghcb_msr(), saved_ghcb_value);
    } else {
      // Set 1, code 1 stands for a refused page-state change. A failed PVALIDATE, in the next
      // test, has code 2 in the same set, so the two checks also tell which step gave up.
      fake::terminated t = test::termination_of(change);
      EXPECT_EQ(t.reason_set, 1u);
      EXPECT_EQ(t.reason_code, 1u);
    }
  }
}

TEST_F(snp_guest, FailedOrIdlePvalidateTerminatesInBothDirections) {
  struct pvalidate_case {
    uint32_t operation;
    arch::pvalidate_result result;
  };
  // Success with the carry set counts as a failure too: the instruction worked but the page
  // already had the requested state, so the guest's view of the page and the reverse map disagree.
  const pvalidate_case cases[] = {
      {boot::page_state_shared, {arch::rmp_fail_input, false}},
      {boot::page_state_shared, {arch::rmp_success, true}},
      {boot::page_state_private, {arch::rmp_fail_size_mismatch, false}},
      {boot::page_state_private, {arch::rmp_success, true}},
  };
  for (const pvalidate_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "operation " << c.operation << " status " << c.result.status
                                    << " carry " << c.result.unchanged);
    fake::reset_rmp();
    // The number of recorded changes is checked at the end of the round, so those of earlier
    // rounds must go.
    fake::sev.hv.page_state_changes.clear();
    fake::sev.pvalidate_results = {c.result};
    fake::terminated t =
        test::termination_of([&] { boot::set_page_state_4k(page(), page(), request(c.operation)); });
    // When making private, PVALIDATE comes last, so the hypervisor has already made one change by
    // the time the boot ends.
    EXPECT_EQ(t.reason_set, 1u);
    EXPECT_EQ(t.reason_code, 2u);
    // Given up first when making shared: the hypervisor is never asked.
    EXPECT_EQ(fake::sev.hv.page_state_changes.size(), c.operation == boot::page_state_shared ? 0u : 1u);
  }
}

TEST_F(snp_guest, RescindingAPageThatWasNotValidatedTerminates) {
  // Private but not validated. No result is scripted, so the map itself answers, and a rescind
  // that changes nothing ends the boot just like the scripted carry above.
  fake::rmp.set(page(), {true, false});
  fake::terminated t =
      test::termination_of([&] { boot::set_page_state_4k(page(), page(), request(boot::page_state_shared)); });
  EXPECT_EQ(t.reason_code, 2u);
  EXPECT_TRUE(fake::sev.hv.page_state_changes.empty());
}

TEST_F(snp_guest, TheMachineFlagsValidationAboveVmplZeroAndValidatedPagesMadeShared) {
  // A guest at VMPL 2 that believes it runs at VMPL 0.
  fake::rmp.guest_vmpl = 2;
  fake::terminated t =
      test::termination_of([&] { boot::set_page_state_4k(page(), page(), request(boot::page_state_shared)); });
  EXPECT_EQ(t.reason_code, 2u);
  // The machine notes misuse here in addition to the failed PVALIDATE, which shows that the
  // failure came from the privilege level and not from the page's state.
  ASSERT_EQ(fake::sev.errors.size(), 1u);
  EXPECT_NE(fake::sev.errors[0].find("VMPL 2"), std::string::npos) << fake::sev.errors[0];
  // Emptied so that the second half can again expect exactly one entry.
  fake::sev.errors.clear();

  // A rescind the model never saw: the hypervisor is asked to share a validated page.
  fake::rmp.guest_vmpl = 0;
  // The scripted success replaces the map's own answer, so page 1 stays validated in the map while
  // the boot code goes on to the hypervisor.
  fake::sev.pvalidate_results = {{0, false}};
  boot::set_page_state_4k(page(1), page(1), request(boot::page_state_shared));
  ASSERT_EQ(fake::sev.errors.size(), 1u);
  EXPECT_NE(fake::sev.errors[0].find("still validated"), std::string::npos) << fake::sev.errors[0];
  fake::sev.errors.clear();
}

// --- The touch rule ----------------------------------------------------------------

// Records every read of one page: the page is inaccessible; a fault opens it
// for one instruction (single step) and closes it again.
class read_recorder {
 public:
  read_recorder() {
    page_ = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (page_ == MAP_FAILED) throw std::runtime_error("read_recorder: no page");
    // The handlers find the recorder through this pointer, so it is set before they are installed.
    active = this;
    struct sigaction action {};
    // With SA_SIGINFO the handlers get the faulting address and the saved registers, and both are
    // needed here.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = on_fault;
    sigaction(SIGSEGV, &action, &old_segv_);
    action.sa_sigaction = on_step;
    sigaction(SIGTRAP, &action, &old_trap_);
  }
  // Undoes the constructor with the handlers first: once they are gone, no signal can reach
  // on_fault or on_step while the pointer is null or the page is unmapped.
  ~read_recorder() {
    sigaction(SIGSEGV, &old_segv_, nullptr);
    sigaction(SIGTRAP, &old_trap_, nullptr);
    active = nullptr;
    munmap(page_, 4096);
  }
  uint64_t address() const { return addr_of(page_); }
  const std::vector<uint64_t>& reads() const { return reads_; }

 private:
  // The trap flag, bit 8 of EFLAGS. While it is set the processor raises a debug exception after
  // an instruction, which arrives as SIGTRAP.
  static constexpr greg_t trap_flag = 0x100;
  // Signal handlers take no argument of the caller's choosing, so the current recorder is kept
  // here. One recorder may exist at a time; the test builds a new one in each loop round after the
  // last has been destroyed.
  static inline read_recorder* active = nullptr;

  static void on_fault(int, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    uint64_t where = addr_of(info->si_addr);
    // One unsigned comparison covers both ends: for a page at 0x7000, address 0x6fff gives
    // 0xffff'ffff'ffff'ffff and 0x8000 gives 0x1000, and both are rejected.
    if (active == nullptr || where - active->address() >= 4096) {
      signal(SIGSEGV, SIG_DFL);  // not ours: fault again and crash
      return;
    }
    // Beyond 64 entries a read still goes ahead but is no longer recorded.
    if (active->reads_.size() < 64) active->reads_.push_back(where);
    mprotect(active->page_, 4096, PROT_READ);
    // This changes the saved registers, so it takes effect when the handler returns: the faulting
    // instruction runs again, now with the page readable, and the trap right after it leads to
    // on_step.
    uc->uc_mcontext.gregs[REG_EFL] |= trap_flag;
  }
  static void on_step(int, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    // Left set, the flag would make each following instruction trap as well.
    uc->uc_mcontext.gregs[REG_EFL] &= ~trap_flag;
    // Closing the page again is what makes the next read fault and be recorded.
    if (active != nullptr) mprotect(active->page_, 4096, PROT_NONE);
  }

  uint8_t* page_;
  std::vector<uint64_t> reads_;
  struct sigaction old_segv_ {}, old_trap_ {};
};

TEST_F(snp_guest, BothEndsOfAValidatedPageAreReadOnlyWhenThePlatformAsks) {
  for (uint8_t touch : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "validate_needs_touch " << int(touch));
    // Set before the change, since set_page_state_4k consults it when it validates.
    boot::validate_needs_touch = touch;
    read_recorder recorder;
    uint64_t pa = recorder.address();
    boot::set_page_state_4k(pa, pa, request(boot::page_state_shared));
    EXPECT_TRUE(recorder.reads().empty()) << "nothing read when making shared";
    boot::set_page_state_4k(pa, pa, request(boot::page_state_private));
    std::vector<uint64_t> expected;
    // The first and the last byte of the page, in that order. The simulated PVALIDATE does not
    // touch the page itself, so whatever is recorded was read by the boot code.
    if (touch) expected = {pa, pa + 0xfff};
    EXPECT_EQ(recorder.reads(), expected);
    EXPECT_TRUE(fake::rmp.is_validated(pa));
  }
}

// --- Through the SVSM ------------------------------------------------------------

TEST_F(snp_guest, AtAHigherVmplTheSvsmValidatesAroundTheHypervisorChange) {
  use_svsm();
  uint64_t pa = page(1);
  boot::set_page_state_4k(pa, pa, request(boot::page_state_shared));
  boot::set_page_state_4k(pa, pa, request(boot::page_state_private));

  // The module runs the call at VMPL 0; the guest never executes PVALIDATE.
  EXPECT_TRUE(fake::sev.events({"pvalidate"}).empty());
  // The SVSM call sits where PVALIDATE would be: before the hypervisor's change when making
  // shared, after it when making private. Each call shows up as the call itself and the 0x016
  // exit, answered by 0x017, that runs the module.
  strings steps = fake::sev.events({"svsm_call", "vmgexit"});
  // RCX carries the address of the call's data, which follows the first eight bytes of the calling
  // area.
  uint64_t rcx = calling_area.address() + 8;
  char call[64];
  snprintf(call, sizeof call, "svsm_call 1 %llx 0 0 0", static_cast<unsigned long long>(rcx));
  EXPECT_EQ(steps, (strings{call, fake::ev::vmgexit_msr(0x016, 0x017),
                            fake::ev::vmgexit_msr(psc_request(pa, 2), 0x015),
                            fake::ev::vmgexit_msr(psc_request(pa, 1), 0x015), call,
                            fake::ev::vmgexit_msr(0x016, 0x017)}));
  ASSERT_EQ(fake::svsm.calls.size(), 2u);
  // The fake records the area as the module finds it, so these checks see the pending byte set
  // although it is back to 0 after the call. One entry with next index 0 means the module starts
  // with the page just written.
  for (const fake::svsm_call& c : fake::svsm.calls) {
    EXPECT_EQ(c.call_pending, 1);
    EXPECT_EQ(c.target_vmpl, 0u);
    EXPECT_EQ(c.entry_count, 1);
    EXPECT_EQ(c.next_entry, 0);
  }
  EXPECT_EQ(fake::svsm.calls[0].entries, (std::vector<uint64_t>{pa}));
  // An entry is the page address with flags in its low bits: bit 2 asks for validation, and with
  // it clear, as in the first call, the entry asks for a rescind.
  EXPECT_EQ(fake::svsm.calls[1].entries, (std::vector<uint64_t>{pa | 4}));
  EXPECT_TRUE(fake::rmp.is_private(pa));
  EXPECT_TRUE(fake::rmp.is_validated(pa));
  EXPECT_EQ(calling_area.data()[0], 0) << "call_pending taken back";
  EXPECT_EQ(fake::sev.ghcb_msr(), saved_ghcb_value);
}

TEST_F(snp_guest, SvsmAnswersThatAskForAnotherCallAreRepeated) {
  struct script_case {
    std::vector<uint64_t> results;
    size_t calls;
    bool succeeds;
  };
  // Results 0x80000000 and 0x80000007 ask for the same call again; other nonzero results end the
  // boot. In the second row three scripted answers all ask for a repeat and the module then
  // succeeds by itself, which makes four calls. The last row shows that a failure after a repeat
  // is still final.
  const script_case cases[] = {
      {{0x80000007, 0x80000007, 0}, 3, true},
      {{0x80000000, 0x80000007, 0x80000000}, 4, true},  // then the module is done
      {{0x80000001}, 1, false},
      {{0x80000007, 0x80001010}, 2, false},
  };
  for (const script_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "script of " << c.results.size());
    fake::reset_rmp();
    fake::reset_svsm();
    use_svsm();
    // The state a page has between the hypervisor's change to private and its validation, which is
    // where svsm_validate_4k comes in.
    fake::rmp.set(page(), {true, false});
    fake::svsm.results.assign(c.results.begin(), c.results.end());
    auto validate = [&] {
      boot::svsm_validate_4k(page(), true, calling_area.address(), calling_area.address());
    };
    if (c.succeeds) {
      validate();
      EXPECT_TRUE(fake::rmp.is_validated(page()));
    } else {
      fake::terminated t = test::termination_of(validate);
      EXPECT_EQ(t.reason_set, 1u);
      EXPECT_EQ(t.reason_code, 2u);
    }
    EXPECT_EQ(fake::svsm.calls.size(), c.calls);
    // The module clears the pending byte when it takes a call, so each repeat must set it again.
    for (const fake::svsm_call& call : fake::svsm.calls) EXPECT_EQ(call.call_pending, 1);
  }
}

TEST_F(snp_guest, InterruptsComeBackOnlyWhenTheyWereOn) {
  use_svsm();
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    fake::sev.clear_log();
    fake::sev.interrupts_enabled = enabled;
    // The first round validated the page. Without going back, the second would validate a page
    // that already is.
    fake::rmp.set(page(), {true, false});
    boot::svsm_validate_4k(page(), true, calling_area.address(), calling_area.address());
    strings steps = fake::sev.events({"save_flags", "svsm_call", "restore_flags"});
    ASSERT_GE(steps.size(), 2u);
    // A position of 0 from rfind means that the event starts with this name; its arguments are
    // left open here.
    EXPECT_EQ(steps[0].rfind("save_flags", 0), 0u) << "interrupts off before the call";
    EXPECT_EQ(steps[1].rfind("svsm_call", 0), 0u);
    if (enabled)
      EXPECT_EQ(steps, (strings{fake::ev::save_flags(0x2 | interrupt_flag), steps[1],
                                fake::ev::restore_flags(0x2 | interrupt_flag)}));
    else
      EXPECT_EQ(steps.size(), 2u) << "no flags restored";
    EXPECT_EQ(fake::sev.interrupts_enabled, enabled);
  }
}

TEST_F(snp_guest, ACallTheModuleDidNotTakeFails) {
  use_svsm();
  fake::svsm.consume = false;
  boot::svsm_call_record record{};
  record.calling_area = calling_area.data();
  record.rax_in = 1;
  record.rcx_in = calling_area.address() + 8;
  // The fake leaves the pending byte set, and that alone makes the call fail with -22 (EINVAL),
  // whatever the response and the registers say.
  EXPECT_EQ(boot::svsm_call_via_msr(&record), -22);
  EXPECT_EQ(calling_area.data()[0], 0) << "left clear for the next call";
  EXPECT_EQ(fake::sev.ghcb_msr(), saved_ghcb_value);
  // Whatever RAX still holds: a RAX of 0 left from the request is no success.
  record.rax_in = 0;
  EXPECT_EQ(boot::svsm_call_via_msr(&record), -22);
  EXPECT_EQ(record.rax_out, 0u);

  // A call that was not taken is final: svsm_validate_4k ends the boot and does not try again,
  // unlike for the results that ask for a repeat.
  fake::terminated t = test::termination_of(
      [&] { boot::svsm_validate_4k(page(), true, calling_area.address(), calling_area.address()); });
  EXPECT_EQ(t.reason_code, 2u);
  EXPECT_EQ(fake::sev.interrupts_enabled, false) << "terminated with interrupts off";
}

TEST_F(snp_guest, CallResultsFromTheResponseAndRax) {
  struct call_case {
    uint64_t rax;            // the module's answer; 0 does the validation
    uint64_t response_bits;  // ORed into the module's 0x017 response
    uint64_t response_code;
    int expected;
  };
  // The response is judged before RAX. A wrong code or a nonzero upper half gives -22 even when
  // RAX is 0; with a good response RAX decides between 0, -11 (EAGAIN, call again) and -22
  // (EINVAL).
  const call_case cases[] = {
      {0, 0, 0x017, 0},
      {0x80000000, 0, 0x017, -11},
      {0x80000007, 0, 0x017, -11},
      {0x80000001, 0, 0x017, -22},
      {0, 1ull << 32, 0x017, -22},  // error code from the hypervisor
      {0, 0xfffff000, 0x017, 0},    // bits 31:12 carry nothing
      {0, 0, 0x015, -22},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.rax << " " << c.response_bits << " " << c.response_code);
    fake::reset_rmp();
    fake::reset_svsm();
    use_svsm();
    fake::rmp.set(page(), {true, false});
    // The module's handler is copied out before it is replaced, because the wrapper still has to
    // run the call. The wrapper then puts the row's code in the low twelve bits and ORs in the
    // extra bits.
    auto module = fake::sev.hv.msr_handlers[0x016];
    fake::sev.hv.msr_handlers[0x016] = [&](uint64_t request) {
      return (module(request) & ~0xfffull) | c.response_bits | c.response_code;
    };
    fake::svsm.results = {c.rax};
    // The fake takes RAX from the results and the other four registers from here. The values all
    // differ, as do the inputs below, so two swapped registers would show.
    fake::svsm.returned = {0, 0x11, 0x22, 0x33, 0x44};
    // One validation entry, as the page call writes it.
    uint8_t* area = calling_area.data();
    // The entry count and the next index share these four bytes, so a 32-bit 1 means one entry,
    // starting at index 0. The entry itself goes to offset 0x10.
    uint32_t count = 1;
    uint64_t entry = page() | 4;
    memcpy(area + 8, &count, sizeof count);
    memcpy(area + 0x10, &entry, sizeof entry);
    boot::svsm_call_record record{};
    record.calling_area = area;
    record.rax_in = 1;
    record.rcx_in = calling_area.address() + 8;
    record.rdx_in = 0xb;
    record.r8_in = 0xc;
    record.r9_in = 0xd;

    EXPECT_EQ(boot::svsm_call_via_msr(&record), c.expected);
    // This function looks at RAX alone, so it gives 0 in the rows where the call failed because of
    // the response. Callers need the result of the call itself as well.
    EXPECT_EQ(boot::svsm_status_to_errno(&record), c.rax == 0 ? 0 : c.rax == 0x80000001 ? -22 : -11);
    ASSERT_EQ(fake::svsm.calls.size(), 1u);
    EXPECT_EQ(fake::svsm.calls[0].in.rdx, 0xbu);
    EXPECT_EQ(fake::svsm.calls[0].in.r8, 0xcu);
    EXPECT_EQ(fake::svsm.calls[0].in.r9, 0xdu);
    EXPECT_EQ(record.rax_out, c.rax);
    EXPECT_EQ(record.rcx_out, 0x11u);
    EXPECT_EQ(record.rdx_out, 0x22u);
    EXPECT_EQ(record.r8_out, 0x33u);
    EXPECT_EQ(record.r9_out, 0x44u);
    EXPECT_EQ(fake::sev.ghcb_msr(), saved_ghcb_value);
    EXPECT_EQ(area[0], 0);
  }
}

TEST_F(snp_guest, TheBareCallSwapsThePendingByte) {
  use_svsm();
  for (bool consumed : {true, false}) {
    SCOPED_TRACE(consumed ? "consumed" : "not consumed");
    // The caller has prepared the run-at-VMPL request.
    fake::sev.msrs[ghcb_msr] = 0x016;
    fake::svsm.consume = consumed;
    fake::svsm.results = {0x80000001};
    boot::svsm_call_record record{};
    record.calling_area = calling_area.data();
    record.rax_in = 4;
    // A marker value. The call sets the byte in the area, and after the exit swaps it with this
    // one: the variable then tells whether the module took the call and the area holds the marker.
    uint8_t pending = 0x5a;
    boot::svsm_call_via_ghcb(&record, &pending);
    EXPECT_EQ(pending, consumed ? 0 : 1);
    EXPECT_EQ(calling_area.data()[0], 0x5a) << "the caller's byte";
    // When the module did not run, RAX comes back as it went in, here 4, which also maps to -22
    // below.
    EXPECT_EQ(record.rax_out, consumed ? 0x80000001u : 4u);
    EXPECT_EQ(boot::svsm_status_to_errno(&record), -22);
    // The marker would otherwise still be in the area when the next round starts.
    calling_area.data()[0] = 0;
  }
}

// --- The wrappers ----------------------------------------------------------------

TEST_F(snp_guest, RangesArePrivatePageByPageFromThePageOfTheStart) {
  struct range_case {
    uint64_t start_offset, end_offset;
    std::vector<unsigned> pages;
  };
  // The end is exclusive, and a page touched by a single byte counts in full: 0x1000 to 0x2001
  // covers pages 1 and 2. The start 0x800 is rounded down, so the steps are 0 and 0x1000, both
  // below 0x1100.
  const range_case cases[] = {
      {0, 0, {}},
      {0, 1, {0}},
      {0, 0x2000, {0, 1}},
      {0x1000, 0x2001, {1, 2}},
      {0x800, 0x1100, {0, 1}},  // unaligned start: the page holding it first
  };
  for (const range_case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start_offset << "-" << c.end_offset);
    fake::reset_rmp();
    for (unsigned i = 0; i < 4; ++i) fake::rmp.set(page(i), {false, false});  // all shared
    fake::sev.hv.page_state_changes.clear();
    fake::sev.clear_log();
    boot::snp_range_make_private(page() + c.start_offset, page() + c.end_offset);
    std::vector<fake::page_state_request> expected_changes;
    strings expected_validations;
    for (unsigned i : c.pages) {
      expected_changes.push_back({page(i) >> 12, 1});
      expected_validations.push_back(fake::ev::pvalidate(page(i), false, true, {0, false}));
    }
    // Stops the test on a mismatch, since the loop below indexes both lists with the expected
    // size.
    ASSERT_EQ(fake::sev.hv.page_state_changes.size(), expected_changes.size());
    for (size_t i = 0; i < expected_changes.size(); ++i) {
      EXPECT_EQ(fake::sev.hv.page_state_changes[i].frame, expected_changes[i].frame);
      EXPECT_EQ(fake::sev.hv.page_state_changes[i].operation, 1u);
    }
    EXPECT_EQ(fake::sev.events({"pvalidate"}), expected_validations);
  }
}

TEST_F(snp_guest, ARangeEndingAtTheTopOfTheAddressSpaceStopsAfterItsLastPage) {
  constexpr uint64_t last_page = ~uint64_t(0xfff);
  // Private but not validated: the page-state request carries only the frame
  // bits a physical address can have.
  fake::rmp.set(last_page, {true, false});
  fake::sev.hv.page_state_changes.clear();
  // One page past 0xffff'ffff'ffff'f000 the address wraps to 0, which is again below the end. A
  // loop that only compared the two would go on from the bottom of memory, so the count of one
  // change matters.
  boot::snp_range_make_private(last_page, UINT64_MAX);
  EXPECT_EQ(fake::sev.hv.page_state_changes.size(), 1u);
  EXPECT_EQ(fake::sev.events({"pvalidate"}).size(), 1u);
}

TEST_F(snp_guest, PageWrappersUseTheCallingAreaAndDoNothingWithoutSnp) {
  use_svsm();
  boot::snp_page_make_shared(page());
  boot::snp_page_make_private(page());
  ASSERT_EQ(fake::svsm.calls.size(), 2u);
  // The wrappers take nothing but the page address, so the area must have come from
  // boot::svsm_caa_address.
  EXPECT_EQ(fake::svsm.calls[0].in.rcx, calling_area.address() + 8);
  EXPECT_EQ(fake::svsm.calls[0].entries, (std::vector<uint64_t>{page()}));
  EXPECT_EQ(fake::svsm.calls[1].entries, (std::vector<uint64_t>{page() | 4}));
  EXPECT_TRUE(fake::rmp.is_validated(page()));

  // SEV-ES without SNP: no page has a state to change.
  boot::guest_encryption_status = 0x3;
  fake::sev.set_sev_status(0x3);
  fake::sev.clear_log();
  boot::snp_page_make_shared(page());
  boot::snp_page_make_private(page());
  // The whole log is empty, not just its page-state events. The calling area is still set from
  // above, so it is the missing SNP bit that stops the wrappers.
  EXPECT_TRUE(fake::sev.log.empty());
}

// --- The identity tables' encryption changes ---------------------------------------

constexpr uint64_t c_bit = 1ull << 51;

// A page of the loader's identity tables, mapped encrypted in a 2 MiB leaf.
class snp_tables : public snp_guest {
 protected:
  test::paging_depth_scope depth{false};
  test::host_pool pool{8};
  // Saved when the fixture is built, before SetUp() can change it, and put back in TearDown().
  uint64_t saved_physical_mask = boot::physical_mask;

  void SetUp() override {
    snp_guest::SetUp();
    fake::reset_paging();
    test::map_encrypted_page(pool, c_bit, page());
  }
  void TearDown() override {
    boot::sme_me_mask = 0;
    boot::physical_mask = saved_physical_mask;
    fake::reset_paging();
    snp_guest::TearDown();
  }
  // The last entry of the walk is the one that maps the page: the 2 MiB leaf before a split and
  // the 4 KiB entry after it. The caller need not know which.
  uint64_t pte() const { return test::walk(boot::top_level_table_pointer(), page()).back(); }
};

TEST_F(snp_tables, SharedBeforeTheEncryptionBitGoesAndPrivateAfterItIsBack) {
  // The entry as the hypervisor's page-state change and each PVALIDATE find it.
  std::vector<std::pair<std::string, uint64_t>> seen;
  // The original handlers still do the work; the wrappers just note the entry first. What is
  // recorded is therefore the mapping before the page changes state.
  auto hypervisor = fake::sev.hv.msr_handlers[0x014];
  fake::sev.hv.msr_handlers[0x014] = [&](uint64_t request) {
    seen.push_back({(request >> 52) == 2 ? "shared" : "private", pte()});
    return hypervisor(request);
  };
  fake::sev.pvalidate_handler = [&](uint64_t va, bool large, bool validate) {
    seen.push_back({validate ? "validate" : "rescind", pte()});
    return fake::rmp.pvalidate(va, large, validate, 0);
  };

  ASSERT_EQ(boot::page_clear_encryption(page()), 0);
  EXPECT_EQ(pte() & c_bit, 0u);
  EXPECT_FALSE(fake::rmp.is_private(page()));
  ASSERT_EQ(boot::page_set_encryption(page()), 0);
  EXPECT_EQ(pte() & c_bit, c_bit);
  EXPECT_TRUE(fake::rmp.is_private(page()));
  EXPECT_TRUE(fake::rmp.is_validated(page()));

  // Two steps for each direction, in the order they ran. A missing or extra one would shift the
  // checks that follow.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, "rescind");
  EXPECT_EQ(seen[1].first, "shared");
  EXPECT_EQ(seen[2].first, "private");
  EXPECT_EQ(seen[3].first, "validate");
  // The encryption bit is set at all four moments. Clearing it comes after the page was given up,
  // and setting it comes before the page is taken back, so the guest never has an encrypted
  // mapping removed too early or restored too late.
  EXPECT_EQ(seen[0].second & c_bit, c_bit) << "given up while still mapped encrypted";
  EXPECT_EQ(seen[1].second & c_bit, c_bit);
  EXPECT_EQ(seen[2].second & c_bit, c_bit) << "taken back only once mapped encrypted";
  EXPECT_EQ(seen[3].second & c_bit, c_bit);
  // The entry already points at this very page and not at the start of a 2 MiB region, so the
  // large leaf was split before the rescind.
  EXPECT_EQ(seen[0].second & ~(c_bit | 0xfff), page());
}

}  // namespace
