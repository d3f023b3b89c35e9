// The simulated SEV machine itself: the hypervisor's answers in both GHCB
// protocols, its bookkeeping of valid bits, and the builders. Guest code is
// tested elsewhere; here the requests are written by hand.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "arch/control_registers.h"
#include "arch/cpuid.h"
#include "arch/msr.h"
#include "arch/paging.h"
#include "arch/sev_instructions.h"
#include "fake_sev_machine.h"
#include "fake_sev_ports.h"
#include "sev_fixtures.h"

namespace {

using strings = std::vector<std::string>;
using fake::sev;

using namespace fake::hv_field;

// Runs one round trip of the MSR protocol: the request goes into the GHCB MSR, the exit lets the
// simulated hypervisor act on it, and the answer is read back from the same MSR. One call
// therefore leaves three log entries, a write, an exit and a read.
uint64_t exchange(uint64_t request) {
  arch::write_msr(fake::msr_ghcb_address, request);
  arch::vmgexit();
  return arch::read_msr(fake::msr_ghcb_address);
}

class machine : public fake::sev_machine_test {
 protected:
  // A GHCB page filled the way a CPUID request through the page is.
  void cpuid_request(uint32_t leaf, uint32_t subleaf) {
    // Zeroing the page also clears the valid bitmap, so after the calls below only this request's
    // own fields are marked. A bit left from an earlier exit would be recorded as a stale
    // register.
    memset(page.data(), 0, 4096);
    uint16_t version = 2;
    // The version is a two-byte field and is copied in directly, while the register and exit
    // fields go through set_ghcb_field, which also marks them valid.
    memcpy(page.data() + protocol_version, &version, sizeof version);
    fake::set_ghcb_field(page.data(), rax, leaf);
    fake::set_ghcb_field(page.data(), rcx, subleaf);
    fake::set_ghcb_field(page.data(), xcr0, 1);
    fake::set_ghcb_field(page.data(), exit_code, 0x72);
    fake::set_ghcb_field(page.data(), exit_info_1, 0);
    fake::set_ghcb_field(page.data(), exit_info_2, 0);
  }
  void page_exit() {
    // The page is aligned, so the low twelve bits of the MSR are zero. That is what tells the
    // hypervisor to read a request from the page instead of decoding the MSR value itself.
    arch::write_msr(fake::msr_ghcb_address, page.address());
    arch::vmgexit();
  }
  uint64_t field(size_t offset) const { return fake::ghcb_field(page.data(), offset); }
  bool valid(size_t offset) const { return fake::ghcb_field_is_valid(page.data(), offset); }

  fake::aligned_pages page;
};

TEST_F(machine, MsrProtocolDefaultsAnswerAsTheGhcbSpecificationSays) {
  // Four different register values show which register each answer came from, and the processor's
  // table differs from all of them, so an answer taken from the wrong table would be noticed.
  sev.hv.cpuid[{0x8000001f, 0}] = {0x1b, 0x33, 0xc, 0xd};
  fake::processor.cpuid[{0x8000001f, 0}] = {0xffff, 0xffff, 0xffff, 0xffff};  // the CPU's, not asked
  // The low twelve bits hold the request or response code and the payload sits above them. For
  // CPUID the value is in bits 63:32, so EAX 0x1b gives 0x1b00000005. Feature bits 0 and 5 are
  // 0x21, which shifted by twelve and joined with 0x081 gives 0x21081. The page state request
  // carries operation 2 from bit 52 up and frame 0x77 from bit 12 up.
  struct {
    uint64_t request, response;
  } const cases[] = {
      {0x002, fake::sev_info_response(2, 1, 51)},
      {fake::cpuid_request(0x8000001f, 0), 0x0000001b00000005},
      {fake::cpuid_request(0x8000001f, 1), 0x0000003300000005},
      {fake::cpuid_request(0x8000001f, 3), 0x0000000d00000005},
      {0x0000000123456012, 0x0000000123456013},
      {0x080, (1u << 0 | 1u << 5) << 12 | 0x081},
      {2ull << 52 | 0x77ull << 12 | 0x014, 0x015},
      {0x016, 0x017},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.response) << std::hex << c.request;
  // The loop's requests also leave state behind. Frame 0x123456 of the registration is kept as the
  // byte address 0x123456000.
  EXPECT_EQ(sev.hv.registered_page, 0x123456000u);
  ASSERT_EQ(sev.hv.page_state_changes.size(), 1u);
  EXPECT_EQ(sev.hv.page_state_changes[0].frame, 0x77u);
  EXPECT_EQ(sev.hv.page_state_changes[0].operation, 2u);
  EXPECT_EQ(sev.hv.run_vmpl_requests, std::vector<uint32_t>{0});
}

TEST_F(machine, LogsEachExchangeInOrder) {
  exchange(0x002);
  EXPECT_EQ(sev.log, (strings{fake::ev::wrmsr(fake::msr_ghcb_address, 0x002),
                              fake::ev::vmgexit_msr(0x002, fake::sev_info_response(2, 1, 51)),
                              fake::ev::rdmsr(fake::msr_ghcb_address, fake::sev_info_response(2, 1, 51))}));
}

TEST_F(machine, ScriptedMsrAnswersAreOneShotAndHandlersReplaceable) {
  // The scripted answer names frame 0x999999, not the requested 0x123456, so it cannot be mistaken
  // for the default one. The second exchange finds the queue empty and gets the default again.
  sev.hv.msr_responses.push_back(0x0000000999999013);
  EXPECT_EQ(exchange(0x0000000123456012), 0x0000000999999013u);
  EXPECT_EQ(exchange(0x0000000123456012), 0x0000000123456013u);

  // Handlers are keyed by the request code, and what they return becomes the whole MSR value.
  sev.hv.msr_handlers[0x080] = [](uint64_t) { return uint64_t(0x082); };
  EXPECT_EQ(exchange(0x080), 0x082u);
}

TEST_F(machine, TerminationRequestsThrowWithTheReason) {
  // The exception comes out of the exit itself, so FAIL is reached only if the exit returned to
  // the guest.
  try {
    exchange(fake::termination_request(1, 5));
    FAIL() << "the guest went on";
  } catch (const fake::terminated& t) {
    EXPECT_EQ(t.reason_set, 1u);
    EXPECT_EQ(t.reason_code, 5u);
    EXPECT_FALSE(t.through_page);
  }
  EXPECT_EQ(sev.events({"terminate"}), strings{fake::ev::terminate(1, 5)});

  memset(page.data(), 0, 4096);
  fake::set_ghcb_field(page.data(), exit_code, 0x8000fffe);
  // The reason is packed into the first exit field, set in bits 3:0 and code from bit 4 up: 0x20
  // is set 0, code 2. The second exit field is passed on unchanged as the extra value.
  fake::set_ghcb_field(page.data(), exit_info_1, 0x20);
  fake::set_ghcb_field(page.data(), exit_info_2, 0x8);
  try {
    page_exit();
    FAIL() << "the guest went on";
  } catch (const fake::terminated& t) {
    EXPECT_EQ(t.reason_set, 0u);
    EXPECT_EQ(t.reason_code, 2u);
    EXPECT_EQ(t.extra, 8u);
    EXPECT_TRUE(t.through_page);
  }
}

TEST_F(machine, PageCpuidAnswersFromTheHypervisorAndMarksExactlyItsRegisters) {
  sev.hv.cpuid[{7, 1}] = {1, 2, 3, 4};
  fake::processor.cpuid[{7, 1}] = {9, 9, 9, 9};
  cpuid_request(7, 1);
  page_exit();
  EXPECT_EQ(sev.events({"vmgexit"}), strings{fake::ev::vmgexit_page(0x72, 0, 0)});
  EXPECT_EQ((std::vector<uint64_t>{field(rax), field(rbx), field(rcx), field(rdx)}),
            (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(valid(rax) && valid(rbx) && valid(rcx) && valid(rdx));
  // After the exit the bitmap describes the answer and no longer the request, so the bits the
  // guest set for its inputs have to be gone.
  EXPECT_FALSE(valid(xcr0)) << "the guest's inputs are not returned";
  EXPECT_FALSE(valid(exit_code));
  EXPECT_EQ(field(exit_info_1), 0u);
}

TEST_F(machine, RegistersNotReturnedArePoisonedAndInvalid) {
  // This handler takes the three inputs of a CPUID request but returns RAX alone. RCX arrived as a
  // valid input and must still come back poisoned, so a guest that skips the valid bits cannot
  // pass by reading its own leftovers.
  sev.hv.exit_handlers[0x72] = [](fake::page_exit& exit) {
    exit.input(rax);
    exit.input(rcx);
    exit.input(xcr0);
    exit.output(rax, 5);
  };
  cpuid_request(0, 0);
  page_exit();
  EXPECT_EQ(field(rax), 5u);
  EXPECT_TRUE(valid(rax));
  for (size_t reg : {rbx, rcx, rdx}) {
    EXPECT_EQ(field(reg), fake::ghcb_poison) << std::hex << reg;
    EXPECT_FALSE(valid(reg)) << std::hex << reg;
  }
}

TEST_F(machine, ScriptedPageResultAndWithheldValidBits) {
  // An override holds the two exit result fields and then the registers whose valid bits are
  // withheld. RBX loses its bit here while RAX keeps the one from the normal answer.
  sev.hv.page_overrides.push_back({1, 0x80000b0e, {rbx}});
  cpuid_request(0, 0);
  page_exit();
  EXPECT_EQ(field(exit_info_1), 1u);
  EXPECT_EQ(field(exit_info_2), 0x80000b0eu);
  EXPECT_FALSE(valid(rbx));
  EXPECT_TRUE(valid(rax));
}

// The faults the hypervisor exists to catch; the fixture would fail on them,
// so each case takes the errors out before the test ends.
TEST_F(machine, ProtocolFaultsAreRecorded) {
  // Each spoiler damages one thing in an otherwise correct request. The bitmap has one bit for
  // every eight bytes of the page, so a field's bit is in byte offset / 64 at position offset / 8
  // % 8. Offset 0x3e8, for example, is quadword 125: byte 15, bit 5.
  struct {
    const char* name;
    void (*spoil)(uint8_t* page);
    const char* expected;
  } const cases[] = {
      {"stale register", [](uint8_t* p) { fake::set_ghcb_field(p, rbx, 0); }, "exit 72: stale valid bit of RBX"},
      {"missing XCR0", [](uint8_t* p) { p[valid_bitmap + xcr0 / 64] &= ~uint8_t(1u << (xcr0 / 8 % 8)); },
       "exit 72: XCR0 not marked valid"},
      {"version 0", [](uint8_t* p) { memset(p + protocol_version, 0, 2); }, "exit 72: protocol version field 0"},
  };
  for (const auto& c : cases) {
    cpuid_request(0, 0);
    c.spoil(page.data());
    page_exit();
    EXPECT_EQ(sev.errors, strings{c.expected}) << c.name;
    // The comparison above is with the whole list, so an error left here would also break the next
    // case.
    sev.errors.clear();
  }

  // A returned register left valid is stale in the next request, which did
  // not invalidate the page first.
  cpuid_request(0, 0);
  page_exit();
  fake::set_ghcb_field(page.data(), rax, 0);
  fake::set_ghcb_field(page.data(), rcx, 0);
  fake::set_ghcb_field(page.data(), xcr0, 1);
  fake::set_ghcb_field(page.data(), exit_code, 0x72);
  fake::set_ghcb_field(page.data(), exit_info_1, 0);
  fake::set_ghcb_field(page.data(), exit_info_2, 0);
  page_exit();
  // RAX and RCX do not appear because the second request set them again as inputs. RBX and RDX are
  // valid only from the first answer.
  EXPECT_EQ(sev.errors, (strings{"exit 72: stale valid bit of RDX", "exit 72: stale valid bit of RBX"}));
  sev.errors.clear();
}

TEST_F(machine, SnpPageRequestsMustComeFromTheRegisteredPage) {
  // Bits 0, 1 and 2 are SEV, SEV-ES and SNP. Only with the SNP bit does the machine insist on a
  // registered page; the earlier tests make page exits without registering.
  sev.set_sev_status(0x7);
  cpuid_request(0, 0);
  page_exit();
  ASSERT_EQ(sev.errors.size(), 1u);
  EXPECT_NE(sev.errors[0].find("registered page is 0"), std::string::npos) << sev.errors[0];
  sev.errors.clear();

  // Registration sends the page address with 0x012 in its free low bits. Once it is confirmed, the
  // same CPUID request that failed above passes.
  EXPECT_EQ(exchange(page.address() | 0x012), page.address() | 0x013);
  cpuid_request(0, 0);
  page_exit();
  EXPECT_TRUE(sev.errors.empty());
}

TEST_F(machine, UnknownRequestOrUnmappedPageIsAnError) {
  // The first value has an unknown request code. The other two have zero low bits, so they are
  // taken as page addresses, neither of which is usable.
  for (uint64_t value : {0x0ffull, 0x0ull, 0x1000ull /* the host never maps the second page */}) {
    exchange(value);
    EXPECT_EQ(sev.errors.size(), 1u) << std::hex << value;
    sev.errors.clear();
  }
}

// A string IOIO exit moves its elements through the page's shared buffer; a
// scratch address or count that leaves it is refused before any byte moves.
TEST_F(machine, IoioStringExitsStayInsideTheSharedBuffer) {
  fake::install_sev_devices();
  fake::aligned_pages pages(2);  // the page and what follows it
  uint8_t* ghcb = pages.data();
  // The exit information is laid out as for an SVM IOIO intercept: port in bits 31:16, 0x200 for
  // 64-bit addressing, 0x4 for a string operation, 0x1 for input. The element size, 0x10 for bytes
  // or 0x20 for words, is added for each case.
  constexpr uint64_t string_in = 0x60ull << 16 | 0x200 | 0x4 | 0x1;  // 64-bit addresses, port 0x60
  constexpr uint64_t bytes = 0x10, words = 0x20;
  // The cases sit on both edges of the buffer. In the last one, 2^63 words of two bytes make 2^64
  // bytes, which is zero in 64 bits, so a bound check on the product alone would accept it.
  struct {
    const char* name;
    uint64_t scratch_offset, size, count;
    bool accepted;
  } const cases[] = {
      {"the whole buffer", shared_buffer, bytes, shared_buffer_size, true},
      {"one byte too many", shared_buffer, bytes, shared_buffer_size + 1, false},
      {"below the buffer", shared_buffer - 8, bytes, 1, false},
      {"at the buffer's end", shared_buffer + shared_buffer_size, bytes, 1, false},
      {"past the page", 0x1100, bytes, 1, false},
      {"a count whose bytes wrap to zero", shared_buffer, words, 1ull << 63, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memset(ghcb, 0, 2 * 4096);
    fake::sev_ports = {};
    // The device holds more bytes than the shared buffer can take, so it never runs dry first. The
    // value 0xab differs from the zeroed pages and marks whatever was copied.
    fake::sev_ports.input[0x60] = std::deque<uint8_t>(4096, 0xab);
    uint16_t version = 2;
    memcpy(ghcb + protocol_version, &version, sizeof version);
    fake::set_ghcb_field(ghcb, exit_code, 0x7b);
    fake::set_ghcb_field(ghcb, exit_info_1, string_in | c.size);
    fake::set_ghcb_field(ghcb, exit_info_2, c.count);
    fake::set_ghcb_field(ghcb, scratch, pages.address() + c.scratch_offset);
    arch::write_msr(fake::msr_ghcb_address, pages.address());
    arch::vmgexit();

    // A refusal is reported to the guest as 2 in the first exit field, adds one error to the
    // machine's list and leaves no exit recorded at the ports.
    EXPECT_EQ(fake::ghcb_field(ghcb, exit_info_1), c.accepted ? 0u : 2u);
    EXPECT_EQ(sev.errors.size(), c.accepted ? 0u : 1u) << testing::PrintToString(sev.errors);
    EXPECT_EQ(fake::sev_ports.exits.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) {
      EXPECT_EQ(std::count(ghcb + 4096, ghcb + 2 * 4096, 0xab), 0) << "written past the page";
    }
    sev.errors.clear();
  }
}

TEST_F(machine, CpuidTrapAnswersAndItsOwnCpuidReadsTheProcessor) {
  fake::processor.cpuid[{1, 0}] = {0x10, 0, 0, 0};
  fake::processor.cpuid_trap = [](uint32_t leaf, uint32_t subleaf) {
    // The CPUID inside the trap must read the processor's table, not enter the trap again, or this
    // would recurse without end. It reads 0x10 and the trap answers 0x11; an unarmed trap would
    // show as 0x10 on the second call.
    arch::cpuid_result inner = arch::cpuid(leaf, subleaf);
    return arch::cpuid_result{inner.eax + 1, 0, 0, 0};
  };
  EXPECT_EQ(arch::cpuid(1, 0).eax, 0x11u);
  EXPECT_EQ(arch::cpuid(1, 0).eax, 0x11u) << "the trap is re-armed after each CPUID";
}

TEST_F(machine, Cr3HookSeesEachWrite) {
  std::vector<uint64_t> seen;
  fake::paging.on_cr3_write = [&](uint64_t cr3) { seen.push_back(cr3); };
  arch::write_cr3(0x5000);
  EXPECT_EQ(seen, std::vector<uint64_t>{0x5000});
  EXPECT_EQ(sev.events({"write_cr3"}), strings{fake::ev::write_cr3(0x5000)});
}

TEST_F(machine, InterruptFlagIsSavedAndRestored) {
  // Each call returns the flags as they were before it disabled interrupts. Bit 0x200 is the
  // interrupt flag, so it is set in the outer value and clear in the inner one. Restoring the
  // inner value first must leave interrupts off, which is what makes nested sections work.
  uint64_t outer = arch::save_flags_and_disable_interrupts();
  uint64_t inner = arch::save_flags_and_disable_interrupts();
  EXPECT_TRUE(outer & 0x200);
  EXPECT_FALSE(inner & 0x200);
  arch::restore_flags(inner);
  EXPECT_FALSE(sev.interrupts_enabled);
  arch::restore_flags(outer);
  EXPECT_TRUE(sev.interrupts_enabled);
  EXPECT_THROW(arch::halt_on_unmapped_stack(), fake::halted);
}

TEST_F(machine, SetupDataChainLinksRecordsAndCarriesTheBlobWord) {
  fake::cc_blob_page blob;
  fake::setup_data_chain chain;
  // The blob record carries a 32-bit address, so the cast loses nothing only while the blob lies
  // below 4 GiB, as asserted below.
  chain.add(1, {1, 2, 3}).add_cc_blob(uint32_t(blob.address()));
  fake::boot_params_block block;
  block.setup_data(chain);

  ASSERT_LT(blob.address(), 1ull << 32);
  uint64_t head = block.params().header_copy.setup_data_head;
  ASSERT_EQ(head, chain.head());
  auto* first = reinterpret_cast<boot::setup_data*>(head);
  EXPECT_EQ(first->type, 1u);
  EXPECT_EQ(first->length, 3u);
  auto* second = reinterpret_cast<boot::setup_data*>(uint64_t(first->next));
  EXPECT_EQ(second->type, 7u);
  EXPECT_EQ(uint64_t(second->next), 0u);
  uint32_t word;
  // The payload starts directly after the record header. It is copied out bytewise, so the read
  // does not depend on its alignment.
  memcpy(&word, reinterpret_cast<uint8_t*>(second) + sizeof(boot::setup_data), sizeof word);
  EXPECT_EQ(word, uint32_t(blob.address()));
  EXPECT_EQ(blob.blob().magic, boot::cc_blob_magic);

  // A blob placed high has an address that the 32-bit word could not hold.
  fake::cc_blob_page high(fake::placement::high);
  EXPECT_GE(high.address(), 1ull << 32);
}

}  // namespace
