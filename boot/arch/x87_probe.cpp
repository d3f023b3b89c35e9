// The x87 probe, image only (the hosted build links the fake). FNINIT and the
// no-wait stores do not fault without an FPU; they just leave memory alone.
#include "arch/fpu.h"

extern "C" void x87_probe(uint16_t* status, uint16_t* control) {
  asm volatile("fninit\n\t"
               "fnstsw %0\n\t"
               "fnstcw %1"
               : "+m"(*status), "+m"(*control));
}
