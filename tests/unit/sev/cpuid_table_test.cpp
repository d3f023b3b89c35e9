// CPUID answers from the loader's copy of the SNP CPUID page: which entry
// answers, what a miss gives, and the values patched in from the running
// processor, the guest's control registers and the hypervisor.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <vector>

#include "fake_sev_machine.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"

namespace {

// The hypervisor's side of the post-processing: answers per (leaf, subleaf)
// and the requests it saw, with the registers they arrived with.
struct hypervisor_answers {
  std::map<std::pair<uint32_t, uint32_t>, boot::cpuid_leaf_record> answers;
  std::vector<boot::cpuid_leaf_record> requests;
};

void answer_from(void* context, boot::cpuid_leaf_record* record) {
  auto* hv = static_cast<hypervisor_answers*>(context);
  hv->requests.push_back(*record);
  auto it = hv->answers.find({record->leaf, record->subleaf});
  boot::cpuid_leaf_record answer = it != hv->answers.end() ? it->second : boot::cpuid_leaf_record{};
  record->eax = answer.eax;
  record->ebx = answer.ebx;
  record->ecx = answer.ecx;
  record->edx = answer.edx;
}

struct table_rig {
  hypervisor_answers hv;

  table_rig() {
    fake::reset_all_machines();
    clear();
  }
  ~table_rig() {
    clear();
    fake::reset_all_machines();
  }
  static void clear() {
    memset(&boot::cpuid_table_copy, 0, sizeof boot::cpuid_table_copy);
    boot::cpuid_std_max = boot::cpuid_hyp_max = boot::cpuid_ext_max = 0;
  }
  void add(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx,
           uint64_t xcr0_in = 0, uint64_t xss_in = 0) {
    boot::cpuid_table_entry& e = boot::cpuid_table_copy.entries[boot::cpuid_table_copy.count++];
    e = {leaf, subleaf, xcr0_in, xss_in, eax, ebx, ecx, edx, {}};
  }
  struct answer {
    int result;
    boot::cpuid_leaf_record record;
  };
  answer ask(uint32_t leaf, uint32_t subleaf) {
    answer a{0, {leaf, subleaf, 0xee, 0xee, 0xee, 0xee}};
    a.result = boot::cpuid_from_table(answer_from, &hv, &a.record);
    return a;
  }
};

void expect_registers(const boot::cpuid_leaf_record& r, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  EXPECT_EQ(r.eax, eax);
  EXPECT_EQ(r.ebx, ebx);
  EXPECT_EQ(r.ecx, ecx);
  EXPECT_EQ(r.edx, edx);
}

TEST(CpuidTable, AnEmptyTableAnswersNothing) {
  table_rig rig;
  boot::cpuid_std_max = 0x20;  // ranges alone do not make a table
  for (uint32_t leaf : {0u, 1u, 0xdu, 0x40000000u, 0x80000000u, 0x8000001eu}) {
    SCOPED_TRACE(leaf);
    EXPECT_EQ(rig.ask(leaf, 0).result, boot::cpuid_no_table);
  }
  EXPECT_TRUE(rig.hv.requests.empty());
  EXPECT_EQ(boot::cpuid_table_address(), &boot::cpuid_table_copy);
}

TEST(CpuidTable, SubLeavesMatterOnlyForLeavesThatHaveThem) {
  table_rig rig;
  boot::cpuid_std_max = 0x10;
  boot::cpuid_ext_max = 0x80000020;
  rig.add(2, 0, 0x21, 0x22, 0x23, 0x24);
  rig.add(2, 5, 0x51, 0x52, 0x53, 0x54);  // never reached: leaf 2 ignores the sub-leaf
  rig.add(4, 0, 0x41, 0x42, 0x43, 0x44);
  rig.add(0x8000001d, 0, 0xd0, 0, 0, 0);
  rig.add(0x8000001d, 1, 0xd1, 0, 0, 0);

  struct {
    uint32_t leaf, subleaf, eax;
  } cases[] = {
      {2, 0, 0x21}, {2, 5, 0x21}, {2, 9, 0x21},
      {4, 0, 0x41}, {4, 2, 0},  // a miss inside the standard range: zeros
      {0x8000001d, 1, 0xd1}, {0x8000001d, 0, 0xd0}, {0x8000001d, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.leaf << "." << c.subleaf);
    table_rig::answer a = rig.ask(c.leaf, c.subleaf);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.record.eax, c.eax);
    if (c.eax == 0) expect_registers(a.record, 0, 0, 0, 0);
  }
  EXPECT_TRUE(rig.hv.requests.empty());
}

TEST(CpuidTable, AMissOutsideTheTablesRangesIsZerosWithoutAHypervisorCopy) {
  table_rig rig;
  boot::cpuid_std_max = 0xd;
  boot::cpuid_hyp_max = 0x40000001;
  boot::cpuid_ext_max = 0x80000008;
  rig.add(0, 0, 0xd, 0, 0, 0);
  struct {
    uint32_t leaf;
    bool asks;  // leaves 1, 0xb and 0x8000001e take a copy when in range
  } cases[] = {
      {1, true},           {0xb, true},         {0xe, false},        {0x40000001, false},
      {0x40000002, false}, {0x8000001e, false}, {0x80000009, false}, {0x3fffffff, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.leaf);
    rig.hv.requests.clear();
    rig.hv.answers[{c.leaf, 0}] = {c.leaf, 0, 0, 0, 0, 0};
    table_rig::answer a = rig.ask(c.leaf, 0);
    EXPECT_EQ(a.result, 0);
    expect_registers(a.record, 0, 0, 0, 0);
    EXPECT_EQ(rig.hv.requests.size(), c.asks ? 1u : 0u);
  }
  // Once the extended range reaches it, the leaf is post-processed.
  boot::cpuid_ext_max = 0x8000001e;
  rig.hv.requests.clear();
  rig.hv.answers[{0x8000001e, 0}] = {0x8000001e, 0, 0x77, 0x1ff, 0x2ff, 0x3ff};
  table_rig::answer a = rig.ask(0x8000001e, 0);
  expect_registers(a.record, 0x77, 0xff, 0xff, 0);
  EXPECT_EQ(rig.hv.requests.size(), 1u);
}

TEST(CpuidTable, LeafOneTakesTheApicFieldsFromTheHypervisorAndSetsOsxsave) {
  for (bool osxsave : {false, true}) {
    SCOPED_TRACE(osxsave);
    table_rig rig;
    fake::sev.cr4 = osxsave ? arch::cr4_osxsave : 0;
    rig.add(1, 0, 0x00a00f11, 0x11223344, 0x0, 0x178bfbff);
    rig.hv.answers[{1, 0}] = {1, 0, 0xffffffff, 0x05ffffff, 0xffffffff, 0xfffffdff};
    table_rig::answer a = rig.ask(1, 0);
    ASSERT_EQ(a.result, 0);
    // APIC identifier (EBX 31:24) and the local-APIC bit (EDX 9) from the
    // hypervisor, the rest from the table.
    expect_registers(a.record, 0x00a00f11, 0x05223344, osxsave ? 1u << 27 : 0, 0x178bf9ff);
    ASSERT_EQ(rig.hv.requests.size(), 1u);
    // The copy starts from the table's registers.
    EXPECT_EQ(rig.hv.requests[0].ebx, 0x11223344u);
  }
  // OSXSAVE is never cleared: a table that says so keeps it.
  table_rig rig;
  rig.add(1, 0, 0, 0, 1u << 27, 0);
  EXPECT_EQ(rig.ask(1, 0).record.ecx, 1u << 27);
}

TEST(CpuidTable, LeafSevenReportsOspkeAsCr4SaysForEverySubLeaf) {
  for (bool pke : {false, true}) {
    SCOPED_TRACE(pke);
    table_rig rig;
    fake::sev.cr4 = pke ? arch::cr4_pke : 0;
    rig.add(7, 0, 0, 0, pke ? 0x0 : 0xffffffff, 0);
    rig.add(7, 1, 0, 0, pke ? 0x0 : 0xffffffff, 0);
    for (uint32_t subleaf : {0u, 1u}) {
      uint32_t expected = pke ? 0x10 : 0xffffffef;
      EXPECT_EQ(rig.ask(7, subleaf).record.ecx, expected) << "sub-leaf " << subleaf;
    }
  }
}

TEST(CpuidTable, TopologyLeafTakesTheX2apicIdentifierFromSubLeafZero) {
  table_rig rig;
  rig.add(0xb, 1, 0x4, 0x8, 0x201, 0x0);
  rig.hv.answers[{0xb, 0}] = {0xb, 0, 0x1, 0x2, 0x100, 0x2a};
  rig.hv.answers[{0xb, 1}] = {0xb, 1, 0x1, 0x2, 0x100, 0x99};
  table_rig::answer a = rig.ask(0xb, 1);
  ASSERT_EQ(a.result, 0);
  expect_registers(a.record, 0x4, 0x8, 0x201, 0x2a);
  ASSERT_EQ(rig.hv.requests.size(), 1u);
  EXPECT_EQ(rig.hv.requests[0].subleaf, 0u);
}

TEST(CpuidTable, ExtendedTopologyLeafTakesTheHypervisorsIdentifiers) {
  table_rig rig;
  rig.add(0x8000001e, 0, 0x11111111, 0x22222222, 0x33333333, 0x44444444);
  rig.hv.answers[{0x8000001e, 0}] = {0x8000001e, 0, 0xaabbccdd, 0x5566, 0x7788, 0x99};
  table_rig::answer a = rig.ask(0x8000001e, 0);
  ASSERT_EQ(a.result, 0);
  expect_registers(a.record, 0xaabbccdd, 0x22222266, 0x33333388, 0x44444444);
}

// The XSAVE leaf: entries for x87 and SSE state only answer sub-leaves 0 and
// 1; their sizes are computed from the components the guest enabled.
struct xsave_rig : table_rig {
  xsave_rig() {
    fake::sev.cr4 = arch::cr4_osxsave;
    fake::sev.xcr0 = 0x7;
    add(0xd, 0, 0x7, 0x240, 0x340, 0, /*xcr0_in*/ 0x7);  // skipped: made for another XCR0
    add(0xd, 0, 0x7, 0x240, 0x340, 0, 0x3, 0x0);
    add(0xd, 1, 0x2, 0x240, 0, 0, 0x3, 0x0);  // XSAVEC, no XSAVES
    add(0xd, 2, 256, 576, 0, 0);
  }
};

TEST(CpuidXsave, StandardAndCompactedSizesOfX87SseAndAvx) {
  xsave_rig rig;
  table_rig::answer standard = rig.ask(0xd, 0);
  ASSERT_EQ(standard.result, 0);
  expect_registers(standard.record, 0x7, 832, 0x340, 0);
  table_rig::answer compacted = rig.ask(0xd, 1);
  ASSERT_EQ(compacted.result, 0);
  EXPECT_EQ(compacted.record.ebx, 576u + 256u);
  // Other sub-leaves are answered as stored.
  EXPECT_EQ(rig.ask(0xd, 2).record.ebx, 576u);
  EXPECT_TRUE(rig.hv.requests.empty());
}

TEST(CpuidXsave, OnlyEntriesForX87AndSseStateAnswerSubLeavesZeroAndOne) {
  table_rig rig;
  fake::sev.cr4 = 0;  // features 1: nothing beyond x87
  boot::cpuid_std_max = 0xd;
  rig.add(0xd, 0, 0x1, 0x111, 0, 0, 0x7);
  rig.add(0xd, 0, 0x2, 0x222, 0, 0, 0x3, 0x100);  // supervisor state given: skipped
  rig.add(0xd, 0, 0x3, 0x333, 0, 0, 0x1, 0x0);
  table_rig::answer a = rig.ask(0xd, 0);
  ASSERT_EQ(a.result, 0);
  EXPECT_EQ(a.record.eax, 0x3u);
  EXPECT_EQ(a.record.ebx, 0x240u) << "recomputed, not the stored size";
}

TEST(CpuidXsave, SizesThatCannotBeComputedAreRefused) {
  struct {
    const char* what;
    uint64_t xcr0, xss;
    uint32_t subleaf1_eax;
    uint32_t subleaf;
  } cases[] = {
      {"XCR0 bit 9 without an entry", 0x207, 0, 0x2, 0},
      {"the same in the compacted form", 0x207, 0, 0x2, 1},
      {"sub-leaf 1 without XSAVEC or XSAVES", 0x7, 0, 0x1, 1},
      {"an XSS component without an entry", 0x7, 1u << 11, 0xa, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    xsave_rig rig;
    fake::sev.xcr0 = c.xcr0;
    fake::sev.msrs[boot::msr_xss] = c.xss;
    boot::cpuid_table_copy.entries[2].eax = c.subleaf1_eax;
    EXPECT_EQ(rig.ask(0xd, c.subleaf).result, boot::cpuid_inconsistent);
  }
}

TEST(CpuidXsave, XsavesAddsTheSupervisorComponentsAndCountsEachOnce) {
  xsave_rig rig;
  boot::cpuid_table_copy.entries[2].eax = 0xa;  // XSAVEC and XSAVES
  fake::sev.msrs[boot::msr_xss] = 1u << 11;
  rig.add(0xd, 11, 16, 0, 1, 0);
  rig.add(0xd, 11, 999, 0, 1, 0);  // a second entry for the same component: ignored
  rig.add(0xd, 9, 8, 2440, 0, 0);  // not enabled: not counted
  table_rig::answer a = rig.ask(0xd, 1);
  ASSERT_EQ(a.result, 0);
  EXPECT_EQ(a.record.ebx, 576u + 256u + 16u);

  // The standard format takes the furthest end and ignores supervisor state.
  fake::sev.xcr0 = 0x207;
  EXPECT_EQ(rig.ask(0xd, 0).record.ebx, 2448u);
}

TEST(CpuidXsave, ASizeBeyondThirtyTwoBitsIsRefusedRatherThanWrapped) {
  xsave_rig rig;
  boot::cpuid_table_copy.entries[3].ebx = 0xffffff00;  // component 2 ends past 4 GiB
  EXPECT_EQ(rig.ask(0xd, 0).result, boot::cpuid_inconsistent);
}

// The MSR callback end to end: the hypervisor behind the MSR protocol
// supplies the APIC identifier of leaf 1.
TEST(CpuidTable, TheMsrCallbackAsksTheHypervisorForTheCopy) {
  table_rig rig;
  rig.add(1, 0, 0x00a00f11, 0x00000800, 0, 0x200);
  fake::sev.hv.cpuid[{1, 0}] = {0, 0x07000000, 0, 0};
  boot::cpuid_leaf_record record{1, 0, 0, 0, 0, 0};
  ASSERT_EQ(boot::cpuid_from_table(boot::cpuid_callback_msr, nullptr, &record), 0);
  expect_registers(record, 0x00a00f11, 0x07000800, 0, 0);
  EXPECT_EQ(fake::sev.events({"vmgexit"}).size(), 4u);
}

}  // namespace
