#include "compat_call.h"

#include <stddef.h>

namespace launcher {

static_assert(offsetof(callee_saved, ebx) == 0 && offsetof(callee_saved, ebp) == 12);
static_assert(offsetof(callee_saved, esp_before) == 16 && offsetof(callee_saved, esp_after) == 20);

// Arguments at [ESP+4..16] on entry; after the four saves and the pushed record
// pointer they are at [ESP+24..36].
extern "C" __attribute__((naked)) uint32_t call_compat_entry(uint32_t, void*, void*, callee_saved*) {
  asm volatile(
      "pushl %%ebp\n\t"
      "pushl %%ebx\n\t"
      "pushl %%esi\n\t"
      "pushl %%edi\n\t"
      "movl 32(%%esp), %%eax\n\t"   // seen
      "pushl %%eax\n\t"
      "movl %%esp, 16(%%eax)\n\t"   // esp_before
      "movl 24(%%esp), %%eax\n\t"   // entry
      "movl 28(%%esp), %%ecx\n\t"   // image handle
      "movl 32(%%esp), %%edx\n\t"   // system table
      "movl %[ebx], %%ebx\n\t"
      "movl %[esi], %%esi\n\t"
      "movl %[edi], %%edi\n\t"
      "movl %[ebp], %%ebp\n\t"
      "pushl %%edx\n\t"
      "pushl %%ecx\n\t"
      "call *%%eax\n\t"
      "addl $8, %%esp\n\t"
      "xchgl %%eax, (%%esp)\n\t"    // status kept on the stack, EAX = seen
      "movl %%ebx, 0(%%eax)\n\t"
      "movl %%esi, 4(%%eax)\n\t"
      "movl %%edi, 8(%%eax)\n\t"
      "movl %%ebp, 12(%%eax)\n\t"
      "movl %%esp, 20(%%eax)\n\t"   // esp_after
      "popl %%eax\n\t"
      "popl %%edi\n\t"
      "popl %%esi\n\t"
      "popl %%ebx\n\t"
      "popl %%ebp\n\t"
      "cld\n\t"
      "ret\n\t"
      :
      : [ebx] "i"(CALLEE_SAVED_PATTERNS.ebx), [esi] "i"(CALLEE_SAVED_PATTERNS.esi),
        [edi] "i"(CALLEE_SAVED_PATTERNS.edi), [ebp] "i"(CALLEE_SAVED_PATTERNS.ebp));
}

}  // namespace launcher
