// The console as the benchmarks see it: the image's console drives the serial
// port and the screen, which a host process cannot; here the messages go to the
// benchmark program (bench_console_message, hosted code).
#include "decompressor/console.h"

extern "C" void bench_console_message(const char* message, int fatal);

namespace boot {

void console_write(const char* text) { bench_console_message(text, 0); }
void warn(const char* message) { bench_console_message(message, 0); }
void fatal_error(const char* message) {
  bench_console_message(message, 1);
  __builtin_trap();
}

}  // namespace boot
