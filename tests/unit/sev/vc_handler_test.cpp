// The communication-exception handlers on the simulated SEV-ES guest: the
// early CPUID-only handler, and the GHCB handler's CPUID, port I/O and
// time-stamp cases with every way they end the boot. The faulting instruction
// always ends where an inaccessible page begins, so a handler that reads past
// it faults the test.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "decompressor/cpu_features.h"
#include "fake_sev_machine.h"
#include "fake_sev_ports.h"
#include "paging/boot_regs.h"
#include "sev/cpuid_table.h"
#include "sev/ghcb.h"
#include "sev/instruction_attributes.h"
#include "sev/paging_hooks.h"
#include "sev/sev_guest.h"
#include "sev/vc_handlers.h"
#include "sev_fixtures.h"

namespace {

using boot::boot_regs;
using bytes = std::vector<uint8_t>;
using strings = std::vector<std::string>;
namespace field = boot::ghcb_field;

// RFLAGS bit 10: while it is set, string instructions step RSI or RDI down after each element
// instead of up.
constexpr uint64_t direction_flag = 1u << 10;
// RFLAGS bit 1 reads as one on x86, so the frames built here carry it, as a saved flags register
// would.
constexpr uint64_t flags_reserved = 1u << 1;
// Indexes into the loader's feature words: word 16, bit 7 is where a test plants the shadow-stack
// feature. The nested-CPUID test expects the same feature to come from ECX bit 7 of leaf 7.
constexpr uint32_t shadow_stack_word = 16, shadow_stack_bit = 7;

// Instruction bytes at the very end of a page whose successor is inaccessible.
class code_at_page_end {
 public:
  // The second page loses all access, so reading even one byte past the end of the first faults at
  // once instead of returning stray bytes.
  code_at_page_end() : pages_(2) { mprotect(pages_.data() + 4096, 4096, PROT_NONE); }
  // Right-aligns the bytes against the page boundary and returns their address: a two-byte CPUID
  // lands at offset 4094, a one-byte IN at 4095. Each call writes over the end of the same page,
  // so an address from an earlier call may then point at other bytes.
  uint64_t place(const bytes& code) {
    uint8_t* at = pages_.data() + 4096 - code.size();
    memcpy(at, code.data(), code.size());
    return reinterpret_cast<uint64_t>(at);
  }

 private:
  // mprotect works on whole pages from a page-aligned address, so the storage has to be aligned
  // and two pages long.
  fake::aligned_pages pages_;
};

// The fixture puts the loader's global state where it stands after the communication page is set
// up, so a test can deliver a single exception and compare the exits it caused. These globals
// outlive a test, which is why both SetUp and TearDown write them.
struct VcHandler : fake::sev_machine_test {
  code_at_page_end code;
  uint8_t* ghcb = boot::boot_ghcb_page;

  void SetUp() override {
    fake::sev_machine_test::SetUp();
    fake::install_sev_devices();
    boot::guest_encryption_status = boot::sev_status_sev | boot::sev_status_es;
    fake::sev.set_sev_status(boot::guest_encryption_status);
    boot::ghcb_protocol_version = 2;
    memset(ghcb, 0, 4096);
    // The value the loader itself leaves here after its first exception, so the handler finds a
    // page in place. Zero is the state before that and after the page is retired.
    boot::boot_ghcb = reinterpret_cast<uint64_t>(ghcb);
    boot::decoder_tables_init();
    clear_table();
    // The features are known (none): no CPUID from inside the handler.
    boot::boot_cpu_features = {};
    // Clearing this flag again, as the nested-CPUID test does, makes the next feature query run
    // CPUID.
    boot::cpu_features_read = 1;
  }
  void TearDown() override {
    boot::guest_encryption_status = 0;
    boot::ghcb_protocol_version = 0;
    boot::boot_ghcb = 0;
    boot::boot_cpu_features = {};
    boot::cpu_features_read = 0;
    clear_table();
    fake::sev_machine_test::TearDown();
  }
  // Resetting the whole copy also sets the entry count to zero. The handlers take an empty table
  // as no table and ask the hypervisor instead, which is the state most CPUID tests here rely on.
  // The three maxima go with it, since they bound the ranges in which a leaf counts as known.
  static void clear_table() {
    boot::cpuid_table_copy = {};
    boot::cpuid_std_max = boot::cpuid_hyp_max = boot::cpuid_ext_max = 0;
  }
  // Appends one entry and raises the count, which by itself switches the handlers to the table.
  // The range maxima are not touched: a test that adds a leaf sets the matching maximum itself. An
  // entry with the same leaf and sub-leaf is added beside the old one, not merged.
  static void add_entry(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
    boot::cpuid_table_entry& e = boot::cpuid_table_copy.entries[boot::cpuid_table_copy.count++];
    e = {};
    e.leaf = leaf;
    e.subleaf = subleaf;
    // XCR0 with nothing but x87 state enabled, the value the handler also sends when OSXSAVE is
    // clear.
    e.xcr0_in = 1;
    e.eax = eax, e.ebx = ebx, e.ecx = ecx, e.edx = edx;
  }

  // Builds a zeroed register frame with the instruction pointer on the given bytes. Tests fill in
  // registers afterwards. As the bytes share one page end, use a frame before building the next
  // one.
  boot_regs frame(const bytes& instruction) {
    boot::boot_regs regs{};
    regs.rip = code.place(instruction);
    regs.rflags = flags_reserved;
    return regs;
  }
  // The exception delivered to the GHCB handler (or the early one); the
  // termination request when the handler ended the boot.
  static std::optional<fake::terminated> deliver(boot::boot_regs& regs, uint64_t exit_code, bool early = false) {
    // A handler that ends the boot has no caller to return to, so the fake machine throws its
    // termination request and this unwinds to the test. An empty result therefore means that the
    // handler returned and execution would go on at regs.rip.
    try {
      if (early)
        boot::vc_handler_early(&regs, exit_code);
      else
        boot::vc_handler_ghcb(&regs, exit_code);
    } catch (const fake::terminated& t) {
      return t;
    }
    return std::nullopt;
  }
  static strings exits() { return fake::sev.events({"vmgexit"}); }
  static void expect_unhandled(const std::optional<fake::terminated>& t) {
    // The ASSERT leaves this helper alone, not the calling test. It stands first because the lines
    // below dereference the optional.
    ASSERT_TRUE(t.has_value()) << "the boot went on";
    // The request must go out through the MSR protocol, with reason set 0 and code 0, even when
    // the page was in use.
    EXPECT_FALSE(t->through_page);
    EXPECT_EQ(t->reason_set, 0u);
    EXPECT_EQ(t->reason_code, 0u);
  }
};

// --- The early handler ---------------------------------------------------------

TEST_F(VcHandler, EarlyCpuidComesFromTheTableWithoutTheHypervisor) {
  add_entry(0x8000001f, 0, 0xf, 51, 0, 0);
  // Puts the leaf inside the extended range that the table covers.
  boot::cpuid_ext_max = 0x8000001f;
  boot_regs regs = frame({0x0f, 0xa2});
  uint64_t rip = regs.rip;
  // The set upper half must not stop the lookup: the leaf is the low 32 bits, here 0x8000001f. The
  // entry's EAX of 0xf has bit 1 (SEV) set, so the handler's check of this leaf passes.
  regs.rax = 0xffffffff00000000ull | 0x8000001f;
  regs.rbx = regs.rdx = ~0ull;
  regs.rcx = 0xffffffff00000000ull;
  ASSERT_FALSE(deliver(regs, boot::exit_cpuid, true));
  EXPECT_EQ(regs.rax, 0xfu);
  EXPECT_EQ(regs.rbx, 51u);
  EXPECT_EQ(regs.rcx, 0u);
  EXPECT_EQ(regs.rdx, 0u) << "every register zero-extended";
  EXPECT_EQ(regs.rip, rip + 2);
  EXPECT_TRUE(exits().empty());
}

TEST_F(VcHandler, EarlyCpuidWithAnEmptyTableAsksRegisterByRegisterThroughTheMsr) {
  // Four different values, so an answer stored in the wrong register shows. The EAX value is also
  // the smallest maximum that still covers the SEV leaf, which the handler insists on for this
  // leaf.
  fake::sev.hv.cpuid[{0x80000000, 0}] = {0x8000001f, 0x11, 0x22, 0x33};
  boot_regs regs = frame({0x0f, 0xa2});
  regs.rax = 0x80000000;
  ASSERT_FALSE(deliver(regs, boot::exit_cpuid, true));
  EXPECT_EQ(regs.rax, 0x8000001fu);
  EXPECT_EQ(regs.rbx, 0x11u);
  EXPECT_EQ(regs.rcx, 0x22u);
  EXPECT_EQ(regs.rdx, 0x33u);
  strings expected;
  const uint32_t values[] = {0x8000001f, 0x11, 0x22, 0x33};
  // One MSR exit for each register, in the order EAX, EBX, ECX, EDX. The value comes back in the
  // upper half above response code 0x005, so the EAX answer is 0x8000001f00000005.
  for (uint32_t reg = 0; reg < 4; ++reg)
    expected.push_back(fake::ev::vmgexit_msr(fake::cpuid_request(0x80000000, reg),
                                             uint64_t(values[reg]) << 32 | 0x005));
  EXPECT_EQ(exits(), expected);
}

TEST_F(VcHandler, EarlyHandlerEndsTheBootOnAnythingButASaneCpuid) {
  // Each case breaks one condition. 0x8000001e is one short of the SEV leaf, and 0x1d has bit 1
  // (SEV) clear where 0xf would pass. An MSR request carries a leaf and a register number but no
  // sub-leaf, so leaf 7 sub-leaf 1 cannot be put to the hypervisor. A response of 0x007 does not
  // carry the CPUID response code 0x005.
  struct {
    const char* what;
    bytes instruction;
    uint64_t exit_code;
    uint32_t leaf, subleaf;
    std::function<void()> arrange;
  } cases[] = {
      {"port exit", {0x0f, 0xa2}, boot::exit_ioio, 0, 0, [] {}},
      {"not CPUID", {0x0f, 0x31}, boot::exit_cpuid, 0, 0, [] {}},
      {"extended range too short", {0x0f, 0xa2}, boot::exit_cpuid, 0x80000000, 0,
       [] { fake::sev.hv.cpuid[{0x80000000, 0}] = {0x8000001e, 0, 0, 0}; }},
      {"SEV leaf without SEV", {0x0f, 0xa2}, boot::exit_cpuid, 0x8000001f, 0,
       [] { fake::sev.hv.cpuid[{0x8000001f, 0}] = {0x1d, 51, 0, 0}; }},
      {"sub-leaf the MSR protocol cannot ask", {0x0f, 0xa2}, boot::exit_cpuid, 7, 1, [] {}},
      {"MSR protocol answers with the wrong code", {0x0f, 0xa2}, boot::exit_cpuid, 1, 0,
       [] { fake::sev.hv.msr_responses.push_back(0x007); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset comes before arrange, so that answers scripted for one case do not reach the next
    // and the new script is not wiped.
    fake::reset_sev_machine();
    c.arrange();
    boot_regs regs = frame(c.instruction);
    uint64_t rip = regs.rip;
    regs.rax = c.leaf;
    regs.rcx = c.subleaf;
    expect_unhandled(deliver(regs, c.exit_code, true));
    // The instruction pointer moves past an instruction only once it has been emulated in full.
    EXPECT_EQ(regs.rip, rip);
  }
}

// --- Dispatch -------------------------------------------------------------------

TEST_F(VcHandler, UnhandledExitsExceptionExitsAndBadInstructionsEndTheBoot) {
  // Exit codes 0x40 to 0x5f stand for exception vectors 0 to 31, so 0x4e is vector 14, the page
  // fault; both ends of the range are covered. The other cases pair an exit code with an
  // instruction that does not match it. Byte 0xec is IN only as a one-byte opcode: behind 0x0f or
  // a VEX prefix it belongs to another instruction, so comparing the opcode byte alone is not
  // enough. RDTSCP and 0f 01 f8 differ in the last byte alone.
  struct {
    const char* what;
    bytes instruction;
    uint64_t exit_code;
  } cases[] = {
      {"MSR access", {0x0f, 0x32}, 0x7c},
      {"MSR access of a CPUID", {0x0f, 0xa2}, 0x7c},
      {"first exception exit", {0x0f, 0xa2}, 0x40},
      {"#PF exception exit", {0x0f, 0xa2}, 0x4e},
      {"last exception exit", {0x0f, 0xa2}, 0x5f},
      {"undecodable", {0xc5, 0xfb, 0x6f, 0xc1}, boot::exit_cpuid},
      {"CPUID exit, port instruction", {0xec}, boot::exit_cpuid},
      {"port exit, CPUID", {0x0f, 0xa2}, boot::exit_ioio},
      {"port exit, VEX opcode EC", {0xc5, 0xf9, 0xec, 0xc1}, boot::exit_ioio},
      {"port exit, escaped opcode EC", {0x0f, 0xec, 0xc1}, boot::exit_ioio},
      {"RDTSC exit, RDTSCP", {0x0f, 0x01, 0xf9}, boot::exit_rdtsc},
      {"RDTSCP exit, RDTSC", {0x0f, 0x31}, boot::exit_rdtscp},
      {"RDTSCP exit, other 0F 01 member", {0x0f, 0x01, 0xf8}, boot::exit_rdtscp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::sev.clear_log();
    boot_regs regs = frame(c.instruction);
    uint64_t rip = regs.rip;
    expect_unhandled(deliver(regs, c.exit_code));
    EXPECT_EQ(regs.rip, rip);
    // The log holds exactly one exit, the termination request, so the mismatch was found before
    // any page request was sent.
    EXPECT_EQ(exits(), strings{fake::ev::vmgexit_msr(fake::termination_request(0, 0))})
        << "nothing asked of the hypervisor first";
  }
}

TEST_F(VcHandler, EachExceptionStartsFromAnInvalidatedPage) {
  // What an earlier request left: valid registers the hypervisor must not take
  // as part of this one (the fixture fails the test on stale valid bits).
  for (size_t offset : {field::rbx, field::rcx, field::xss, field::scratch}) fake::set_ghcb_field(ghcb, offset, 7);
  // RDTSC passes no register to the hypervisor, so any of the four fields still marked valid can
  // only be left over from the earlier request.
  boot_regs regs = frame({0x0f, 0x31});
  ASSERT_FALSE(deliver(regs, boot::exit_rdtsc));
  EXPECT_EQ(exits(), strings{fake::ev::vmgexit_page(boot::exit_rdtsc, 0, 0)});
}

// --- CPUID through the page ---------------------------------------------------

TEST_F(VcHandler, CpuidWithoutATableSendsTheFullRegistersAndTakesTheFullAnswer) {
  struct {
    const char* what;
    bool osxsave;
    uint64_t xcr0_sent;
  } cases[] = {{"OSXSAVE set: XCR0 read", true, 7}, {"OSXSAVE clear: x87 only", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // XGETBV is available only while CR4.OSXSAVE is set. The fake's XCR0 stays 7 in both cases, so
    // sending 1 in the second shows that the handler did not read it.
    fake::sev.cr4 = c.osxsave ? arch::cr4_osxsave : 0;
    fake::sev.xcr0 = 7;
    uint64_t rax_in = 0, rcx_in = 0, xcr0_in = 0;
    // Captures what the handler sent and answers with values wider than 32 bits, so that a
    // truncation in either direction shows up.
    fake::sev.hv.exit_handlers[boot::exit_cpuid] = [&](fake::page_exit& exit) {
      rax_in = exit.input(field::rax);
      rcx_in = exit.input(field::rcx);
      xcr0_in = exit.input(field::xcr0);
      exit.output(field::rax, 0xaaaa000000000001ull);
      exit.output(field::rbx, 0xbbbb000000000002ull);
      exit.output(field::rcx, 0xcccc000000000003ull);
      exit.output(field::rdx, 0xdddd000000000004ull);
    };
    boot_regs regs = frame({0x0f, 0xa2});
    uint64_t rip = regs.rip;
    // Leaf 1 with bit 32 set as well. Without a table the register goes out as it is, upper half
    // included, whereas the table path looks at the low 32 bits.
    regs.rax = 0x100000001ull;
    regs.rcx = 0x200000000ull;
    ASSERT_FALSE(deliver(regs, boot::exit_cpuid));
    EXPECT_EQ(rax_in, 0x100000001ull);
    EXPECT_EQ(rcx_in, 0x200000000ull);
    EXPECT_EQ(xcr0_in, c.xcr0_sent);
    EXPECT_EQ(regs.rax, 0xaaaa000000000001ull);
    EXPECT_EQ(regs.rbx, 0xbbbb000000000002ull);
    EXPECT_EQ(regs.rcx, 0xcccc000000000003ull);
    EXPECT_EQ(regs.rdx, 0xdddd000000000004ull);
    EXPECT_EQ(regs.rip, rip + 2);
  }
}

TEST_F(VcHandler, XssGoesWithTheCompactedXsaveLeafOnlyWhenShadowStacksExist) {
  // The first row meets both conditions, leaf 0xd with sub-leaf 1 and shadow stacks present. The
  // others each drop one: the feature, the sub-leaf, then the leaf.
  struct {
    uint32_t leaf, subleaf;
    bool shadow_stacks;
    bool xss_sent;
  } cases[] = {
      {0xd, 1, true, true}, {0xd, 1, false, false}, {0xd, 0, true, false}, {0x7, 1, true, false}};
  fake::sev.msrs[boot::msr_xss] = 0x1800;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.leaf << "/" << c.subleaf << " shadow stacks " << c.shadow_stacks);
    // Writes the cached features directly. The fixture has marked them as read, so the handler
    // takes this word without running CPUID.
    boot::boot_cpu_features.feature_words[shadow_stack_word] = c.shadow_stacks ? 1u << shadow_stack_bit : 0;
    std::optional<uint64_t> xss;
    fake::sev.hv.exit_handlers[boot::exit_cpuid] = [&](fake::page_exit& exit) {
      exit.input(field::rax), exit.input(field::rcx), exit.input(field::xcr0);
      // Looked up as optional because a missing XSS is a correct outcome here, unlike the three
      // fields above, which go with each CPUID request.
      xss = exit.optional_input(field::xss);
      // All four registers have to come back, even as zeros, or the handler ends the boot.
      for (size_t reg : {field::rax, field::rbx, field::rcx, field::rdx}) exit.output(reg, 0);
    };
    boot_regs regs = frame({0x0f, 0xa2});
    regs.rax = c.leaf;
    regs.rcx = c.subleaf;
    ASSERT_FALSE(deliver(regs, boot::exit_cpuid));
    EXPECT_EQ(xss, c.xss_sent ? std::optional<uint64_t>(0x1800) : std::nullopt);
  }
}

// The feature test of the compacted XSAVE leaf reads the features on first use;
// those CPUIDs raise exceptions of their own that use the same page. The
// request must still go out clean and come back with its own answer.
TEST_F(VcHandler, ACpuidRaisedWhileTheFeaturesAreReadDoesNotDisturbTheRequest) {
  // Undoes the fixture's shortcut, so the feature query inside the handler has to run CPUID.
  boot::cpu_features_read = 0;
  // A highest standard leaf of 7 brings leaf 7 into range, and with it the shadow-stack bit set on
  // the next line.
  fake::sev.hv.cpuid[{0, 0}] = {7, 0, 0, 0};
  fake::sev.hv.cpuid[{7, 0}] = {0, 0, 1u << shadow_stack_bit, 0};
  fake::sev.hv.cpuid[{0xd, 1}] = {0x11, 0x22, 0x33, 0x44};
  fake::sev.msrs[boot::msr_xss] = 0x800;
  // A second page end gives the nested CPUID an address of its own, apart from that of the outer
  // instruction.
  code_at_page_end nested_code;
  uint64_t nested_rip = nested_code.place({0x0f, 0xa2});
  int nested = 0;
  // Re-enters the GHCB handler while the outer call is still running, as a real CPUID inside the
  // handler would. Both calls use the same page, so the outer request has to be written after the
  // features are known; otherwise the nested requests would overwrite it. A termination raised in
  // here is thrown out through the outer handler and caught in deliver.
  fake::processor.cpuid_trap = [&](uint32_t leaf, uint32_t subleaf) {
    ++nested;
    boot_regs inner{};
    inner.rip = nested_rip;
    inner.rax = leaf;
    inner.rcx = subleaf;
    boot::vc_handler_ghcb(&inner, boot::exit_cpuid);
    return arch::cpuid_result{uint32_t(inner.rax), uint32_t(inner.rbx), uint32_t(inner.rcx), uint32_t(inner.rdx)};
  };
  std::optional<uint64_t> xss;
  fake::sev.hv.exit_handlers[boot::exit_cpuid] = [&](fake::page_exit& exit) {
    auto leaf = uint32_t(exit.input(field::rax)), subleaf = uint32_t(exit.input(field::rcx));
    exit.input(field::xcr0);
    if (leaf == 0xd) xss = exit.optional_input(field::xss);
    // Leaves without a scripted answer return zeros, so whichever leaves the feature code reads,
    // the nested request completes.
    auto found = fake::sev.hv.cpuid.find({leaf, subleaf});
    arch::cpuid_result r = found == fake::sev.hv.cpuid.end() ? arch::cpuid_result{} : found->second;
    exit.output(field::rax, r.eax), exit.output(field::rbx, r.ebx);
    exit.output(field::rcx, r.ecx), exit.output(field::rdx, r.edx);
  };

  boot_regs regs = frame({0x0f, 0xa2});
  regs.rax = 0xd;
  regs.rcx = 1;
  ASSERT_FALSE(deliver(regs, boot::exit_cpuid));
  // Without a nested exception the remaining checks would prove nothing.
  EXPECT_GT(nested, 0);
  // XSS was sent, so the nested answers had already been read and the shadow-stack bit seen when
  // the request was built.
  EXPECT_EQ(xss, std::optional<uint64_t>(0x800));
  EXPECT_EQ(regs.rax, 0x11u);
  EXPECT_EQ(regs.rbx, 0x22u);
  EXPECT_EQ(regs.rcx, 0x33u);
  EXPECT_EQ(regs.rdx, 0x44u);
  strings all = exits();
  EXPECT_EQ(all.size(), size_t(nested) + 1) << "one exit per nested CPUID, then the request";
}

TEST_F(VcHandler, CpuidWithATableAsksTheHypervisorOnlyForWhatTheTableCannotKnow) {
  add_entry(0x0, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65);
  // The local APIC bit, EDX bit 9, is left out of the table entry, so that finding it in the
  // result proves it came from the hypervisor.
  add_entry(0x1, 0, 0x00a00f11, 0x00000800, 0, 0x178bfbff & ~(1u << 9));
  add_entry(0x40000000, 0, 0x40000001, 0, 0, 0);
  boot::cpuid_std_max = 0xd;
  boot::cpuid_hyp_max = 0x40000001;
  // The answer merges both sources: EBX is 0x00000800 from the table with APIC id 5 in bits 31:24,
  // giving 0x05000800, and EDX 0x178bf9ff gains bit 9, giving 0x178bfbff.
  fake::sev.hv.cpuid[{1, 0}] = {0, 0x05000000, 0, 1u << 9};  // APIC id 5, local APIC
  // The plain entry is asked for with sub-leaf 3 and still found under sub-leaf 0, since leaf 0
  // has no sub-leaves. Leaf 5 lies below the maximum 0xd but has no entry, and 0x40000005 lies
  // above 0x40000001; both read as zeros, with no fallback to the hypervisor.
  struct {
    const char* what;
    uint32_t leaf, subleaf;
    arch::cpuid_result expected;
    size_t page_exits;
  } cases[] = {
      {"plain entry", 0x0, 3, {0xd, 0x68747541, 0x444d4163, 0x69746e65}, 0},
      {"APIC id and local APIC from the hypervisor", 0x1, 0, {0x00a00f11, 0x05000800, 0, 0x178bfbff}, 1},
      {"missing within the standard range", 0x5, 0, {0, 0, 0, 0}, 0},
      {"outside every range", 0x40000005, 0, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::sev.clear_log();
    boot_regs regs = frame({0x0f, 0xa2});
    regs.rax = 0xffffffff00000000ull | c.leaf;
    regs.rcx = c.subleaf;
    regs.rbx = regs.rdx = ~0ull;
    ASSERT_FALSE(deliver(regs, boot::exit_cpuid));
    EXPECT_EQ(regs.rax, c.expected.eax);
    EXPECT_EQ(regs.rbx, c.expected.ebx);
    EXPECT_EQ(regs.rcx, c.expected.ecx);
    EXPECT_EQ(regs.rdx, c.expected.edx);
    // At most one page exit, and that for leaf 1 alone, whose processor-specific bits the table
    // cannot hold.
    EXPECT_EQ(exits().size(), c.page_exits);
  }
}

TEST_F(VcHandler, CpuidFailuresEndTheBoot) {
  // In an override, the first number 2 makes the hypervisor report an error, and the list names
  // registers it leaves out of its answer. The scripted exception is not passed on to the
  // interrupted code: the boot ends there too.
  struct {
    const char* what;
    std::function<void()> arrange;
    uint32_t leaf, subleaf;
  } cases[] = {
      {"hypervisor error", [] { fake::sev.hv.page_overrides.push_back({2, 0, {}}); }, 1, 0},
      {"exception to forward", [] { fake::script_exception(13, 0); }, 1, 0},
      {"RBX not returned", [] { fake::sev.hv.page_overrides.push_back({0, 0, {field::rbx}}); }, 1, 0},
      {"RDX not returned", [] { fake::sev.hv.page_overrides.push_back({0, 0, {field::rdx}}); }, 1, 0},
      {"table cannot size the compacted XSAVE area",
       [] {
         // An entry for leaf 0xd sub-leaf 1 exists, but its EAX of 0 offers no compacted format,
         // so the handler ends the boot instead of returning a size.
         add_entry(0xd, 1, 0, 0, 0, 0);  // neither XSAVEC nor XSAVES
         boot::cpuid_std_max = 0xd;
       },
       0xd, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset_sev_machine();
    fake::sev.set_sev_status(boot::guest_encryption_status);
    // The last case fills the table, so each case starts from an empty one, and arrange has to run
    // after this.
    clear_table();
    c.arrange();
    boot_regs regs = frame({0x0f, 0xa2});
    uint64_t rip = regs.rip;
    regs.rax = c.leaf;
    regs.rcx = c.subleaf;
    expect_unhandled(deliver(regs, boot::exit_cpuid));
    EXPECT_EQ(regs.rip, rip);
  }
}

// --- Port I/O -------------------------------------------------------------------

TEST_F(VcHandler, PortExitInformationNamesDirectionFormSizesSegmentAndPort) {
  constexpr uint64_t rdx = 0xabcd0000000103f8ull;  // port 0x3f8 in bits 15:0
  // The low half is a sum: 0x1 for IN, 0x4 string, 0x8 repeat, 0x10, 0x20 or 0x40 for one, two or
  // four bytes, 0x100 or 0x200 for 32-bit or 64-bit addresses, and 0xc00 for segment DS on output
  // strings. The port sits in bits 31:16. REP INSB is thus 0x200 + 0x10 + 0x8 + 0x4 + 0x1 = 0x21d.
  // REX.W leaves the size at four bytes, and the CS prefix 0x2e leaves the segment at DS.
  struct {
    const char* what;
    bytes instruction;
    uint64_t info;
  } cases[] = {
      {"IN AL, imm8 (port 0x80, not sign-extended)", {0xe4, 0x80}, 0x00800211},
      {"IN EAX, imm8", {0xe5, 0x71}, 0x00710241},
      {"IN AX, imm8", {0x66, 0xe5, 0x71}, 0x00710221},
      {"OUT imm8, AL", {0xe6, 0x70}, 0x00700210},
      {"OUT imm8, EAX", {0xe7, 0x70}, 0x00700240},
      {"IN AL, DX", {0xec}, 0x03f80211},
      {"IN EAX, DX", {0xed}, 0x03f80241},
      {"IN AX, DX", {0x66, 0xed}, 0x03f80221},
      {"IN EAX, DX with REX.W", {0x48, 0xed}, 0x03f80241},
      {"OUT DX, AL", {0xee}, 0x03f80210},
      {"OUT DX, AX", {0x66, 0xef}, 0x03f80220},
      {"OUT DX, EAX", {0xef}, 0x03f80240},
      {"INSB", {0x6c}, 0x03f80215},
      {"REP INSB", {0xf3, 0x6c}, 0x03f8021d},
      {"REP INSD, 32-bit addresses", {0x67, 0xf3, 0x6d}, 0x03f8014d},
      {"REP INSW, 32-bit addresses", {0x66, 0x67, 0xf3, 0x6d}, 0x03f8012d},
      {"OUTSB (DS)", {0x6e}, 0x03f80e14},
      {"OUTSW", {0x66, 0x6f}, 0x03f80e24},
      {"REPNE OUTSD", {0xf2, 0x6f}, 0x03f80e4c},
      {"REP behind a segment prefix", {0xf3, 0x2e, 0x6e}, 0x03f80e1c},
  };
  std::vector<uint8_t> memory(16, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::sev.clear_log();
    boot_regs regs = frame(c.instruction);
    uint64_t rip = regs.rip;
    regs.rdx = rdx;
    // One repetition is left, so a REP form finishes in one delivery and the instruction pointer
    // can be checked in the same way for each case.
    regs.rcx = 1;
    regs.rsi = regs.rdi = reinterpret_cast<uint64_t>(memory.data());
    ASSERT_FALSE(deliver(regs, boot::exit_ioio));
    // The second information field is the element count: 1 for each string form here, 0 when the
    // data travels in RAX.
    uint64_t count = (c.info & boot::ioio::string) ? 1 : 0;
    EXPECT_EQ(exits(), strings{fake::ev::vmgexit_page(boot::exit_ioio, c.info, count)});
    EXPECT_EQ(regs.rip, rip + c.instruction.size());
  }
}

TEST_F(VcHandler, InReplacesOnlyTheRegisterPartItsSizeNames) {
  struct {
    const char* what;
    bytes instruction;
    uint64_t rax_after;
  } cases[] = {
      {"IN AL, DX keeps bits 63:8", {0xec}, 0x11223344556677abull},
      {"IN AX, DX keeps bits 63:16", {0x66, 0xed}, 0x112233445566cdabull},
      {"IN EAX, DX clears bits 63:32", {0xed}, 0x0000000001efcdabull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The port returns these bytes lowest first: AL is 0xab, AX 0xcdab and EAX 0x01efcdab. They
    // are set again for each case so that each read begins at 0xab.
    fake::sev_ports.input[0x71] = {0xab, 0xcd, 0xef, 0x01};
    boot_regs regs = frame(c.instruction);
    // A byte or word write leaves the rest of RAX alone, while a doubleword write clears bits
    // 63:32, as on the processor.
    regs.rax = 0x1122334455667788ull;
    regs.rdx = 0x71;
    ASSERT_FALSE(deliver(regs, boot::exit_ioio));
    EXPECT_EQ(regs.rax, c.rax_after);
  }
}

TEST_F(VcHandler, OutSendsOnlyTheRegisterPartToThePortInTheLowBitsOfRdx) {
  struct {
    const char* what;
    bytes instruction;
    bytes sent;
  } cases[] = {
      {"OUT DX, AL", {0xee}, {0x41}},
      {"OUT DX, AX", {0x66, 0xef}, {0x41, 0x00}},
      {"OUT DX, EAX", {0xef}, {0x41, 0x00, 0xfe, 0xca}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::sev_ports.written.clear();
    boot_regs regs = frame(c.instruction);
    // AL is 0x41, AX 0x0041 and EAX 0xcafe0041, sent lowest byte first. The upper bits are set so
    // that sending too much is noticed.
    regs.rax = 0xdeadbeefcafe0041ull;  // the fake reports a RAX wider than the access
    regs.rdx = 0x123456789abc0080ull;
    ASSERT_FALSE(deliver(regs, boot::exit_ioio));
    // Comparing the whole map also shows that no other port was written, such as one formed from
    // the higher bits of RDX.
    EXPECT_EQ(fake::sev_ports.written, (std::map<uint16_t, bytes>{{0x80, c.sent}}));
  }
}

// A repeated string instruction, delivered until it completes: the count of
// every pass, with the instruction pointer held until the last.
TEST_F(VcHandler, RepeatedStringInstructionsGoInPassesOfOneSharedBuffer) {
  // A pass carries at most 2032 bytes. 3000 bytes go as 2032 + 968; 600 doublewords go as 508 +
  // 92, as 2032 / 4 = 508; 1016 words fill one pass exactly and must not cause an empty second
  // one. RCX 0 still makes one exit, with count 0, and then completes.
  struct {
    const char* what;
    bytes instruction;
    bool in;
    uint64_t size, rcx;
    std::vector<uint64_t> passes;
  } cases[] = {
      {"REP INSB of 3000 bytes", {0xf3, 0x6c}, true, 1, 3000, {2032, 968}},
      {"REP OUTSD of 600 doublewords", {0xf3, 0x6f}, false, 4, 600, {508, 92}},
      {"REP INSW filling the buffer exactly", {0x66, 0xf3, 0x6d}, true, 2, 1016, {1016}},
      {"REP OUTSB with RCX 0", {0xf3, 0x6e}, false, 1, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::install_sev_devices();
    uint64_t total = c.rcx * c.size;
    // The 16 spare bytes of 0xee behind the data reveal an input that writes too far.
    bytes data(total), memory(total + 16, 0xee);
    // Multiples of 7 alone would repeat every 256 bytes. The i / 251 term shifts each stretch, so
    // byte 0 is 0 but byte 256 is 1, and a chunk copied to the wrong offset is detected.
    for (uint64_t i = 0; i < total; ++i) data[i] = uint8_t(i * 7 + i / 251);
    if (c.in)
      fake::sev_ports.input[0x60].assign(data.begin(), data.end());
    else
      memcpy(memory.data(), data.data(), total);
    boot_regs regs = frame(c.instruction);
    uint64_t rip = regs.rip, base = reinterpret_cast<uint64_t>(memory.data());
    regs.rdx = 0x60;
    regs.rcx = c.rcx;
    regs.rsi = regs.rdi = base;
    std::vector<uint64_t> passes;
    // Delivering the same frame again is what the processor does when the instruction pointer
    // still names the instruction. The limit of 8 turns an instruction that never finishes into a
    // failure instead of a hang.
    for (int pass = 0; pass < 8 && regs.rip == rip; ++pass) {
      ASSERT_FALSE(deliver(regs, boot::exit_ioio));
      passes.push_back(fake::sev_ports.exits.back().count);
      if (regs.rip == rip) {
        EXPECT_NE(regs.rcx, 0u) << "held with nothing left";
      }
    }
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(regs.rip, rip + c.instruction.size());
    EXPECT_EQ(regs.rcx, 0u);
    // INS advances RDI and OUTS advances RSI, by the total number of bytes over all passes.
    EXPECT_EQ(c.in ? regs.rdi : regs.rsi, base + total);
    EXPECT_EQ(c.in ? regs.rsi : regs.rdi, base) << "the other pointer stays";
    if (c.in) {
      EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin()));
      EXPECT_EQ(memory[total], 0xee) << "nothing past the count";
    } else {
      // With RCX 0 nothing was written, so the map lookup creates an empty entry, which equals the
      // empty data.
      EXPECT_EQ(fake::sev_ports.written[0x60], data);
    }
  }
}

TEST_F(VcHandler, ARepeatCountAbove4GiBStillShrinks) {
  // Taking the low 32 bits of RCX (here 0) as the count would never bring RCX
  // to 0: the instruction would run again for ever.
  bytes memory(2048);
  boot_regs regs = frame({0xf3, 0x6c});
  uint64_t rip = regs.rip;
  // The smallest count whose low 32 bits are zero.
  regs.rcx = 0x100000000ull;
  regs.rdi = reinterpret_cast<uint64_t>(memory.data());
  ASSERT_FALSE(deliver(regs, boot::exit_ioio));
  // The full count is capped at the buffer's 2032 bytes, which also fits the 2048 bytes of memory
  // above.
  EXPECT_EQ(fake::sev_ports.exits.back().count, 2032u);
  EXPECT_EQ(regs.rcx, 0x100000000ull - 2032);
  // Repetitions remain, so the instruction has to run again.
  EXPECT_EQ(regs.rip, rip);
}

TEST_F(VcHandler, AStringInstructionWithoutRepeatMovesOneElementWhateverRcx) {
  bytes memory = {0x34, 0x12, 0x78, 0x56};
  boot_regs regs = frame({0x66, 0x6f});  // OUTSW
  uint64_t rip = regs.rip, base = reinterpret_cast<uint64_t>(memory.data());
  // RCX counts only under a repeat prefix. Here one word moves and RCX keeps its 5.
  regs.rcx = 5;
  regs.rdx = 0x60;
  regs.rsi = base;
  ASSERT_FALSE(deliver(regs, boot::exit_ioio));
  EXPECT_EQ(fake::sev_ports.written[0x60], (bytes{0x34, 0x12}));
  EXPECT_EQ(regs.rsi, base + 2);
  EXPECT_EQ(regs.rcx, 5u);
  EXPECT_EQ(regs.rip, rip + 2);
}

TEST_F(VcHandler, WithTheDirectionFlagSetElementsGoDownwards) {
  // REP INSB, 4 bytes: at RDI, RDI - 1, RDI - 2, RDI - 3.
  bytes memory(8, 0xee);
  fake::sev_ports.input[0x60] = {1, 2, 3, 4};
  boot_regs regs = frame({0xf3, 0x6c});
  // The inputs 1, 2, 3, 4 go to indexes 5, 4, 3, 2, so memory reads 4, 3, 2, 1 from index 2
  // upwards. RDI ends one element below the last one written, at index 1.
  uint64_t top = reinterpret_cast<uint64_t>(&memory[5]);
  regs.rflags |= direction_flag;
  regs.rcx = 4;
  regs.rdx = 0x60;
  regs.rdi = top;
  ASSERT_FALSE(deliver(regs, boot::exit_ioio));
  EXPECT_EQ(memory, (bytes{0xee, 0xee, 4, 3, 2, 1, 0xee, 0xee}));
  EXPECT_EQ(regs.rdi, top - 4);

  // REP OUTSW, 3 words: from RSI, RSI - 2, RSI - 4, sent in that order.
  bytes words = {0x11, 0x10, 0x21, 0x20, 0x31, 0x30};
  regs = frame({0x66, 0xf3, 0x6f});
  // Starts at the last word. Only the order of the words is reversed: each word still goes out low
  // byte first, 0x31 then 0x30. RSI ends 6 bytes lower, one word below the buffer, as an address
  // that is not read.
  uint64_t last = reinterpret_cast<uint64_t>(&words[4]);
  regs.rflags |= direction_flag;
  regs.rcx = 3;
  regs.rdx = 0x61;
  regs.rsi = last;
  ASSERT_FALSE(deliver(regs, boot::exit_ioio));
  EXPECT_EQ(fake::sev_ports.written[0x61], (bytes{0x31, 0x30, 0x21, 0x20, 0x11, 0x10}));
  EXPECT_EQ(regs.rsi, last - 6);
}

TEST_F(VcHandler, PortFailuresEndTheBootBeforeMemoryOrRegistersChange) {
  // The string cases fail after the exit was made, when input could already be waiting in the
  // shared buffer. The handler has to check the outcome before it copies that data or moves RDI
  // and RCX.
  struct {
    const char* what;
    bytes instruction;
    std::function<void()> arrange;
  } cases[] = {
      {"OUT refused", {0xee}, [] { fake::sev.hv.page_overrides.push_back({2, 0, {}}); }},
      {"IN without RAX", {0xec}, [] { fake::sev.hv.page_overrides.push_back({0, 0, {field::rax}}); }},
      {"REP INSB answered with #GP", {0xf3, 0x6c}, [] { fake::script_exception(13, 0); }},
      {"INSB answered with #UD", {0x6c}, [] { fake::script_exception(6); }},
      {"INSB answered with an event that is no exception", {0x6c}, [] { fake::script_exception(13, 0, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset_sev_machine();
    fake::sev.set_sev_status(boot::guest_encryption_status);
    // The devices go in after the machine reset and before arrange, so each case has working ports
    // and a script of its own.
    fake::install_sev_devices();
    c.arrange();
    bytes memory(8, 0xee);
    // Real input is waiting, so a handler that copied before checking would change the 0xee bytes.
    fake::sev_ports.input[0x60] = {1, 2, 3, 4};
    boot_regs regs = frame(c.instruction);
    // The whole frame is copied and each later assignment is made to both, so one memcmp covers
    // every register, the instruction pointer included.
    boot_regs before = regs;
    regs.rax = before.rax = 0x1234;
    regs.rcx = before.rcx = 4;
    regs.rdx = before.rdx = 0x60;
    regs.rdi = before.rdi = reinterpret_cast<uint64_t>(memory.data());
    expect_unhandled(deliver(regs, boot::exit_ioio));
    EXPECT_EQ(memcmp(&regs, &before, sizeof regs), 0);
    EXPECT_EQ(memory, bytes(8, 0xee));
  }
}

// --- Time stamps ----------------------------------------------------------------

TEST_F(VcHandler, TimeStampReadsReturnTheHypervisorsCounter) {
  // The counter is split over two registers: the low 32 bits 0x00000123 go to RAX and the high 32
  // bits 0x00000045 to RDX. The ones filled in below show that both are zero-extended.
  fake::sev_tsc.value = 0x0000004500000123ull;
  fake::sev_tsc.aux = 3;
  boot_regs regs = frame({0x0f, 0x31});
  uint64_t rip = regs.rip;
  regs.rax = regs.rdx = regs.rcx = ~0ull;
  ASSERT_FALSE(deliver(regs, boot::exit_rdtsc));
  EXPECT_EQ(regs.rax, 0x123u);
  EXPECT_EQ(regs.rdx, 0x45u);
  EXPECT_EQ(regs.rcx, ~0ull) << "RDTSC leaves RCX";
  EXPECT_EQ(regs.rip, rip + 2);

  regs = frame({0x0f, 0x01, 0xf9});
  rip = regs.rip;
  ASSERT_FALSE(deliver(regs, boot::exit_rdtscp));
  // The fake's counter has moved on by 0x100 since the first read, so RDTSCP made a request of its
  // own and did not reuse the earlier value.
  EXPECT_EQ(regs.rax, 0x223u);
  EXPECT_EQ(regs.rdx, 0x45u);
  // Unlike RDTSC, RDTSCP also returns the auxiliary value in RCX.
  EXPECT_EQ(regs.rcx, 3u);
  EXPECT_EQ(regs.rip, rip + 3);
  EXPECT_EQ(exits(), (strings{fake::ev::vmgexit_page(boot::exit_rdtsc, 0, 0),
                              fake::ev::vmgexit_page(boot::exit_rdtscp, 0, 0)}));
}

TEST_F(VcHandler, TimeStampFailuresEndTheBoot) {
  // With Secure TSC the handler ends the boot without asking for a time stamp. In the other cases
  // the request is made and its answer is refused or incomplete.
  struct {
    const char* what;
    bytes instruction;
    uint64_t exit_code;
    std::function<void()> arrange;
    bool asks_hypervisor;
  } cases[] = {
      {"RDTSCP on a Secure TSC guest", {0x0f, 0x01, 0xf9}, boot::exit_rdtscp,
       [] { boot::guest_encryption_status |= boot::sev_status_secure_tsc; }, false},
      {"RDTSC on a Secure TSC guest", {0x0f, 0x31}, boot::exit_rdtsc,
       [] { boot::guest_encryption_status |= boot::sev_status_secure_tsc; }, false},
      {"RDTSCP without RCX", {0x0f, 0x01, 0xf9}, boot::exit_rdtscp,
       [] { fake::sev.hv.page_overrides.push_back({0, 0, {field::rcx}}); }, true},
      {"RDTSC without RDX", {0x0f, 0x31}, boot::exit_rdtsc,
       [] { fake::sev.hv.page_overrides.push_back({0, 0, {field::rdx}}); }, true},
      {"RDTSC refused", {0x0f, 0x31}, boot::exit_rdtsc,
       [] { fake::sev.hv.page_overrides.push_back({2, 0, {}}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first two cases add the Secure TSC bit to this global, so it is set back before each
    // case.
    boot::guest_encryption_status = boot::sev_status_sev | boot::sev_status_es;
    fake::reset_sev_machine();
    fake::install_sev_devices();
    c.arrange();
    boot_regs regs = frame(c.instruction);
    // A known value in all three registers shows that an incomplete answer is not stored in part:
    // with RDX missing, RAX must stay 0x77 too.
    regs.rax = regs.rcx = regs.rdx = 0x77;
    expect_unhandled(deliver(regs, c.exit_code));
    EXPECT_EQ(regs.rax, 0x77u);
    EXPECT_EQ(regs.rcx, 0x77u);
    EXPECT_EQ(regs.rdx, 0x77u);
    // Tells the two ways of failing apart: no counter read when the handler gave up beforehand,
    // one when the answer was at fault.
    EXPECT_EQ(fake::sev_tsc.reads, c.asks_hypervisor ? 1u : 0u);
  }
}

}  // namespace
