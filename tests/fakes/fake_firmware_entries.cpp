// How calls reach the fake firmware: ms_abi slot functions for 64-bit firmware,
// and the replacement for the thunk's 64-bit half for 32-bit firmware, which
// decodes the word list of each call.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "efi/firmware_call.h"
#include "fake_firmware_state.h"

// The bounds of the executable image (from the linker), so pointers into the
// stub's own data pass the 32-bit reachability test.
extern "C" char __executable_start[] __attribute__((weak));
extern "C" char _end[] __attribute__((weak));

namespace fake {

namespace {

using boot::efi::narrow_status;

// A list that ends in arg_kind::pointers counts as eight arguments:
// InstallMultipleProtocolInterfaces has two signature entries but arity 8, while AllocatePages
// keeps its 4. Numbers without a signature give 0.
constexpr int native_arity(int function) {
  const function_signature* signature = signature_of(function);
  if (!signature) return 0;
  return signature->count > 0 && signature->args[signature->count - 1] == arg_kind::pointers ? 8 : signature->count;
}
using boot::efi::widen_status;

// Not owned here: set_current_firmware() stores and clears it, and both call paths read it through
// firmware_for_call().
firmware::state* the_firmware = nullptr;

firmware::state& firmware_for_call() {
  if (!the_firmware) {
    std::fprintf(stderr, "fake firmware: a firmware call with no firmware in place\n");
    std::abort();
  }
  return *the_firmware;
}

constexpr uint64_t below_4gib = 1ull << 32;

// ARGS must have room for the function's native arity, and FUNCTION must have a signature, because
// the pointer is dereferenced unchecked; slot_address() creates no slot for numbers without one.
uint64_t native_entry(int function, uint64_t* args) {
  firmware::state& firmware = firmware_for_call();
  const function_signature& signature = *signature_of(function);
  if (!firmware.wide) {
    firmware.fault(fault_kind::bad_call, "native call of " + firmware.name_of(function) + " on 32-bit firmware");
    return boot::efi::EFI_UNSUPPORTED;
  }
  // In the Microsoft x64 convention the upper half of a register carrying a 32-bit argument is
  // undefined, so it is cleared before the value is used.
  for (int i = 0; i < signature.count; ++i)
    if (signature.args[i] == arg_kind::u32) args[i] &= 0xffffffffu;
  return firmware.invoke(function, args, native_arity(function));
}

// A slot takes exactly its function's arguments (a variadic list: eight), so a
// call with the wrong number shows under the sanitizers' function-type check.
template <size_t>
using word = uint64_t;
template <int function, typename indices>
struct native_slot;
// The index pack serves only to repeat uint64_t: arity 3 expands to call(uint64_t, uint64_t,
// uint64_t). Entries of the list beyond the arity are zero.
template <int function, size_t... index>
struct native_slot<function, std::index_sequence<index...>> {
  static __attribute__((ms_abi)) uint64_t call(word<index>... args) {
    uint64_t list[8] = {args...};
    return native_entry(function, list);
  }
};

template <int function>
uint64_t slot_address() {
  // Numbers in the gaps between the function ranges, such as 44 to 63 after the boot services, get
  // a null slot.
  if constexpr (signature_of(function) == nullptr) {
    return 0;
  } else {
    using slot = native_slot<function, std::make_index_sequence<native_arity(function)>>;
    return reinterpret_cast<uint64_t>(&slot::call);
  }
}

template <size_t... functions>
std::array<uint64_t, sizeof...(functions)> native_slots(std::index_sequence<functions...>) {
  return {slot_address<int(functions)>()...};
}

// Indexed by function number. The addresses come from reinterpret_cast, which is no constant
// expression, so static initialisers in other source files must not rely on this table being
// filled.
const std::array<uint64_t, function_count> all_native_slots = native_slots(std::make_index_sequence<function_count>());

}  // namespace

firmware::state* current_firmware() { return the_firmware; }
void set_current_firmware(firmware::state* state) { the_firmware = state; }

uint64_t native_function_slot(int function) { return all_native_slots[function]; }

// STACK_POINTER is the lowest live stack address of the call being checked. Only the start address
// is tested, not the length of the object behind it.
bool firmware::state::reachable_below_4gib(uint64_t address, uint64_t stack_pointer) const {
  if (address >= below_4gib) return false;
  if (address >= memory.low().base && address < memory.low().end())  // a freed block: left to FreePool's check
    return memory.is_allocated(address) || freed_pool.count(address) != 0;
  // Stacks grow downwards, so bytes below the stack pointer belong to frames that have already
  // returned. A pointer there is dangling and is refused even though it lies inside the region.
  for (const memory_region& stack : stacks)
    if (address >= stack.base && address < stack.end()) return address >= stack_pointer;
  // The executable (linked without PIE) and the heap that follows it.
  uint64_t image_start = reinterpret_cast<uint64_t>(__executable_start);
  uint64_t image_end = reinterpret_cast<uint64_t>(_end);
  // The weak symbols are null when the linker does not define them, and a position-independent
  // executable is normally loaded above 4 GiB; in both cases neither image nor heap addresses are
  // accepted.
  if (image_start && image_end && image_end <= below_4gib) {
    if (address >= image_start && address < image_end) return true;
    // sbrk(0) is the current program break, read anew on each check because the heap can grow
    // between calls.
    uint64_t heap_end = reinterpret_cast<uint64_t>(sbrk(0));
    if (address >= image_end && address < heap_end) return true;
  }
  return false;
}

}  // namespace fake

// The thunk's 64-bit half: decode the words by the function's signature.
extern "C" uint32_t call_firmware_32(uint32_t token, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                     uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8) {
  using namespace fake;
  firmware::state& firmware = firmware_for_call();
  const uint32_t words[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
  int function = function_of_token(token);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%#x", token);
  // Tokens of test functions are handled first, since function_of_token() knows only the fixed
  // slots and may answer -1 for them.
  if (is_test_function_token(token))
    return call_test_function_32(firmware, token, words, reinterpret_cast<uint64_t>(__builtin_frame_address(0)));
  if (firmware.wide) {
    firmware.fault(fault_kind::bad_call, std::string("thunk call of ") + hex + " on 64-bit firmware");
    return narrow_status(boot::efi::EFI_UNSUPPORTED);
  }
  if (function < 0) {
    firmware.fault(fault_kind::bad_call, std::string("thunk call of ") + hex + ", which is no firmware function");
    return narrow_status(boot::efi::EFI_UNSUPPORTED);
  }
  const function_signature& signature = *signature_of(function);
  std::string name = firmware.name_of(function);

  // Decode; a u64 takes two words, low first.
  uint64_t args[8] = {};
  int word = 0, count = 0;
  bool bad_pointer = false;
  // This frame lies below those of its callers, so their locals pass the stack check.
  uint64_t stack_pointer = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  auto check_pointer = [&](uint32_t value, int position) {
    // Null passes here because many firmware arguments are optional.
    if (value == 0 || firmware.reachable_below_4gib(value, stack_pointer)) return;
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s: argument word %d (%#x) is a pointer into no memory below 4 GiB "
                  "(a 64-bit address cut to 32 bits? locals of code outside run() lie above 4 GiB)",
                  name.c_str(), position + 1, value);
    firmware.fault(fault_kind::bad_pointer, text);
    bad_pointer = true;
  };
  for (int i = 0; i < signature.count && word < 8; ++i) {
    switch (signature.args[i]) {
      case arg_kind::u64:
        // FreePages of two pages at 0x123456000 arrives as the words 0x23456000, 0x1, 0x2: the
        // first two join into args[0], the third becomes args[1], leaving count 2 and word 3.
        args[count++] = words[word] | (word + 1 < 8 ? uint64_t(words[word + 1]) << 32 : 0);
        word += 2;
        break;
      case arg_kind::status:
        // The error flag is the top bit of a status, so plain zero extension would leave it in bit
        // 31 and the value would no longer read as an error.
        args[count++] = widen_status(words[word++]);
        break;
      case arg_kind::pointer:
        check_pointer(words[word], word);
        args[count++] = words[word++];
        break;
      case arg_kind::pointers:
        // The terminating null is stored and counted, then ends the list. Words after it are
        // neither checked nor recorded, as the thunk passes eight words whatever the call uses.
        while (word < 8) {
          uint32_t value = words[word];
          check_pointer(value, word);
          args[count++] = value;
          ++word;
          if (value == 0) break;
        }
        break;
      default:
        args[count++] = words[word++];
        break;
    }
  }
  // Recorded before the refusals below, so calls with bad pointers or a wrong stack appear too,
  // with only the words the signature consumed.
  firmware.thunk_calls.push_back(
      firmware::thunk_call_record{is_boot_service(function) ? static_cast<boot::efi::boot_service>(function)
                                                            : boot::efi::boot_service::count,
                                  std::vector<uint32_t>(words, words + word), name});

  // The real thunk runs on the firmware's stack, which lies below 4 GiB.
  if (stack_pointer >= below_4gib) {
    firmware.fault(fault_kind::bad_call, name + " called through the thunk on a stack above 4 GiB (outside run())");
    return narrow_status(boot::efi::EFI_INVALID_PARAMETER);
  }
  // Tested only after decoding, so each bad pointer word of the call is reported, not just the
  // first.
  if (bad_pointer) return narrow_status(boot::efi::EFI_INVALID_PARAMETER);
  return narrow_status(firmware.invoke(function, args, count));
}
