// Code called by 32-bit firmware runs on the firmware's stack, below 4 GiB; the
// stub hands addresses of its locals to the firmware. run() gives the body such
// a stack with makecontext/swapcontext and carries exceptions back across.
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "fake_firmware_state.h"

namespace fake {

namespace {

constexpr uint64_t run_stack_bytes = 4ull << 20;

struct run_frame {
  const std::function<void()>* body;
  std::exception_ptr error;
  ucontext_t caller;
  ucontext_t callee;
};

run_frame* active_run = nullptr;

void run_body() {
  run_frame* frame = active_run;
  try {
    (*frame->body)();
  } catch (...) {
    frame->error = std::current_exception();
  }
  // Returning resumes frame->caller through uc_link.
}

bool on_low_stack(const firmware::state& firmware) {
  uint64_t here = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  for (const memory_region& stack : firmware.stacks)
    if (here >= stack.base && here < stack.end()) return true;
  return false;
}

}  // namespace

void run_on_low_stack(firmware::state& firmware, const std::function<void()>& body) {
  if (on_low_stack(firmware)) {  // a nested run(): already there
    body();
    return;
  }
  if (firmware.stacks.empty()) {
    void* stack = mmap(nullptr, run_stack_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (stack == MAP_FAILED) {
      std::fprintf(stderr, "fake firmware: cannot map a stack below 4 GiB\n");
      std::abort();
    }
    firmware.stacks.push_back(memory_region{reinterpret_cast<uint64_t>(stack), run_stack_bytes});
  }
  run_frame frame{&body, nullptr, {}, {}};
  getcontext(&frame.callee);
  frame.callee.uc_stack.ss_sp = reinterpret_cast<void*>(firmware.stacks.front().base);
  frame.callee.uc_stack.ss_size = firmware.stacks.front().size;
  frame.callee.uc_link = &frame.caller;
  makecontext(&frame.callee, run_body, 0);
  run_frame* outer = active_run;
  active_run = &frame;
  swapcontext(&frame.caller, &frame.callee);
  active_run = outer;
  if (frame.error) std::rethrow_exception(frame.error);
}

void release_run_stacks(firmware::state& firmware) {
  for (const memory_region& stack : firmware.stacks) munmap(reinterpret_cast<void*>(stack.base), stack.size);
  firmware.stacks.clear();
}

}  // namespace fake
