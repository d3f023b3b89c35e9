// A simulated AMD SEV guest machine for host tests: the hosted side of
// arch/msr.h, arch/control_registers.h and arch/sev_instructions.h, and a
// hypervisor behind arch::vmgexit() that speaks the MSR and page protocols of
// AMD's GHCB specification.
//
// Host tests run identity-mapped: a "physical" address is the host virtual
// address, so the GHCB page the guest hands over is used as a host pointer (an
// address the host does not map is reported as an error, not followed).
//
// The arch headers whose hosted side this is are included here, for tests.
// sev_fixtures.h adds builders of guest memory and a GoogleTest fixture.
//
// The processor's own CPUID answers, RDRAND results and CR0 stay in
// fake::processor (fake_cpu.h); CR3 stays in fake::paging. The hypervisor's
// CPUID answers are kept apart in fake::sev.hv.cpuid: a guest whose CPUID traps
// asks the hypervisor, and the two may differ on purpose.
//
// Typical use:
//   fake::reset_all_machines();           // or derive from fake::sev_machine_test
//   fake::sev.set_sev_status(0x3);        // SEV and SEV-ES active
//   fake::sev.hv.cpuid[{0x8000001f, 0}] = {...};
//   EXPECT_THROW(code_under_test(), fake::terminated);
//   EXPECT_EQ(fake::sev.last_termination->reason_code, 2u);
//   EXPECT_EQ(fake::sev.events({"wrmsr", "vmgexit"}), (std::vector<std::string>{
//       fake::ev::wrmsr(0xc0010130, 0x2),
//       fake::ev::vmgexit_msr(0x2, fake::sev_info_response(2, 1, 51))}));
//   EXPECT_THAT(fake::sev.errors, testing::IsEmpty());
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arch/control_registers.h"
#include "arch/cpuid.h"
#include "arch/msr.h"
#include "arch/paging.h"
#include "arch/sev_instructions.h"
#include "fake_cpu.h"

namespace fake {

// Thrown when the guest asks the hypervisor to end it (MSR request 0x100 or
// exit 0x8000FFFE). The production code would HLT afterwards; a test catches
// this instead and looks at the reason.
struct terminated {
  uint32_t reason_set;
  uint32_t reason_code;
  uint64_t extra;     // exit information 2 of the page request; 0 for the MSR form
  bool through_page;  // false: MSR protocol, true: page protocol
};

// What the hypervisor writes into every register field (RAX, RBX, RCX, RDX) it
// does not return, so a guest that reads a register it was not given sees it.
inline constexpr uint64_t ghcb_poison = 0xdeadbeefdeadbeefull;

inline constexpr uint32_t msr_ghcb_address = 0xc0010130;
inline constexpr uint32_t msr_sev_status_address = 0xc0010131;
inline constexpr uint32_t msr_ia32_xss = 0xda0;

// One request through the GHCB page, as a per-exit-code handler sees it.
// Handlers read the registers the guest passed with input() (the valid bit is
// required: a missing one is recorded as an error) or optional_input() (used
// when valid), and return registers with output() (stored and marked valid).
// Every valid bit the guest set that no input call consumed is recorded as a
// stale valid bit once the handler is done.
struct page_exit {
  uint8_t* page;
  uint64_t exit_code;
  uint64_t exit_info_1;
  uint64_t exit_info_2;
  // Exit information the hypervisor leaves in the page (0 / 0: done).
  uint64_t result_info_1 = 0;
  uint64_t result_info_2 = 0;

  uint64_t input(size_t offset);
  std::optional<uint64_t> optional_input(size_t offset);
  void output(size_t offset, uint64_t value);

  // Filled by the machine; handlers do not touch them.
  std::vector<size_t> consumed;
  std::vector<std::pair<size_t, uint64_t>> outputs;
};

using exit_handler = std::function<void(page_exit&)>;
// An MSR-protocol request (the whole MSR value) -> the response left in the MSR.
using msr_request_handler = std::function<uint64_t(uint64_t request)>;

// A one-shot change to the next page request's answer (taken in order).
struct page_override {
  uint64_t result_info_1 = 0;
  uint64_t result_info_2 = 0;
  // Returned registers stored but not marked valid (e.g. boot::ghcb_field::rbx).
  std::vector<size_t> withhold_valid;
};

struct page_state_request {
  uint64_t frame;      // bits 51:12 of the request
  uint32_t operation;  // bits 55:52: 1 make private, 2 make shared
};

struct hypervisor_model {
  // SEV information response.
  uint16_t max_version = 2;
  uint16_t min_version = 1;
  uint8_t encryption_bit = 51;
  // Features response (bits 63:12 of the MSR): SNP and multiple VMPLs.
  uint64_t features = (1u << 0) | (1u << 5);
  // The hypervisor's CPUID answers, keyed (leaf, subleaf); absent leaves read
  // as zeros. The MSR protocol asks sub-leaf 0.
  std::map<cpuid_key, arch::cpuid_result> cpuid;

  // Default MSR-protocol handlers, keyed by request code (bits 11:0). reset
  // fills 0x002, 0x004, 0x012, 0x014, 0x016 and 0x080 with the behaviour
  // AMD's GHCB specification gives; a test replaces one to script a wrong
  // answer. 0x100 (termination) is not in the map: it always terminates.
  std::map<uint64_t, msr_request_handler> msr_handlers;
  // One-shot answers: when not empty, the next MSR-protocol request other than
  // termination is answered with the front value (and its handler not run).
  std::deque<uint64_t> msr_responses;

  // Page-request handlers, keyed by exit code. reset fills 0x72 (CPUID:
  // RAX/RCX/XCR0 in, the four registers out from `cpuid`); 0x8000FFFE is
  // handled by the machine itself. Add 0x7b, 0x6e, ... as a test needs them.
  std::map<uint64_t, exit_handler> exit_handlers;
  std::deque<page_override> page_overrides;
  // Page requests must carry a protocol version in [min_version, max_version]
  // and usage 0 (termination through the page is exempt).
  bool check_page_header = true;

  // Registration: the page the guest last asked to register (0: none). On an
  // SNP guest (SEV status bit 2) a page request from any other page is an error.
  uint64_t registered_page = 0;
  std::vector<page_state_request> page_state_changes;
  std::vector<uint32_t> run_vmpl_requests;  // target VMPL of each 0x016 request
};

struct sev_machine {
  // Guest MSRs (absent ones read as 0). The GHCB MSR, the SEV status MSR and
  // IA32_XSS live here too.
  std::map<uint32_t, uint64_t> msrs;
  // CR0 is fake::processor.cr0 (shared with the FPU probe); CR3 is fake::paging.cr3.
  uint64_t cr4 = 0;
  uint64_t xcr0 = 1;  // XGETBV index 0; other indices read as 0
  bool interrupts_enabled = true;
  uint64_t unmapped_stack_halts = 0;

  // RMPADJUST answers this status (0: the guest runs at VMPL 0).
  int rmpadjust_status = arch::rmp_success;
  // PVALIDATE: one-shot results in order, then `pvalidate_handler` when set,
  // else {0, false}. The handler is where a per-page RMP model plugs in.
  std::deque<arch::pvalidate_result> pvalidate_results;
  std::function<arch::pvalidate_result(uint64_t virtual_address, bool large_page, bool validate)>
      pvalidate_handler;

  hypervisor_model hv;

  // Ordered log of every event, in the form the fake::ev builders produce.
  std::vector<std::string> log;
  // Protocol faults the hypervisor noticed (missing or stale valid bits, a page
  // request from an unregistered page, an unknown request code, a page address
  // with no page, a page header with a bad version or usage, ...). A test
  // that drives the hypervisor should expect this to stay empty.
  std::vector<std::string> errors;
  // The last termination request, also recorded when the exception escapes.
  std::optional<terminated> last_termination;
  // The log keeps at most this many entries (long fuzz runs), then sets the flag.
  size_t log_limit = 1u << 16;
  bool log_overflowed = false;

  void set_sev_status(uint64_t value) { msrs[msr_sev_status_address] = value; }
  uint64_t ghcb_msr() const;
  // The log entries whose first word is one of KINDS ("wrmsr", "rdmsr",
  // "vmgexit", "cpuid", "write_cr0", "write_cr3", "write_cr4", "xgetbv",
  // "save_flags", "restore_flags", "rmpadjust", "pvalidate", "xchg",
  // "terminate", "halt_on_unmapped_stack").
  std::vector<std::string> events(std::initializer_list<std::string_view> kinds) const;
  void clear_log() { log.clear(); }
};

extern sev_machine sev;

// Resets fake::sev (defaults above, default handlers installed). Does not touch
// fake::processor, fake::paging or fake::cpu.
void reset_sev_machine();
// reset_cpu, reset_processor, reset_paging and reset_sev_machine.
void reset_all_machines();

// Entries the processor fake (fake_cpu.cpp) adds to the log.
void note_cpuid(uint32_t leaf, uint32_t subleaf);
void note_cr3_write(uint64_t value);

// Builders of the log entries, so tests compare whole sequences. Numbers are
// lowercase hexadecimal without 0x; MSR values are padded to 16 digits.
namespace ev {
std::string wrmsr(uint32_t msr, uint64_t value);
std::string rdmsr(uint32_t msr, uint64_t value);
// An MSR-protocol exit: the request seen and the response left (none for termination).
std::string vmgexit_msr(uint64_t request, std::optional<uint64_t> response = std::nullopt);
// A page-protocol exit as the hypervisor read it from the page.
std::string vmgexit_page(uint64_t exit_code, uint64_t exit_info_1, uint64_t exit_info_2);
std::string cpuid(uint32_t leaf, uint32_t subleaf);
std::string write_cr0(uint64_t value);
std::string write_cr3(uint64_t value);
std::string write_cr4(uint64_t value);
std::string xgetbv(uint32_t index, uint64_t value);
std::string save_flags(uint64_t flags_returned);
std::string restore_flags(uint64_t flags);
std::string rmpadjust(uint64_t virtual_address, bool large_page, uint64_t attributes, int status);
std::string pvalidate(uint64_t virtual_address, bool large_page, bool validate,
                      arch::pvalidate_result result);
std::string xchg(uint64_t address, uint8_t stored, uint8_t previous);
std::string terminate(uint32_t reason_set, uint32_t reason_code, uint64_t extra = 0);
std::string halt_on_unmapped_stack();
}  // namespace ev

// MSR-protocol encodings, for scripting answers.
inline uint64_t sev_info_response(uint16_t max_version, uint16_t min_version, uint8_t cbit) {
  return uint64_t(max_version) << 48 | uint64_t(min_version) << 32 | uint64_t(cbit) << 24 | 0x001;
}
inline uint64_t cpuid_request(uint32_t leaf, uint32_t reg) {
  return uint64_t(leaf) << 32 | uint64_t(reg & 3) << 30 | 0x004;
}
inline uint64_t termination_request(uint32_t reason_set, uint32_t reason_code) {
  return uint64_t(reason_set & 0xf) << 12 | uint64_t(reason_code & 0xff) << 16 | 0x100;
}

// Page field access for tests (offsets as in boot/sev/ghcb.h).
uint64_t ghcb_field(const uint8_t* page, size_t offset);
bool ghcb_field_is_valid(const uint8_t* page, size_t offset);
void set_ghcb_field(uint8_t* page, size_t offset, uint64_t value);  // stores and marks valid

// For the fakes that extend the machine (fake_sev_ports, fake_rmp, fake_svsm).
//
// The hypervisor's own reading of the page layout (AMD's GHCB specification),
// kept apart from boot/sev/ghcb.h on purpose: a wrong offset on the guest's
// side then shows as a protocol fault instead of agreeing with itself. A
// field's valid bit is its offset / 8.
namespace hv_field {
inline constexpr size_t xss = 0x140;
inline constexpr size_t rax = 0x1f8;
inline constexpr size_t rcx = 0x308;
inline constexpr size_t rdx = 0x310;
inline constexpr size_t rbx = 0x318;
inline constexpr size_t exit_code = 0x390;
inline constexpr size_t exit_info_1 = 0x398;
inline constexpr size_t exit_info_2 = 0x3a0;
inline constexpr size_t scratch = 0x3a8;
inline constexpr size_t xcr0 = 0x3e8;
inline constexpr size_t valid_bitmap = 0x3f0;
inline constexpr size_t shared_buffer = 0x800;
inline constexpr size_t shared_buffer_size = 2032;
inline constexpr size_t protocol_version = 0xffa;
inline constexpr size_t usage = 0xffc;
}  // namespace hv_field

// Lowercase hexadecimal without 0x, as in the log and the error texts.
std::string hex_text(uint64_t value);
// Appends to sev.log, up to sev.log_limit.
void record_event(std::string entry);
// Decodes a page-state-change request (MSR code 0x014) and adds it to
// sev.hv.page_state_changes.
page_state_request note_page_state_request(uint64_t request);
// The target VMPL of a run-at-VMPL request (MSR code 0x016), added to
// sev.hv.run_vmpl_requests.
uint32_t note_run_vmpl_request(uint64_t request);

}  // namespace fake
