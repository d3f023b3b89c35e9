/*
 * Tracks, page by page, whether guest memory is private and validated. A PVALIDATE or a page-state
 * change looks up its page in one shared map, checks the request against the recorded state and
 * then updates it. Misuse goes to the error list of the simulated machine, which also holds the
 * two hooks that install() fills.
 */
#include "fake_rmp.h"

#include <string>

#include "fake_sev_machine.h"

namespace fake {

rmp_model rmp;

namespace {

void error(const std::string& message) { sev.errors.push_back("rmp: " + message); }

}  // namespace

rmp_entry rmp_model::entry(uint64_t address) const {
  // A lookup that inserts nothing, so asking about an unseen page leaves the map as it was.
  auto found = entries.find(address >> 12);
  return found == entries.end() ? rmp_entry{} : found->second;
}

arch::pvalidate_result rmp_model::pvalidate(uint64_t address, bool large_page, bool validate, uint8_t vmpl) {
  if (vmpl != 0) {
    error("PVALIDATE of " + hex_text(address) + " at VMPL " + std::to_string(vmpl));
    return {arch::rmp_fail_permission, false};
  }
  if (large_page) {
    error("PVALIDATE of a 2 MiB page at " + hex_text(address));
    return {arch::rmp_fail_size_mismatch, false};
  }
  // An unseen page is inserted with the defaults, so validating it at once reports "unchanged".
  // Addresses 0x5000 and 0x5fff both use key 5.
  rmp_entry& page = entries.try_emplace(address >> 12).first->second;
  if (!page.assigned) {
    error("PVALIDATE of the shared page " + hex_text(address));
    return {arch::rmp_fail_input, false};
  }
  if (page.validated == validate) return {arch::rmp_success, true};
  page.validated = validate;
  return {arch::rmp_success, false};
}

bool rmp_model::change_state(uint64_t address, uint32_t operation) {
  if (operation != 1 && operation != 2) {
    error("page-state change of " + hex_text(address) + " with operation " + std::to_string(operation));
    return false;
  }
  rmp_entry& page = entries.try_emplace(address >> 12).first->second;
  if (operation == 2) {
    // The error does not stop the change: the page still becomes shared and the call returns true.
    if (page.validated) error("page " + hex_text(address) + " made shared while still validated");
    page.assigned = false;
  } else {
    page.assigned = true;
  }
  // The hardware clears the validated state whenever it assigns a page anew.
  page.validated = false;
  return true;
}

void rmp_model::install() {
  // The handlers capture nothing and read the global model at each call, so a later change of
  // guest_vmpl takes effect without another install().
  sev.pvalidate_handler = [](uint64_t address, bool large_page, bool validate) {
    return rmp.pvalidate(address, large_page, validate, rmp.guest_vmpl);
  };
  sev.hv.msr_handlers[0x014] = [](uint64_t request) -> uint64_t {
    page_state_request change = note_page_state_request(request);
    // Error code 1 in bits 63:32 for a request the hypervisor cannot carry out.
    return rmp.change_state(change.frame << 12, change.operation) ? 0x015 : (1ull << 32 | 0x015);
  };
}

void reset_rmp() { rmp = rmp_model{}; }

}  // namespace fake
