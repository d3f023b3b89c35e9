// The GHCB MSR protocol as the guest speaks it: the encodings of its requests,
// the checks on the answers, and the terminations that follow a refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_sev_machine.h"
#include "sev_test_support.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"

namespace {

using strings = std::vector<std::string>;
constexpr uint32_t ghcb_msr = boot::msr_ghcb;

// Resets the machine and the guest's negotiated version on both sides of a test. Tests with a
// table build one inside the loop, so a case starts with an empty log, no scripted answers and
// version 0, and the clean-up also runs when an ASSERT returns early.
struct msr_rig {
  msr_rig() {
    fake::reset_all_machines();
    boot::ghcb_protocol_version = 0;
  }
  ~msr_rig() {
    boot::ghcb_protocol_version = 0;
    fake::reset_all_machines();
  }
  // Leaves out the MSR reads, so the expected lists hold only what the guest sent and the exits it
  // made.
  strings exits() const { return fake::sev.events({"wrmsr", "vmgexit"}); }
};


TEST(GhcbMsrProtocol, NegotiationTakesTheHighestVersionBothSidesSpeak) {
  // The guest speaks versions 1 and 2. The result is the smaller of 2 and the hypervisor's
  // maximum, refused if it is zero or below the hypervisor's minimum: for 5 and 2 it is 2, which
  // is accepted; for 1 and 2 it is 1, which is below 2.
  struct {
    uint16_t max, min;
    bool ok;
    uint16_t version;
  } cases[] = {
      {1, 1, true, 1},
      {5, 2, true, 2},
      {2, 1, true, 2},
      {0, 0, false, 0},  // no highest version
      {4, 3, false, 0},  // the hypervisor's lowest is above ours
      {1, 2, false, 0},  // an empty range: version 1 lies below the lowest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max << " min " << c.min);
    msr_rig rig;
    fake::sev.hv.max_version = c.max;
    fake::sev.hv.min_version = c.min;
    EXPECT_EQ(boot::ghcb_negotiate_version(), c.ok);
    // A refused negotiation leaves the version at the 0 the rig set.
    EXPECT_EQ(boot::ghcb_protocol_version, c.version);
    uint64_t response = fake::sev_info_response(c.max, c.min, 51);
    EXPECT_EQ(rig.exits(), (strings{fake::ev::wrmsr(ghcb_msr, 0x002), fake::ev::vmgexit_msr(0x002, response)}));
  }
}

TEST(GhcbMsrProtocol, NegotiationRefusesAnAnswerWithAnotherResponseCode) {
  msr_rig rig;
  // Adding one changes only the response code, from 0x001 to 0x002. The version range is still
  // acceptable, so nothing but the code check can refuse it.
  fake::sev.hv.msr_responses.push_back(fake::sev_info_response(2, 1, 51) + 1);
  EXPECT_FALSE(boot::ghcb_negotiate_version());
  EXPECT_EQ(boot::ghcb_protocol_version, 0u);
}

TEST(GhcbMsrProtocol, HypervisorFeaturesNeedVersionTwoAndTheRightResponseCode) {
  msr_rig rig;
  fake::sev.hv.features = 0x21;
  boot::ghcb_protocol_version = 1;
  EXPECT_EQ(boot::ghcb_msr_hv_features(), 0u);
  EXPECT_TRUE(rig.exits().empty()) << "no request below version 2";

  boot::ghcb_protocol_version = 2;
  EXPECT_EQ(boot::ghcb_msr_hv_features(), 0x21u);
  EXPECT_EQ(rig.exits(), (strings{fake::ev::wrmsr(ghcb_msr, 0x080), fake::ev::vmgexit_msr(0x080, 0x21081)}));

  // The same feature bits under code 0x080 instead of 0x081 must be reported as no features at
  // all.
  fake::sev.hv.msr_responses.push_back(0x21080);
  EXPECT_EQ(boot::ghcb_msr_hv_features(), 0u);
}

TEST(GhcbMsrProtocol, RegistrationSendsTheFrameAndReturnsWhenItIsConfirmed) {
  msr_rig rig;
  boot::ghcb_register_gpa(0x12345000);
  EXPECT_EQ(fake::sev.hv.registered_page, 0x12345000u);
  // The offset within the page is not part of the request.
  boot::ghcb_register_gpa(0x7654321abc);
  // The low twelve bits are replaced by the request code: 0x7654321abc is sent as 0x7654321012.
  EXPECT_EQ(fake::sev.events({"wrmsr"}),
            (strings{fake::ev::wrmsr(ghcb_msr, 0x12345012), fake::ev::wrmsr(ghcb_msr, 0x7654321012)}));
}

TEST(GhcbMsrProtocol, RegistrationAnsweredWithAnotherFrameOrCodeEndsTheBoot) {
  // In turn: the right code with the next frame, the right frame with another code, and the right
  // frame with no code.
  const uint64_t answers[] = {0x12346013, 0x12345015, 0x12345000};
  for (uint64_t answer : answers) {
    SCOPED_TRACE(answer);
    msr_rig rig;
    fake::sev.hv.msr_responses.push_back(answer);
    fake::terminated t = test::termination_of([] { boot::ghcb_register_gpa(0x12345000); });
    EXPECT_EQ(t.reason_set, 1u);
    EXPECT_EQ(t.reason_code, 0u);
    EXPECT_FALSE(t.through_page);
  }
}

TEST(GhcbMsrProtocol, TerminationEncodesSetAndCodeAndMasksThemToTheirFields) {
  // The set goes into bits 15:12 and the code into bits 23:16 above request code 0x100, so set 1
  // and code 9 give 0x091100. Set 0x1f is cut to 0xf and code 0x1ff to 0xff, giving 0xfff100.
  struct {
    uint32_t set, code;
    uint64_t request;
  } cases[] = {
      {0, 0, 0x100},
      {1, 9, 0x091100},
      {0x1f, 0x1ff, 0xfff100},  // wider values do not spill into other fields
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    msr_rig rig;
    test::termination_of([&] { boot::request_termination(c.set, c.code); });
    EXPECT_EQ(rig.exits(), (strings{fake::ev::wrmsr(ghcb_msr, c.request), fake::ev::vmgexit_msr(c.request)}));
  }
}

TEST(GhcbMsrCpuid, AsksTheFourRegistersInOrderAndTakesTheirValues) {
  msr_rig rig;
  fake::sev.hv.cpuid[{0x8000001e, 0}] = {0x11, 0x22, 0x33, 0x44};
  // The request has no room for a sub-leaf. The 3 given here is accepted and simply does not show
  // up in the values sent.
  boot::cpuid_leaf_record record{0x8000001e, 3, 0, 0, 0, 0};
  ASSERT_EQ(boot::ghcb_msr_cpuid_leaf(&record), 0);
  EXPECT_EQ(record.eax, 0x11u);
  EXPECT_EQ(record.ebx, 0x22u);
  EXPECT_EQ(record.ecx, 0x33u);
  EXPECT_EQ(record.edx, 0x44u);
  // The leaf is in bits 63:32, the register number in bits 31:30 and the code 0x004 at the bottom,
  // so the low halves step by 0x40000000 from EAX to EDX.
  EXPECT_EQ(fake::sev.events({"wrmsr"}),
            (strings{fake::ev::wrmsr(ghcb_msr, 0x8000001e00000004), fake::ev::wrmsr(ghcb_msr, 0x8000001e40000004),
                     fake::ev::wrmsr(ghcb_msr, 0x8000001e80000004), fake::ev::wrmsr(ghcb_msr, 0x8000001ec0000004)}));
}

TEST(GhcbMsrCpuid, ASubLeafOtherThanZeroOfALeafWithSubLeavesIsRefusedWithoutAnExit) {
  // For a leaf the guest knows to have sub-leaves, an answer would silently be that of sub-leaf 0,
  // so a non-zero sub-leaf is refused. Other leaves are asked with the sub-leaf ignored. An
  // accepted record costs four exits, one for each register.
  struct {
    uint32_t leaf, subleaf;
    bool asked;
  } cases[] = {
      {0x7, 1, false},        {0x7, 0, true},         {0x2, 5, true},   {0x8000001e, 7, true},
      {0xb, 1, false},        {0xd, 2, false},        {0x24, 1, false}, {0x8000001d, 1, false},
      {0x25, 1, true},        {0x3, 1, true},         {0x4, 1, false},  {0x40000000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.leaf << "." << c.subleaf);
    msr_rig rig;
    boot::cpuid_leaf_record record{c.leaf, c.subleaf, 0, 0, 0, 0};
    EXPECT_EQ(boot::ghcb_msr_cpuid_leaf(&record), c.asked ? 0 : boot::cpuid_inconsistent);
    EXPECT_EQ(fake::sev.events({"vmgexit"}).size(), c.asked ? 4u : 0u);
  }
}

TEST(GhcbMsrCpuid, OnlyTheResponseCodeIsChecked) {
  msr_rig rig;
  // Reserved bits 29:12 set: accepted, the value is bits 63:32.
  fake::sev.hv.msr_responses = {0xaaaaaaaa3ffff005, 0xbbbbbbbb00001005, 0xcccccccc00000005, 0xdddddddd20000005};
  boot::cpuid_leaf_record record{1, 0, 0, 0, 0, 0};
  ASSERT_EQ(boot::ghcb_msr_cpuid_leaf(&record), 0);
  EXPECT_EQ(record.eax, 0xaaaaaaaau);
  EXPECT_EQ(record.edx, 0xddddddddu);

  // Another code on the third register: -5, and nothing further is asked.
  fake::sev.clear_log();
  fake::sev.hv.msr_responses = {0x1005, 0x2005, 0x3006};
  EXPECT_EQ(boot::ghcb_msr_cpuid_leaf(&record), boot::cpuid_hv_failed);
  EXPECT_EQ(fake::sev.events({"vmgexit"}).size(), 3u);
}

TEST(GhcbMsrCpuid, TheMsrCallbackEndsTheBootWhenTheHypervisorFails) {
  msr_rig rig;
  fake::sev.hv.cpuid[{1, 0}] = {1, 2, 3, 4};
  boot::cpuid_leaf_record record{1, 0, 0, 0, 0, 0};
  boot::cpuid_callback_msr(nullptr, &record);
  EXPECT_EQ(record.ecx, 3u);

  // 0x004 is the request code, not the response code 0x005, so the very first register fails.
  fake::sev.hv.msr_responses = {0x1004};
  fake::terminated t = test::termination_of([&] { boot::cpuid_callback_msr(nullptr, &record); });
  EXPECT_EQ(t.reason_set, 1u);
  EXPECT_EQ(t.reason_code, 5u);

  // A refused sub-leaf ends it the same way.
  boot::cpuid_leaf_record sub{0xb, 1, 0, 0, 0, 0};
  // Here the error comes from the sub-leaf check, before any exit for a register, yet the reason
  // code is again 5.
  t = test::termination_of([&] { boot::cpuid_callback_msr(nullptr, &sub); });
  EXPECT_EQ(t.reason_code, 5u);
}

}  // namespace
