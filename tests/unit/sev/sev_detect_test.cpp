// SEV detection on the simulated guest: what sev_detect_and_init finds for each
// kind of guest, where it takes the blob from, every way it ends the boot, and
// the order of its requests to the hypervisor.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console_harness.h"
#include "fake_sev_machine.h"
#include "sev_test_support.h"
#include "firmware/firmware_fixtures.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"
#include "sev/sev_detect.h"
#include "sev/sev_guest.h"
#include "sev/sev_status.h"
#include "sev_fixtures.h"

namespace {

using fake::placement;

// Bits of the SEV status MSR. Tests OR them together to make a kind of guest, for example 0x7 for
// one with SNP.
constexpr uint64_t status_sev = 0x1, status_es = 0x2, status_snp = 0x4;
// The position of the encryption bit as the SEV leaf reports it in the low bits of EBX; detection
// turns it into the mask 1 << 51.
constexpr uint32_t cbit = 51;
// The key under which a UEFI configuration table names the blob.
constexpr boot::efi_guid cc_blob_guid = {
    0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

// The page that the RMPADJUST probe for the privilege level is made on.
uint64_t ghcb_page_address() { return reinterpret_cast<uint64_t>(boot::boot_ghcb_page); }

// How a call ended: returned, terminated by the hypervisor or stopped by a
// fatal error (with what the console showed).
struct outcome {
  // detect() sets one of returned, termination and fatal, depending on how the call came back.
  bool returned = false;
  std::optional<fake::terminated> termination;
  bool fatal = false;
  std::string console;
};

struct SevDetect : fake::sev_machine_test {
  test::console_harness console;
  fake::boot_params_block block;
  fake::cpuid_page cpuid;
  fake::secrets_page secrets;
  fake::cc_blob_page blob;
  // Held as an optional so that emplace() can replace it with an empty chain. Records are only
  // ever added, and the first blob record decides, so a leftover one would win over the new one.
  std::optional<fake::setup_data_chain> chain;

  void SetUp() override {
    fake::sev_machine_test::SetUp();
    test::reset_sev_guest_state();
    console.use_serial();
    block.params().cc_blob_pointer = 0xdeadbeef;  // stale: detection clears it
    chain.emplace();
    // A usable CPUID page: the maxima of three ranges and the SEV leaf.
    cpuid.add(0x0, 0, {0xd, 0, 0, 0})
        .add(0x80000000, 0, {0x8000001f, 0, 0, 0})
        .add(0x8000001f, 0, {0x0000000f, cbit | 1u << 31, 0, 0})
        .add(0x8000001f, 1, {0x0000000f, 0, 0, 0});
    reset_blob();
  }
  // Puts back a blob that detection accepts, for tests that damage it case by case. The secrets
  // page names an SVSM with its calling area at 0x7000 and the guest at VMPL 2, which are the
  // values the checks expect. The CPUID page's contents are not touched.
  void reset_blob() {
    blob.blob() = {};
    blob.blob().magic = boot::cc_blob_magic;
    blob.cpuid(cpuid).secrets(secrets);
    secrets.svsm(0x100000, 0x7000, 2);
  }
  void TearDown() override {
    fake::sev_machine_test::TearDown();
    test::reset_sev_guest_state();
  }

  // The processor reports SEV support (or, with max_leaf below 0x8000001F, not).
  void sev_processor(uint32_t leaf_eax = 0xf, uint32_t leaf_ebx = cbit, uint32_t max_leaf = 0x8000001f) {
    // The highest extended leaf decides whether the SEV leaf may be read at all, so 0x8000001e
    // hides it even though it is filled in on the next line.
    fake::processor.cpuid[{0x80000000, 0}] = {max_leaf, 0, 0, 0};
    fake::processor.cpuid[{0x8000001f, 0}] = {leaf_eax, leaf_ebx, 0, 0};
  }
  // Sets both things detection asks about, the processor's SEV leaf and the status MSR. It belongs
  // after any reset of the machines.
  void guest(uint64_t status) {
    sev_processor();
    fake::sev.set_sev_status(status);
  }
  // The record holds a 32-bit address, so the blob must lie below 4 GiB; the test with a high blob
  // goes through the UEFI tables. A second call adds another record to the same chain.
  void blob_in_setup_data() {
    chain->add_cc_blob(uint32_t(blob.address()));
    block.setup_data(*chain);
  }
  // A refused RMPADJUST is how a guest finds out that it does not run at VMPL 0, so scripting the
  // refusal is enough to put it behind an SVSM.
  void behind_svsm() { fake::sev.rmpadjust_status = arch::rmp_fail_permission; }

  // On real hardware a termination or a fatal stop does not come back. The fakes throw instead,
  // and the exceptions are turned into a value here, with the console text added for either way
  // out.
  outcome detect(boot::boot_params* params) {
    outcome result;
    try {
      boot::sev_detect_and_init(params);
      result.returned = true;
    } catch (const fake::terminated& t) {
      result.termination = t;
    } catch (const fake::halted&) {
      result.fatal = true;
    }
    result.console = console.uart.transmitted;
    return result;
  }
  outcome detect() { return detect(block.get()); }

  std::vector<std::string> exits() const { return fake::sev.events({"vmgexit", "rmpadjust"}); }
};

// The probe tries to change the rights of VMPL 1 on a 4 KiB page. A level can do that just for
// less privileged ones, so success means the guest is at VMPL 0.
std::string rmpadjust_probe(int status) {
  return fake::ev::rmpadjust(ghcb_page_address(), false, 1, status);
}
// Request 0x002 asks for the hypervisor's protocol range and encryption bit; the answer offers
// versions 1 to 2, and the guest settles on 2.
std::string negotiation() { return fake::ev::vmgexit_msr(0x002, fake::sev_info_response(2, 1, cbit)); }
// Bit 0 is the SNP feature and bit 5 the multi-VMPL one. Shifted above the response code they give
// 0x21081.
std::string features_request() { return fake::ev::vmgexit_msr(0x080, ((1u << 0) | (1u << 5)) << 12 | 0x081); }

// --- The kinds of guest ---------------------------------------------------------

TEST_F(SevDetect, WithoutTheSevLeafNothingIsSetAndTheBlobIsNotLookedFor) {
  // One below the SEV leaf, so the processor's good values for that leaf must not be used.
  sev_processor(0xf, cbit, 0x8000001e);
  blob_in_setup_data();
  outcome r = detect();
  ASSERT_TRUE(r.returned);
  // The stale pointer from SetUp() is cleared even though detection stops early.
  EXPECT_EQ(block.params().cc_blob_pointer, 0u);
  EXPECT_EQ(boot::sme_me_mask, 0u);
  EXPECT_EQ(boot::guest_encryption_status, 0u);
  EXPECT_EQ(boot::cpuid_table_copy.count, 0u);
  EXPECT_TRUE(fake::sev.events({"rdmsr", "vmgexit", "rmpadjust"}).empty());

  // Leaf present, SEV not supported: the same.
  fake::sev.clear_log();
  // EAX bit 1 is the one for SEV; with 0x1 it is clear although the leaf exists.
  sev_processor(0x1);
  ASSERT_TRUE(detect().returned);
  EXPECT_EQ(boot::sme_me_mask, 0u);
  EXPECT_TRUE(fake::sev.events({"rdmsr", "vmgexit", "rmpadjust"}).empty());
}

// One row per kind of guest, with the complete list of probes and exits it may make, in order.
struct guest_case {
  const char* name;
  uint64_t status;
  bool svsm;
  std::function<std::vector<std::string>()> exits;
  uint16_t protocol_version;
  uint8_t vmpl;
};

TEST_F(SevDetect, EachKindOfGuestGetsItsStateAndOnlyItsRequests) {
  // Each kind adds to the one before: SEV alone makes no request, SEV-ES negotiates the protocol,
  // and SNP first probes its level and afterwards asks for the features. Behind an SVSM the
  // requests are the same and just the probe's answer differs.
  const guest_case cases[] = {
      {"SEV", status_sev, false, [] { return std::vector<std::string>{}; }, 0, 0},
      {"SEV-ES", status_sev | status_es, false, [] { return std::vector<std::string>{negotiation()}; }, 2, 0},
      {"SNP at VMPL 0", status_sev | status_es | status_snp, false,
       [] { return std::vector<std::string>{rmpadjust_probe(0), negotiation(), features_request()}; }, 2, 0},
      {"SNP behind an SVSM", status_sev | status_es | status_snp, true,
       [] {
         return std::vector<std::string>{rmpadjust_probe(arch::rmp_fail_permission), negotiation(),
                                         features_request()};
       },
       2, 2},
  };
  for (const guest_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The machines keep their logs and settings between rounds, and the exits are compared as a
    // whole, so each row starts from nothing.
    fake::reset_all_machines();
    test::reset_sev_guest_state();
    guest(c.status);
    if (c.svsm) behind_svsm();
    bool snp = (c.status & status_snp) != 0;
    // The blob only where the guest is SNP: elsewhere it would be refused.
    chain.emplace();
    if (snp) blob_in_setup_data();
    else block.params().header_copy.setup_data_head = 0;

    outcome r = detect();
    ASSERT_TRUE(r.returned) << r.console;
    EXPECT_EQ(boot::guest_encryption_status, c.status);
    EXPECT_EQ(boot::sme_me_mask, 1ull << cbit);
    EXPECT_EQ(exits(), c.exits());
    EXPECT_EQ(boot::ghcb_protocol_version, c.protocol_version);
    EXPECT_EQ(boot::snp_vmpl, c.vmpl);
    EXPECT_EQ(boot::svsm_caa_address, c.svsm ? 0x7000u : 0u);
    // The boot parameters record the blob just for the SNP rows; in the others the pointer must
    // have been cleared.
    EXPECT_EQ(block.params().cc_blob_pointer, snp ? uint32_t(blob.address()) : 0u);
    EXPECT_EQ(boot::cc_blob_address, snp ? blob.address() : 0u);
    // Four is the number of entries that SetUp() put into the page.
    EXPECT_EQ(boot::cpuid_table_copy.count, snp ? 4u : 0u);
  }
}

TEST_F(SevDetect, TheCopiedTableGivesTheMaximaAndTellsOfAnSvsm) {
  guest(status_sev | status_es | status_snp);
  behind_svsm();
  // This becomes the fifth entry. Detection goes through the whole table, so 0x10 replaces the 0xd
  // of the first entry.
  cpuid.add(0x0, 0, {0x10, 0, 0, 0});  // a later entry of the same leaf wins
  boot::cpuid_hyp_max = 0x4000beef;     // no hypervisor leaf in the table: kept
  blob_in_setup_data();

  ASSERT_TRUE(detect().returned);
  EXPECT_EQ(boot::cpuid_std_max, 0x10u);
  EXPECT_EQ(boot::cpuid_ext_max, 0x8000001fu);
  EXPECT_EQ(boot::cpuid_hyp_max, 0x4000beefu);
  // Bit 28 in every SEV-leaf entry of the copy, nowhere else, not in the page.
  const boot::cpuid_table& copy = boot::cpuid_table_copy;
  ASSERT_EQ(copy.count, 5u);
  // Bit 28 added to 0xf gives 0x1000000f. The last check of this test shows that the firmware's
  // own page keeps 0xf.
  EXPECT_EQ(copy.entries[2].eax, 0x1000000fu);
  EXPECT_EQ(copy.entries[3].eax, 0x1000000fu);
  EXPECT_EQ(copy.entries[0].eax, 0xdu);
  EXPECT_EQ(copy.entries[1].eax, 0x8000001fu);
  EXPECT_EQ(cpuid.table().entries[2].eax, 0xfu);
}

TEST_F(SevDetect, TheSecondLookAtTheSevLeafIsTheOneThatCounts) {
  // A guest whose CPUID traps: once the table is copied, its answers win.
  guest(status_sev | status_es | status_snp);
  // Before the copy is made its count is 0, so the loop finds nothing and the processor answers.
  // Afterwards the copy answers, and so the same question gets a different reply on the second
  // look.
  fake::processor.cpuid_trap = [](uint32_t leaf, uint32_t subleaf) {
    const boot::cpuid_table& copy = boot::cpuid_table_copy;
    for (uint32_t i = 0; i < copy.count; ++i)
      if (copy.entries[i].leaf == leaf && copy.entries[i].subleaf == subleaf) {
        const auto& e = copy.entries[i];
        return arch::cpuid_result{e.eax, e.ebx, e.ecx, e.edx};
      }
    return fake::processor.own_cpuid(leaf, subleaf);
  };
  sev_processor(0xf, 47);  // the processor itself: bit 47, pages need a touch
  blob_in_setup_data();

  ASSERT_TRUE(detect().returned);
  // The processor said bit 47 and the table says bit 51. The mask and the touch setting both
  // follow the table, so neither was kept from the first look.
  EXPECT_EQ(boot::sme_me_mask, 1ull << cbit);
  EXPECT_EQ(boot::validate_needs_touch, 0u);

  // A table that denies SEV is a contradiction the boot cannot go on with.
  fake::reset_sev_machine();
  test::reset_sev_guest_state();
  fake::sev.set_sev_status(status_sev | status_es | status_snp);
  // EAX bit 1 is cleared in the page before detection copies it.
  cpuid.table().entries[2].eax = 0x1;
  outcome r = detect();
  ASSERT_TRUE(r.fatal);
  EXPECT_NE(r.console.find("SEV-SNP support indicated by CC blob, but not CPUID."), std::string::npos);
}

// --- Where the blob comes from ----------------------------------------------------

struct uefi_tables {
  // Holds the tables themselves, so the object has to live until detection has run.
  test::arena memory{0x4000};
  void install(boot::boot_params& params, const std::vector<std::pair<boot::efi_guid, uint64_t>>& entries) {
    // The configuration tables come first because the system table stores their address and count.
    uint64_t tables = test::put_config_tables(memory, entries, true);
    uint64_t systab = test::put_system_table(memory, tables, uint32_t(entries.size()), true);
    test::set_uefi(params, "EL64", systab);
  }
};

TEST_F(SevDetect, TheUefiTableIsAskedFirstAndTheSetupDataChainOtherwise) {
  constexpr boot::efi_guid other = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  // A second blob for the setup_data chain: the address recorded at the end tells which source was
  // used. It has no secrets page, which a guest at VMPL 0 does not need.
  fake::cc_blob_page setup_blob;
  setup_blob.cpuid(cpuid);
  struct table_case {
    const char* name;
    std::vector<std::pair<boot::efi_guid, uint64_t>> entries;
    bool from_uefi;
  };
  // The blob's address is not known to the table, so the first row has a 0 there that is filled in
  // before use. The third row keeps its 0 on purpose: a null entry counts as no entry.
  const table_case cases[] = {
      {"the UEFI table names the blob", {{other, 0x1000}, {cc_blob_guid, 0}}, true},
      {"the UEFI table has no such entry", {{other, 0x1000}}, false},
      {"the UEFI entry holds a null pointer", {{cc_blob_guid, 0}}, false},
  };
  for (const table_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::reset_sev_guest_state();
    guest(status_sev | status_es | status_snp);
    uefi_tables uefi;
    auto entries = c.entries;
    if (c.from_uefi) entries[1].second = blob.address();
    uefi.install(block.params(), entries);
    chain.emplace();
    // The chain offers its blob in every row, so the first row shows that the UEFI table goes
    // first and the others that the chain is the fallback.
    chain->add_cc_blob(uint32_t(setup_blob.address()));
    block.setup_data(*chain);

    ASSERT_TRUE(detect().returned);
    EXPECT_EQ(boot::cc_blob_address, c.from_uefi ? blob.address() : setup_blob.address());
  }
}

TEST_F(SevDetect, TheFirstBlobRecordOfTheChainDecidesEvenWhenItNamesNoBlob) {
  // With SEV alone a blob would be refused: returning shows that none was taken.
  guest(status_sev);
  // Records of another type are passed over. The blob record holding 0 ends the search, so the
  // good one behind it is never reached.
  chain->add(boot::pci_rom_record, {1, 2, 3, 4}).add_cc_blob(0).add_cc_blob(uint32_t(blob.address()));
  block.setup_data(*chain);
  outcome r = detect();
  ASSERT_TRUE(r.returned) << r.console;
  EXPECT_EQ(boot::cc_blob_address, 0u);
  EXPECT_EQ(boot::cpuid_table_copy.count, 0u);
  EXPECT_EQ(boot::sme_me_mask, 1ull << cbit);

  // A record too short to hold an address names no blob either.
  test::reset_sev_guest_state();
  fake::setup_data_chain short_chain;
  // Two bytes where an address takes four. The machine still reports plain SEV, so taking the
  // later blob would again end in a fatal error.
  short_chain.add(boot::cc_blob_record, {0x00, 0x10}).add_cc_blob(uint32_t(blob.address()));
  block.setup_data(short_chain);
  ASSERT_TRUE(detect().returned);
  EXPECT_EQ(boot::cc_blob_address, 0u);
}

TEST_F(SevDetect, ABlobAbove4GibIsUsedWithItsFullAddressAndRecordedWithItsLowHalf) {
  guest(status_sev | status_es | status_snp);
  fake::cc_blob_page high_blob(placement::high);
  fake::cpuid_page high_cpuid(placement::high);
  // A single entry, which is what the count at the end of the test checks.
  high_cpuid.add(0x8000001f, 0, {0xf, cbit, 0, 0});
  high_blob.cpuid(high_cpuid);
  ASSERT_GT(high_blob.address(), 0xffffffffull);
  uefi_tables uefi;
  uefi.install(block.params(), {{cc_blob_guid, high_blob.address()}});

  ASSERT_TRUE(detect().returned);
  // The field in the boot parameters has 32 bits, so the upper half is lost there;
  // boot::cc_blob_address keeps the full address.
  EXPECT_EQ(block.params().cc_blob_pointer, uint32_t(high_blob.address()));
  EXPECT_EQ(boot::cc_blob_address, high_blob.address());
  EXPECT_EQ(boot::cpuid_table_copy.count, 1u);
}

TEST_F(SevDetect, WithoutABlockNoBlobIsLookedFor) {
  guest(status_sev | status_es);
  // Without boot parameters there is nowhere to look and nothing to record, but the rest of
  // detection still runs and sets the mask.
  outcome r = detect(nullptr);
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(boot::sme_me_mask, 1ull << cbit);
  EXPECT_EQ(boot::cc_blob_address, 0u);
}

// --- The CPUID page and the secrets page ----------------------------------------

TEST_F(SevDetect, CpuidPagesAreAcceptedWithOneToSixtyFourEntriesAndAtLeastAPage) {
  struct page_case {
    uint32_t count;
    uint32_t length;
    bool accepted;
  };
  // Each limit is tried on both sides: 1 and 0 entries, 64 and 65 entries, 4096 and 4095 bytes.
  const page_case cases[] = {{1, 4096, true},  {64, 4096, true}, {64, 8192, true},
                             {0, 4096, false}, {65, 4096, false}, {4, 4095, false}};
  for (const page_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << ", length " << c.length);
    fake::reset_all_machines();
    test::reset_sev_guest_state();
    guest(status_sev | status_es | status_snp);
    // Changes the count and not the entries. With a count of 1 the copy has no SEV leaf, which
    // does no harm here because no CPUID trap is installed and the processor answers the second
    // look.
    cpuid.set_count(c.count);
    blob.cpuid(cpuid, c.length);
    chain.emplace();
    blob_in_setup_data();

    outcome r = detect();
    if (c.accepted) {
      ASSERT_TRUE(r.returned) << r.console;
      EXPECT_EQ(boot::cpuid_table_copy.count, c.count);
    } else {
      ASSERT_TRUE(r.termination);
      EXPECT_EQ(r.termination->reason_set, 1u);
      EXPECT_EQ(r.termination->reason_code, 4u);
      // The page is checked before the level is probed, so a refused one leaves no RMPADJUST
      // behind.
      EXPECT_TRUE(fake::sev.events({"rmpadjust"}).empty());
    }
  }
}

TEST_F(SevDetect, AtVmplZeroTheSecretsPageIsNotLookedAt) {
  guest(status_sev | status_es | status_snp);
  // The same blob would end the boot behind an SVSM, as the table of faults below shows.
  blob.secrets(0, 0);
  blob_in_setup_data();
  ASSERT_TRUE(detect().returned);
  EXPECT_EQ(boot::snp_vmpl, 0u);
  EXPECT_EQ(boot::svsm_caa_address, 0u);
}

// --- Every way detection ends the boot -----------------------------------------------

struct termination_case {
  const char* name;
  // Runs after the good setup and breaks one thing in it, so the reason that comes out belongs to
  // that fault.
  std::function<void(SevDetect&)> arrange;
  uint32_t set, code;
};

TEST_F(SevDetect, EachFaultEndsTheBootWithItsOwnReason) {
  constexpr uint64_t snp = status_sev | status_es | status_snp;
  const termination_case cases[] = {
      {"blob magic", [](SevDetect& t) { t.guest(snp); t.blob.blob().magic = 0x454d4441; }, 0, 2},
      {"no CPUID page", [](SevDetect& t) { t.guest(snp); t.blob.cpuid(0, 4096); }, 1, 4},
      {"no secrets page", [](SevDetect& t) { t.guest(snp); t.behind_svsm(); t.blob.secrets(0); }, 1, 6},
      {"secrets page too short",
       [](SevDetect& t) { t.guest(snp); t.behind_svsm(); t.blob.secrets(t.secrets, 4095); }, 1, 6},
      {"no SVSM", [](SevDetect& t) { t.guest(snp); t.behind_svsm(); t.secrets.svsm(0, 0x7000, 2); }, 1, 7},
      {"VMPL 0 in the secrets page",
       [](SevDetect& t) { t.guest(snp); t.behind_svsm(); t.secrets.svsm(0x100000, 0x7000, 0); }, 1, 8},
      {"calling area not page-aligned",
       [](SevDetect& t) { t.guest(snp); t.behind_svsm(); t.secrets.svsm(0x100000, 0x7008, 2); }, 1, 9},
      {"negotiation refused", [](SevDetect& t) { t.guest(status_sev | status_es); fake::sev.hv.min_version = 3; },
       0, 1},
      {"SNP without SEV-ES", [](SevDetect& t) { t.guest(status_sev | status_snp); }, 0, 2},
      {"SNP with protocol version 1", [](SevDetect& t) { t.guest(snp); fake::sev.hv.max_version = 1; }, 0, 2},
      {"no SNP feature", [](SevDetect& t) { t.guest(snp); fake::sev.hv.features = 1u << 5; }, 0, 2},
      {"features answered with another code",
       [](SevDetect& t) {
         t.guest(snp);
         // The feature bits are the good ones, 0x21, but the low twelve bits repeat the request
         // code 0x080 instead of 0x081. The code alone must be enough to refuse the answer.
         fake::sev.hv.msr_handlers[0x080] = [](uint64_t) { return uint64_t(0x21) << 12 | 0x080; };
       },
       0, 2},
      {"SVSM without the multi-VMPL feature",
       [](SevDetect& t) { t.guest(snp); t.behind_svsm(); fake::sev.hv.features = 1u << 0; }, 1, 3},
  };
  for (const termination_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset_all_machines();
    test::reset_sev_guest_state();
    // Several rows damage the blob or the secrets page, and these belong to the fixture, so
    // resetting the machines does not repair them.
    reset_blob();
    chain.emplace();
    blob_in_setup_data();
    c.arrange(*this);

    outcome r = detect();
    ASSERT_TRUE(r.termination) << r.console;
    // The request went out through the MSR and not through the shared GHCB page.
    EXPECT_FALSE(r.termination->through_page);
    EXPECT_EQ(r.termination->reason_set, c.set);
    EXPECT_EQ(r.termination->reason_code, c.code);
    // The mask is still zero at every one of these exits, so it must be set after the checks in
    // the table. Setting it earlier would break this.
    EXPECT_EQ(boot::sme_me_mask, 0u);
  }
}

TEST_F(SevDetect, ABlobOnAGuestWithoutSnpIsRefusedWithoutProbingTheVmpl) {
  // RMPADJUST exists only on an SNP guest: the status decides before it runs.
  for (uint64_t status : {status_sev, status_sev | status_es}) {
    SCOPED_TRACE(status);
    fake::reset_all_machines();
    test::reset_sev_guest_state();
    guest(status);
    chain.emplace();
    blob_in_setup_data();
    outcome r = detect();
    // A fatal error with a console message, unlike the faults above, which ask the hypervisor to
    // terminate.
    ASSERT_TRUE(r.fatal);
    EXPECT_NE(r.console.find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."),
              std::string::npos);
    EXPECT_TRUE(fake::sev.events({"rmpadjust"}).empty());
    EXPECT_EQ(boot::sme_me_mask, 0u);
  }
}

TEST_F(SevDetect, SevSupportedButOffLeavesTheMaskZeroAndTheBlobUnquestioned) {
  // The processor supports SEV but the status MSR reads 0. An active SEV guest without SNP is
  // refused with a blob; with SEV off the blob is recorded and nothing more is asked.
  guest(0);
  blob_in_setup_data();
  outcome r = detect();
  ASSERT_TRUE(r.returned) << r.console;
  EXPECT_EQ(boot::sme_me_mask, 0u);
  EXPECT_EQ(boot::guest_encryption_status, 0u);
  EXPECT_EQ(block.params().cc_blob_pointer, uint32_t(blob.address()));
  EXPECT_TRUE(fake::sev.events({"vmgexit", "rmpadjust"}).empty());
}

// --- The status routines of the UEFI stub -----------------------------------------

TEST_F(SevDetect, TheStatusIsReadOnlyWhereTheProcessorReportsSev) {
  fake::sev.set_sev_status(0x7);
  // The MSR would give 0x7, but the fake processor has no SEV leaf yet. The result is 0 and the
  // MSR is not read, since it need not exist on such a processor.
  EXPECT_EQ(boot::sev_read_status_msr(), 0u);
  EXPECT_TRUE(fake::sev.events({"rdmsr"}).empty());

  sev_processor(0xf, cbit);  // EBX bit 31 clear: pages need a touch
  EXPECT_EQ(boot::sev_read_status_msr(), 0x7u);
  EXPECT_EQ(boot::validate_needs_touch, 1u);
  sev_processor(0xf, cbit | 1u << 31);
  // Called for its side effect: reading the status also refreshes the touch setting from EBX bit
  // 31.
  boot::sev_read_status_msr();
  EXPECT_EQ(boot::validate_needs_touch, 0u);
}

TEST(SnpUnsupportedStatusBits, OnlyAnSnpStatusHasUnsupportedBits) {
  struct bits_case {
    uint64_t status, unsupported;
  };
  // Without the SNP bit (0x4) the result is 0, even with every other bit set. 0x824b87 includes
  // the SNP bit, and its other bits, such as 7 to 9 and 23, are all supported. The last row shows
  // that several unsupported bits, here 10 and 63, come back together.
  const bits_case cases[] = {
      {0x4 | 0x8, 0x8},
      {0x8, 0},
      {~uint64_t(0) & ~uint64_t(0x4), 0},
      {0x824b87, 0},
      {0x4 | 1ull << 63 | 1ull << 10, 1ull << 63 | 1ull << 10},
  };
  for (const bits_case& c : cases)
    EXPECT_EQ(boot::snp_unsupported_status_bits(c.status), c.unsupported) << std::hex << c.status;
}

}  // namespace
