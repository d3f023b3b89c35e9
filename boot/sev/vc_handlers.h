// The communication-exception (#VC) handlers' shared pieces: the early
// CPUID-only handler and the GHCB handler are declared in paging_hooks.h; what
// the GHCB handler's cases share with each other and with tests lives here.
#pragma once

#include <stdint.h>

#include "ghcb.h"
#include "paging/boot_regs.h"
#include "vc_context.h"

namespace boot {

// Bits of IOIO exit information 1 (AMD's GHCB specification).
namespace ioio {
inline constexpr uint64_t direction_in = 1u << 0;
inline constexpr uint64_t string = 1u << 2;
inline constexpr uint64_t repeat = 1u << 3;
inline constexpr uint64_t data_8 = 1u << 4;
inline constexpr uint64_t data_16 = 1u << 5;
inline constexpr uint64_t data_32 = 1u << 6;
inline constexpr uint64_t address_16 = 1u << 7;
inline constexpr uint64_t address_32 = 1u << 8;
inline constexpr uint64_t address_64 = 1u << 9;
inline constexpr unsigned segment_shift = 10;
inline constexpr uint64_t segment_es = 0;
inline constexpr uint64_t segment_ds = 3;
inline constexpr unsigned port_shift = 16;
}  // namespace ioio

// Builds exit information 1 for the decoded port instruction in CTX. False
// when the instruction is no IN, OUT, INS or OUTS.
bool ioio_exit_info(vc_context* ctx, uint64_t* exit_info_1);

// Every failure of the handlers ends the boot with the same reason: an
// exception this loader does not handle.
[[noreturn]] inline void vc_terminate() { request_termination(reason_set_general, term_unhandled_vc); }

// What a handled exception does to the interrupted instruction.
enum class vc_resume {
  next,   // step over it
  again,  // run it again (a repeated string instruction with work left)
};

// The GHCB handler's cases. Each returns only when the instruction was
// emulated; every failure ends the boot.
vc_resume vc_handle_ioio(uint8_t* ghcb, vc_context* ctx);

// Copies the faulting instruction from the saved instruction pointer into
// BUFFER (15 bytes) and decodes it as 64-bit code into ctx->insn. Bytes past
// the instruction's page are read only when the instruction needs them.
int vc_fetch_instruction(vc_context* ctx, uint8_t* buffer);

}  // namespace boot
