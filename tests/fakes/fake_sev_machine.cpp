/*
 * Plays both the processor and the hypervisor for guest code that runs as an ordinary host
 * process. The arch functions at the end read or change the global machine state and log what they
 * do. A VMGEXIT looks at the GHCB MSR value and either answers in that MSR or treats the value as
 * a page address and writes the answer into the page. Protocol mistakes are collected in a
 * separate error list and usually do not stop the request, while termination and the final halt
 * leave by exception. The handler maps start empty, so a reset has to come before the first
 * request.
 */
#include "fake_sev_machine.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "arch/control_registers.h"
#include "arch/msr.h"
#include "arch/sev_instructions.h"

namespace fake {

sev_machine sev;

namespace {

namespace f = hv_field;
constexpr size_t valid_bits = 128;  // the fields of the save area below the bitmap

constexpr uint64_t exit_cpuid = 0x72;
constexpr uint64_t exit_termination = 0x8000fffe;
constexpr uint64_t sev_status_snp = 1u << 2;

std::string hex16(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

const char* field_name(size_t offset) {
  switch (offset) {
    case f::xss: return "XSS";
    case f::rax: return "RAX";
    case f::rcx: return "RCX";
    case f::rdx: return "RDX";
    case f::rbx: return "RBX";
    case f::exit_code: return "exit code";
    case f::exit_info_1: return "exit info 1";
    case f::exit_info_2: return "exit info 2";
    case f::scratch: return "scratch";
    case f::xcr0: return "XCR0";
    default: return nullptr;
  }
}

// Fields without a name are shown by their offset, so a stray valid bit anywhere in the bitmap can
// still be reported.
std::string describe_field(size_t offset) {
  const char* name = field_name(offset);
  return name ? std::string(name) : "field at " + hex_text(offset);
}

void error(std::string message) { sev.errors.push_back(std::move(message)); }

// One bit stands for eight bytes of the page. RAX at 0x1f8 is bit 63, which is mask 0x80 in byte 7
// of the bitmap; the neighbouring bits are kept.
void set_valid(uint8_t* page, size_t offset, bool valid) {
  size_t bit = offset / 8;
  uint8_t& byte = page[f::valid_bitmap + bit / 8];
  uint8_t mask = uint8_t(1u << (bit % 8));
  byte = valid ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
}

uint64_t load(const uint8_t* page, size_t offset) {
  uint64_t value;
  memcpy(&value, page + offset, sizeof value);
  return value;
}

void store(uint8_t* page, size_t offset, uint64_t value) { memcpy(page + offset, &value, sizeof value); }

// The reason and the log entry are stored before the throw, so a test finds both after catching
// it.
[[noreturn]] void terminate(uint32_t set, uint32_t code, uint64_t extra, bool through_page) {
  terminated reason{set, code, extra, through_page};
  sev.last_termination = reason;
  record_event(ev::terminate(set, code, extra));
  throw reason;
}

// --- MSR protocol -------------------------------------------------------------

uint64_t default_sev_info(uint64_t) {
  return sev_info_response(sev.hv.max_version, sev.hv.min_version, sev.hv.encryption_bit);
}

// The leaf is in bits 63:32 and the register number in bits 31:30. Request 0x8000001f40000004 asks
// for register 1 of leaf 0x8000001f, so EBX comes back in the upper half above code 0x005.
// Reserved bits are recorded as an error, but the request is still answered.
uint64_t default_cpuid(uint64_t request) {
  if (request & 0x3ffff000) error("CPUID request " + hex16(request) + " has reserved bits 29:12 set");
  uint32_t leaf = uint32_t(request >> 32);
  unsigned reg = unsigned(request >> 30) & 3;
  auto found = sev.hv.cpuid.find({leaf, 0});
  arch::cpuid_result answer = found == sev.hv.cpuid.end() ? arch::cpuid_result{} : found->second;
  const uint32_t values[4] = {answer.eax, answer.ebx, answer.ecx, answer.edx};
  return uint64_t(values[reg]) << 32 | 0x005;
}

// Request 0x7f0012 registers the page at 0x7f0000 and is answered with 0x7f0013. Page requests are
// later compared with this address.
uint64_t default_register(uint64_t request) {
  uint64_t frame = request >> 12;
  sev.hv.registered_page = frame << 12;
  return frame << 12 | 0x013;
}

// Agrees to every change and only notes it; rmp_model::install() puts a handler in its place that
// keeps page states.
uint64_t default_page_state(uint64_t request) {
  note_page_state_request(request);
  return 0x015;
}

uint64_t default_run_vmpl(uint64_t request) {
  note_run_vmpl_request(request);
  return 0x017;
}

// The default feature bits 0x21 give the response 0x21081.
uint64_t default_features(uint64_t) { return sev.hv.features << 12 | 0x081; }

// This list decides what vmgexit() treats as an MSR request. A handler added to msr_handlers under
// another code is not reached until the code is listed here too.
bool known_msr_request(uint64_t code) {
  switch (code) {
    case 0x002: case 0x004: case 0x012: case 0x014: case 0x016: case 0x080: case 0x100:
      return true;
    default:
      return false;
  }
}

void serve_msr_request(uint64_t request) {
  uint64_t code = request & 0xfff;
  // Termination is checked before the scripted answers, so it does not use one up. Request 0x21100
  // carries reason set 1 in bits 15:12 and reason code 2 in bits 23:16.
  if (code == 0x100) {
    record_event(ev::vmgexit_msr(request));
    terminate(uint32_t(request >> 12) & 0xf, uint32_t(request >> 16) & 0xff, 0, false);
  }
  uint64_t response;
  if (!sev.hv.msr_responses.empty()) {
    response = sev.hv.msr_responses.front();
    sev.hv.msr_responses.pop_front();
  } else {
    auto handler = sev.hv.msr_handlers.find(code);
    // An empty std::function counts as a missing handler, because calling one would throw
    // std::bad_function_call.
    if (handler == sev.hv.msr_handlers.end() || !handler->second) {
      error("no handler for MSR request " + hex16(request));
      response = 0;
    } else {
      response = handler->second(request);
    }
  }
  // The response replaces the request in the same MSR, so the guest has to write the MSR again
  // before its next exit.
  sev.msrs[msr_ghcb_address] = response;
  record_event(ev::vmgexit_msr(request, response));
}

// --- Page protocol ------------------------------------------------------------

void serve_cpuid_exit(page_exit& exit) {
  uint32_t leaf = uint32_t(exit.input(f::rax));
  uint32_t subleaf = uint32_t(exit.input(f::rcx));
  // XCR0 and XSS do not affect the answer. They are read to mark them as consumed, which keeps
  // them from being reported as stale; XCR0 must be valid, while XSS may be absent.
  exit.input(f::xcr0);
  exit.optional_input(f::xss);
  // The sub-leaf has to match exactly: there is no fallback to sub-leaf 0, and a missing entry
  // returns four zeros.
  auto found = sev.hv.cpuid.find({leaf, subleaf});
  arch::cpuid_result answer = found == sev.hv.cpuid.end() ? arch::cpuid_result{} : found->second;
  exit.output(f::rax, answer.eax);
  exit.output(f::rbx, answer.ebx);
  exit.output(f::rcx, answer.ecx);
  exit.output(f::rdx, answer.edx);
}

// Whether the host maps the page, so that a wrong "page" address is reported
// instead of crashing the test.
bool host_page_mapped(uint64_t address) {
  unsigned char resident;
  // Only the return value counts, since mincore fails for an unmapped range; a page that is mapped
  // but not resident passes. The address must be page aligned, which vmgexit() ensures by sending
  // only values with bits 11:0 clear.
  return mincore(reinterpret_cast<void*>(address), 4096, &resident) == 0;
}

// Every valid bit the guest set that no input call consumed.
void report_stale_valid_bits(const page_exit& exit) {
  for (size_t bit = 0; bit < valid_bits; ++bit) {
    size_t offset = bit * 8;
    if (ghcb_field_is_valid(exit.page, offset) &&
        std::find(exit.consumed.begin(), exit.consumed.end(), offset) == exit.consumed.end())
      error("exit " + hex_text(exit.exit_code) + ": stale valid bit of " + describe_field(offset));
  }
}

void serve_page_request(uint64_t address) {
  // Nothing can be read from such an address, so the exit is logged in its MSR form and the guest
  // gets no answer.
  if (!host_page_mapped(address)) {
    record_event(ev::vmgexit_msr(address));
    error("VMGEXIT with GHCB MSR " + hex16(address) + ": no page there");
    return;
  }
  uint8_t* page = reinterpret_cast<uint8_t*>(address);
  page_exit exit;
  exit.page = page;
  // These values are taken before any valid bit is checked, so the log shows the request even when
  // the guest forgot to mark a field.
  exit.exit_code = load(page, f::exit_code);
  exit.exit_info_1 = load(page, f::exit_info_1);
  exit.exit_info_2 = load(page, f::exit_info_2);
  record_event(ev::vmgexit_page(exit.exit_code, exit.exit_info_1, exit.exit_info_2));

  // The registered page starts as 0, so an SNP guest that skips registration gets this error on
  // its first page request. The request is served all the same.
  if ((sev.msrs[msr_sev_status_address] & sev_status_snp) && address != sev.hv.registered_page)
    error("page request from " + hex_text(address) + ", registered page is " + hex_text(sev.hv.registered_page));
  // Every request needs the exit code and both exit information fields.
  exit.input(f::exit_code);
  exit.input(f::exit_info_1);
  exit.input(f::exit_info_2);

  if (exit.exit_code == exit_termination) {
    // Stale bits still count; the request ends the guest, so report them first.
    report_stale_valid_bits(exit);
    terminate(uint32_t(exit.exit_info_1) & 0xf, uint32_t(exit.exit_info_1 >> 4) & 0xff, exit.exit_info_2,
              true);
  }

  // Termination has already left by this point, which is what exempts it from the header check.
  if (sev.hv.check_page_header) {
    uint16_t version;
    uint32_t usage;
    memcpy(&version, page + f::protocol_version, sizeof version);
    memcpy(&usage, page + f::usage, sizeof usage);
    if (version < sev.hv.min_version || version > sev.hv.max_version)
      error("exit " + hex_text(exit.exit_code) + ": protocol version field " + hex_text(version));
    if (usage != 0) error("exit " + hex_text(exit.exit_code) + ": usage field " + hex_text(usage));
  }

  auto handler = sev.hv.exit_handlers.find(exit.exit_code);
  if (handler == sev.hv.exit_handlers.end() || !handler->second) {
    error("no handler for exit " + hex_text(exit.exit_code));
    // The guest still gets an answer: no register is returned, so all four hold the poison value,
    // and exit information 1 is 2 unless an override replaces it.
    exit.result_info_1 = 2;
  } else {
    handler->second(exit);
  }

  // This has to come after the handler, which fills the consumed list, and before the bitmap is
  // cleared below, which would erase the evidence.
  report_stale_valid_bits(exit);

  // Without an override, the default object withholds nothing. With one, its two result values
  // replace the handler's even when they are left at 0.
  page_override change;
  bool overridden = !sev.hv.page_overrides.empty();
  if (overridden) {
    change = sev.hv.page_overrides.front();
    sev.hv.page_overrides.pop_front();
  }

  // The answer: every valid bit cleared, the registers not returned poisoned,
  // the returned ones stored and marked valid.
  memset(page + f::valid_bitmap, 0, 16);
  // The poison goes in before the outputs, so a register the handler returned overwrites it.
  for (size_t reg : {f::rax, f::rbx, f::rcx, f::rdx}) store(page, reg, ghcb_poison);
  for (auto& [offset, value] : exit.outputs) {
    store(page, offset, value);
    // A withheld register still holds its correct value; only the valid bit is missing, so a guest
    // has to check that bit to notice.
    bool withheld = std::find(change.withhold_valid.begin(), change.withhold_valid.end(), offset) !=
                    change.withhold_valid.end();
    if (!withheld) set_valid(page, offset, true);
  }
  // Written after the outputs, so these values win over an output to the same offsets, and
  // withhold_valid cannot hide their valid bits.
  store(page, f::exit_info_1, overridden ? change.result_info_1 : exit.result_info_1);
  store(page, f::exit_info_2, overridden ? change.result_info_2 : exit.result_info_2);
  set_valid(page, f::exit_info_1, true);
  set_valid(page, f::exit_info_2, true);
}

}  // namespace

std::string hex_text(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

void record_event(std::string entry) {
  // The oldest entries are kept and later ones dropped. clear_log() makes room again but leaves
  // the overflow flag set.
  if (sev.log.size() >= sev.log_limit) {
    sev.log_overflowed = true;
    return;
  }
  sev.log.push_back(std::move(entry));
}

page_state_request note_page_state_request(uint64_t request) {
  // Request 0x0020000012345014 decodes to operation 2 on frame 0x12345; the mask keeps the
  // operation bits out of the frame number.
  page_state_request change{(request >> 12) & ((1ull << 40) - 1), uint32_t(request >> 52) & 0xf};
  sev.hv.page_state_changes.push_back(change);
  return change;
}

uint32_t note_run_vmpl_request(uint64_t request) {
  uint32_t target = uint32_t(request >> 32) & 0xff;
  sev.hv.run_vmpl_requests.push_back(target);
  return target;
}

uint64_t page_exit::input(size_t offset) {
  // A missing valid bit is only recorded; the handler still receives whatever the page holds and
  // carries on.
  if (!ghcb_field_is_valid(page, offset))
    error("exit " + hex_text(exit_code) + ": " + describe_field(offset) + " not marked valid");
  consumed.push_back(offset);
  return load(page, offset);
}

std::optional<uint64_t> page_exit::optional_input(size_t offset) {
  // Marked as consumed even when absent, which is harmless because the stale check looks only at
  // fields whose valid bit is set.
  consumed.push_back(offset);
  if (!ghcb_field_is_valid(page, offset)) return std::nullopt;
  return load(page, offset);
}

void page_exit::output(size_t offset, uint64_t value) {
  // Each offset appears once in the list, and a repeated output replaces the earlier value.
  for (auto& [where, stored] : outputs) {
    if (where == offset) {
      stored = value;
      return;
    }
  }
  outputs.push_back({offset, value});
}

uint64_t sev_machine::ghcb_msr() const {
  auto found = msrs.find(msr_ghcb_address);
  return found == msrs.end() ? 0 : found->second;
}

std::vector<std::string> sev_machine::events(std::initializer_list<std::string_view> kinds) const {
  std::vector<std::string> selected;
  for (const std::string& entry : log) {
    // The kind is the text before the first space. An entry without a space, such as
    // halt_on_unmapped_stack, is compared whole, because substr accepts npos as a length.
    std::string_view kind = std::string_view(entry).substr(0, entry.find(' '));
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) selected.push_back(entry);
  }
  return selected;
}

void reset_sev_machine() {
  // The assignment also drops queued results, the PVALIDATE handler, the log and the errors. The
  // default handlers must be added after it, since a new machine has none.
  sev = sev_machine{};
  sev.hv.msr_handlers = {
      {0x002, default_sev_info},   {0x004, default_cpuid},    {0x012, default_register},
      {0x014, default_page_state}, {0x016, default_run_vmpl}, {0x080, default_features},
  };
  sev.hv.exit_handlers = {{exit_cpuid, serve_cpuid_exit}};
}

void reset_all_machines() {
  reset_cpu();
  reset_processor();
  reset_paging();
  reset_sev_machine();
}

void note_cpuid(uint32_t leaf, uint32_t subleaf) { record_event(ev::cpuid(leaf, subleaf)); }
void note_cr3_write(uint64_t value) { record_event(ev::write_cr3(value)); }

uint64_t ghcb_field(const uint8_t* page, size_t offset) { return load(page, offset); }

bool ghcb_field_is_valid(const uint8_t* page, size_t offset) {
  size_t bit = offset / 8;
  return page[f::valid_bitmap + bit / 8] >> (bit % 8) & 1;
}

void set_ghcb_field(uint8_t* page, size_t offset, uint64_t value) {
  store(page, offset, value);
  set_valid(page, offset, true);
}

namespace ev {
// The first word of each entry is the kind that events() selects by, so the two must stay in step.
// Here 0xc0010130 and 2 give "wrmsr c0010130 0000000000000002".
std::string wrmsr(uint32_t msr, uint64_t value) { return "wrmsr " + hex_text(msr) + " " + hex16(value); }
std::string rdmsr(uint32_t msr, uint64_t value) { return "rdmsr " + hex_text(msr) + " " + hex16(value); }
std::string vmgexit_msr(uint64_t request, std::optional<uint64_t> response) {
  std::string entry = "vmgexit msr " + hex16(request);
  if (response) entry += " -> " + hex16(*response);
  return entry;
}
std::string vmgexit_page(uint64_t exit_code, uint64_t exit_info_1, uint64_t exit_info_2) {
  return "vmgexit page " + hex_text(exit_code) + " " + hex_text(exit_info_1) + " " + hex_text(exit_info_2);
}
std::string cpuid(uint32_t leaf, uint32_t subleaf) { return "cpuid " + hex_text(leaf) + " " + hex_text(subleaf); }
std::string write_cr0(uint64_t value) { return "write_cr0 " + hex_text(value); }
std::string write_cr3(uint64_t value) { return "write_cr3 " + hex_text(value); }
std::string write_cr4(uint64_t value) { return "write_cr4 " + hex_text(value); }
std::string xgetbv(uint32_t index, uint64_t value) { return "xgetbv " + hex_text(index) + " " + hex_text(value); }
std::string save_flags(uint64_t flags_returned) { return "save_flags " + hex_text(flags_returned); }
std::string restore_flags(uint64_t flags) { return "restore_flags " + hex_text(flags); }
// The status is printed in decimal, unlike the address and the attributes; pvalidate below does
// the same.
std::string rmpadjust(uint64_t virtual_address, bool large_page, uint64_t attributes, int status) {
  return "rmpadjust " + hex_text(virtual_address) + " " + (large_page ? "2m " : "4k ") + hex_text(attributes) +
         " -> " + std::to_string(status);
}
std::string pvalidate(uint64_t virtual_address, bool large_page, bool validate,
                      arch::pvalidate_result result) {
  return "pvalidate " + hex_text(virtual_address) + " " + (large_page ? "2m " : "4k ") +
         (validate ? "validate" : "rescind") + " -> " + std::to_string(result.status) +
         (result.unchanged ? " unchanged" : "");
}
std::string xchg(uint64_t address, uint8_t stored, uint8_t previous) {
  return "xchg " + hex_text(address) + " " + hex_text(stored) + " -> " + hex_text(previous);
}
std::string terminate(uint32_t reason_set, uint32_t reason_code, uint64_t extra) {
  return "terminate " + hex_text(reason_set) + " " + hex_text(reason_code) + " " + hex_text(extra);
}
std::string halt_on_unmapped_stack() { return "halt_on_unmapped_stack"; }
}  // namespace ev

}  // namespace fake

namespace arch {

uint64_t read_msr(uint32_t msr) {
  uint64_t value = 0;
  // Uses find instead of the index operator, so reading an absent MSR does not create an entry for
  // it.
  auto found = fake::sev.msrs.find(msr);
  if (found != fake::sev.msrs.end()) value = found->second;
  fake::record_event(fake::ev::rdmsr(msr, value));
  return value;
}

void write_msr(uint32_t msr, uint64_t value) {
  fake::record_event(fake::ev::wrmsr(msr, value));
  // Storing the GHCB MSR starts nothing by itself; the value is acted on at the next vmgexit().
  fake::sev.msrs[msr] = value;
}

uint64_t read_cr0() { return fake::processor.cr0; }
void write_cr0(uint64_t value) {
  fake::record_event(fake::ev::write_cr0(value));
  // CR0 is kept outside the SEV machine, so reset_sev_machine() alone does not restore it.
  fake::processor.cr0 = value;
}
uint64_t read_cr4() { return fake::sev.cr4; }
void write_cr4(uint64_t value) {
  fake::record_event(fake::ev::write_cr4(value));
  fake::sev.cr4 = value;
}

uint64_t xgetbv(uint32_t index) {
  uint64_t value = index == 0 ? fake::sev.xcr0 : 0;
  fake::record_event(fake::ev::xgetbv(index, value));
  return value;
}

uint64_t save_flags_and_disable_interrupts() {
  constexpr uint64_t reserved_one = 1u << 1, interrupt_flag = 1u << 9;
  // The flags describe the state before interrupts are turned off: 0x202 if they were on, 0x2 if
  // not. A nested save therefore returns 0x2, and restoring that leaves them off for the outer
  // section.
  uint64_t flags = reserved_one | (fake::sev.interrupts_enabled ? interrupt_flag : 0);
  fake::sev.interrupts_enabled = false;
  fake::record_event(fake::ev::save_flags(flags));
  return flags;
}

void restore_flags(uint64_t flags) {
  fake::record_event(fake::ev::restore_flags(flags));
  fake::sev.interrupts_enabled = (flags >> 9) & 1;
}

void halt_on_unmapped_stack() {
  ++fake::sev.unmapped_stack_halts;
  fake::record_event(fake::ev::halt_on_unmapped_stack());
  // The throw stands in for a halt that does not return, so the caller's next statement is not
  // run.
  throw fake::halted{};
}

void vmgexit() {
  uint64_t value = fake::sev.ghcb_msr();
  uint64_t code = value & 0xfff;
  // Bits 11:0 select the protocol: 0x7f0012 is a registration request, while 0x7f0000 is a page
  // address. A value of 0 is neither, so it is reported and the MSR keeps its value.
  if (fake::known_msr_request(code)) {
    fake::serve_msr_request(value);
  } else if (code == 0 && value != 0) {
    fake::serve_page_request(value);
  } else {
    fake::record_event(fake::ev::vmgexit_msr(value));
    fake::error("VMGEXIT with GHCB MSR " + fake::hex16(value) + ": neither a known request nor a page");
  }
}

pvalidate_result pvalidate(uint64_t virtual_address, bool large_page, bool validate) {
  pvalidate_result result{rmp_success, false};
  // A queued result comes first and bypasses the handler, so a page model plugged in there does
  // not see the call and its state stays unchanged.
  if (!fake::sev.pvalidate_results.empty()) {
    result = fake::sev.pvalidate_results.front();
    fake::sev.pvalidate_results.pop_front();
  } else if (fake::sev.pvalidate_handler) {
    result = fake::sev.pvalidate_handler(virtual_address, large_page, validate);
  }
  fake::record_event(fake::ev::pvalidate(virtual_address, large_page, validate, result));
  return result;
}

int rmpadjust(uint64_t virtual_address, bool large_page, uint64_t attributes) {
  // Only the configured status is returned; the requested attributes go to the log and are not
  // applied to any page.
  int status = fake::sev.rmpadjust_status;
  fake::record_event(fake::ev::rmpadjust(virtual_address, large_page, attributes, status));
  return status;
}

uint8_t exchange_byte(volatile uint8_t* location, uint8_t value) {
  // The old value must be read before the store, as it is both returned and logged. The log entry
  // shows the new value first and then the old one.
  uint8_t previous = *location;
  *location = value;
  fake::record_event(fake::ev::xchg(reinterpret_cast<uint64_t>(location), value, previous));
  return previous;
}

}  // namespace arch
