// The guest-hypervisor communication block (GHCB): the MSR protocol, the
// loader's one shared page and hypervisor calls through it, as AMD's GHCB
// specification defines them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "paging_hooks.h"  // ghcb_release, is_ghcb_page
#include "vc_context.h"

namespace boot {

inline constexpr uint32_t msr_ghcb = 0xc0010130;

// MSR-protocol request and response codes (bits 11:0 of the MSR value).
inline constexpr uint64_t ghcb_msr_sev_info_request = 0x002;
inline constexpr uint64_t ghcb_msr_sev_info_response = 0x001;
inline constexpr uint64_t ghcb_msr_cpuid_request = 0x004;
inline constexpr uint64_t ghcb_msr_cpuid_response = 0x005;
inline constexpr uint64_t ghcb_msr_register_request = 0x012;
inline constexpr uint64_t ghcb_msr_register_response = 0x013;
inline constexpr uint64_t ghcb_msr_page_state_request = 0x014;
inline constexpr uint64_t ghcb_msr_page_state_response = 0x015;
inline constexpr uint64_t ghcb_msr_run_vmpl_request = 0x016;
inline constexpr uint64_t ghcb_msr_run_vmpl_response = 0x017;
inline constexpr uint64_t ghcb_msr_hv_features_request = 0x080;
inline constexpr uint64_t ghcb_msr_hv_features_response = 0x081;
inline constexpr uint64_t ghcb_msr_termination_request = 0x100;
inline constexpr uint64_t ghcb_msr_code_mask = 0xfff;

// Hypervisor feature bits (the features response shifted right by 12).
inline constexpr uint64_t hv_feature_snp = 1u << 0;
inline constexpr uint64_t hv_feature_snp_multi_vmpl = 1u << 5;

// Exit codes placed in the page.
inline constexpr uint64_t exit_rdtsc = 0x6e;
inline constexpr uint64_t exit_cpuid = 0x72;
inline constexpr uint64_t exit_ioio = 0x7b;
inline constexpr uint64_t exit_rdtscp = 0x87;
inline constexpr uint64_t exit_termination = 0x8000fffe;

// Termination reasons: reason set 0 is the general set, 1 this loader's own.
enum termination_reason_code : uint32_t {
  term_unhandled_vc = 0x00,        // set 0
  term_negotiation_failed = 0x01,  // set 0
  term_snp_unusable = 0x02,        // set 0
  term_register_refused = 0x00,    // set 1
  term_page_state_refused = 0x01,  // set 1
  term_validation_failed = 0x02,   // set 1
  term_svsm_feature_missing = 0x03,
  term_cpuid_page_bad = 0x04,
  term_cpuid_hv_failed = 0x05,
  term_secrets_page_bad = 0x06,
  term_svsm_size_zero = 0x07,
  term_svsm_vmpl_zero = 0x08,
  term_svsm_caa_unaligned = 0x09,
};
inline constexpr uint32_t reason_set_general = 0;
inline constexpr uint32_t reason_set_loader = 1;

// Field offsets of the page; a field's valid bit is its offset / 8.
namespace ghcb_field {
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
}  // namespace ghcb_field

// Results of a call through the page.
inline constexpr int ghcb_result_ok = 0;
inline constexpr int ghcb_result_hv_error = 2;
inline constexpr int ghcb_result_forward_exception = 4;

extern "C" {
// The negotiated protocol version: 0 before negotiation, then 1 or 2.
extern uint16_t ghcb_protocol_version;
// The page's address while it is in use, else 0 (identity-mapped: also physical).
extern uint64_t boot_ghcb;
extern uint8_t boot_ghcb_page[4096];
}

// One MSR-protocol exchange: writes REQUEST to the GHCB MSR, exits, returns the
// response the hypervisor left in the MSR.
uint64_t ghcb_msr_exchange(uint64_t request);
[[noreturn]] void request_termination(uint32_t reason_set, uint32_t reason_code);
bool ghcb_negotiate_version();
// The hypervisor's feature bits; 0 when unavailable (protocol version below 2).
uint64_t ghcb_msr_hv_features();
// Registers PAGE as the GHCB; returns only when the hypervisor confirms it.
void ghcb_register_gpa(uint64_t page);
bool ghcb_init();

// Page accessors: setting a field stores it and marks it valid.
void ghcb_invalidate(uint8_t* ghcb);
void ghcb_set_field(uint8_t* ghcb, size_t offset, uint64_t value);
uint64_t ghcb_get_field(const uint8_t* ghcb, size_t offset);
bool ghcb_field_valid(const uint8_t* ghcb, size_t offset);

int ghcb_hv_call(uint8_t* ghcb, vc_context* ctx, uint64_t exit_code, uint64_t exit_info_1,
                 uint64_t exit_info_2);
int ghcb_check_result(const uint8_t* ghcb, vc_context* ctx);
// CPUID through the page: RAX and RCX as given, the enabled XCR0, and XSS when
// SEND_XSS. True with the hypervisor's RAX, RBX, RCX and RDX in ANSWER when the
// call succeeded and it returned all four. Executes no CPUID itself.
bool ghcb_cpuid_call(uint8_t* ghcb, vc_context* ctx, uint64_t rax, uint64_t rcx, bool send_xss, uint64_t answer[4]);
// The termination request through the page, with EXTRA as exit information 2.
[[noreturn]] void ghcb_page_termination(uint8_t* ghcb, uint32_t reason_set, uint32_t reason_code,
                                        uint64_t extra);
// True, or the boot ends with the RDRAND message.
bool sev_es_require_rdrand();

}  // namespace boot
