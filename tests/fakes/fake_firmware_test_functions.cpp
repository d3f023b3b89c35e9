// Functions of protocols that a test builds itself (see add_test_function): a
// pool of ms_abi slots for 64-bit firmware and a token range of their own for
// the 32-bit thunk, both leading to the test's body.
#include <array>
#include <cstdio>
#include <utility>

#include "efi/firmware_call.h"
#include "fake_firmware_state.h"

namespace fake {

namespace {

// Both tables of slots have this fixed size, because each slot is a function made at compile time.
// add_test_function refuses a 49th entry.
constexpr int max_test_functions = 48;
constexpr int max_test_arguments = 8;
constexpr uint32_t test_token_base = 0xfed00000;

// One added function. Each character of kinds describes one argument: 'q' is a 64-bit value that
// takes two thunk words, 'p' a pointer the thunk checks, and other letters a plain word.
struct test_function_entry {
  std::string name;
  std::string kinds;
  firmware::test_function body;
};
// An entry's position here is the index built into its slot or token, so entries are only
// appended, or all cleared together.
std::vector<test_function_entry> registry;

uint64_t native_test_entry(int index, const uint64_t* args) {
  firmware::state* firmware = current_firmware();
  if (!firmware || index >= int(registry.size())) {
    std::fprintf(stderr, "fake firmware: a test function called with no firmware or after it was cleared\n");
    std::abort();
  }
  const test_function_entry& entry = registry[index];
  if (!firmware->wide) {
    firmware->fault(fault_kind::bad_call, "native call of " + entry.name + " on 32-bit firmware");
    return boot::efi::EFI_UNSUPPORTED;
  }
  // Every argument arrives at full width here, so only the number of kinds matters. The rest of
  // the list stays zero.
  uint64_t list[max_test_arguments] = {};
  for (size_t i = 0; i < entry.kinds.size(); ++i) list[i] = args[i];
  return entry.body(list);
}

template <size_t>
using word = uint64_t;
// A bare function address carries no context, so each index and arity gets its own instantiation,
// which passes its index on to native_test_entry.
template <int index, typename indices>
struct test_slot;
template <int index, size_t... i>
struct test_slot<index, std::index_sequence<i...>> {
  static __attribute__((ms_abi)) uint64_t call(word<i>... args) {
    uint64_t list[max_test_arguments] = {args...};
    return native_test_entry(index, list);
  }
};

template <int arity, size_t... index>
std::array<uint64_t, max_test_functions> slots_of_arity(std::index_sequence<index...>) {
  return {reinterpret_cast<uint64_t>(&test_slot<int(index), std::make_index_sequence<arity>>::call)...};
}
template <size_t... arity>
std::array<std::array<uint64_t, max_test_functions>, max_test_arguments + 1> all_slots(std::index_sequence<arity...>) {
  return {slots_of_arity<int(arity)>(std::make_index_sequence<max_test_functions>())...};
}
// Indexed by arity first, then by registry position: test_slots[3][5] takes three arguments and
// runs entry 5.
const auto test_slots = all_slots(std::make_index_sequence<max_test_arguments + 1>());

}  // namespace

void clear_test_functions() { registry.clear(); }

bool is_test_function_token(uint32_t token) {
  // Tokens lie 16 apart: 0xfed00020 is index 2, while 0xfed00021 is no token. Whether the index
  // was added is checked in call_test_function_32.
  return token >= test_token_base && token < test_token_base + max_test_functions * 16 && token % 16 == 0;
}

uint32_t call_test_function_32(firmware::state& firmware, uint32_t token, const uint32_t* words,
                               uint64_t stack_pointer) {
  uint32_t index = (token - test_token_base) / 16;
  if (index >= registry.size()) {
    firmware.fault(fault_kind::bad_call, "thunk call of a test function that was never added");
    return boot::efi::narrow_status(boot::efi::EFI_UNSUPPORTED);
  }
  const test_function_entry& entry = registry[index];
  if (firmware.wide) {
    firmware.fault(fault_kind::bad_call, "thunk call of " + entry.name + " on 64-bit firmware");
    return boot::efi::narrow_status(boot::efi::EFI_UNSUPPORTED);
  }
  if (stack_pointer >= (1ull << 32)) {
    firmware.fault(fault_kind::bad_call, entry.name + " called through the thunk on a stack above 4 GiB");
    return boot::efi::narrow_status(boot::efi::EFI_INVALID_PARAMETER);
  }
  uint64_t args[max_test_arguments] = {};
  int word = 0;
  for (size_t i = 0; i < entry.kinds.size() && word < max_test_arguments; ++i) {
    if (entry.kinds[i] == 'q') {
      // The low word comes first, so words 1 and 2 give 0x200000001. No word is skipped for
      // alignment.
      args[i] = words[word] | (word + 1 < max_test_arguments ? uint64_t(words[word + 1]) << 32 : 0);
      word += 2;
      continue;
    }
    uint32_t value = words[word++];
    // Null passes as a legitimate argument. Any other pointer must be reachable, or the call ends
    // here without running the body.
    if (entry.kinds[i] == 'p' && value != 0 && !firmware.reachable_below_4gib(value, stack_pointer)) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: argument %zu (%#x) is a pointer into no memory below 4 GiB",
                    entry.name.c_str(), i + 1, value);
      firmware.fault(fault_kind::bad_pointer, text);
      return boot::efi::narrow_status(boot::efi::EFI_INVALID_PARAMETER);
    }
    args[i] = value;
  }
  // The body's result is a status or a returned pointer: EAX either way.
  uint64_t result = entry.body(args);
  // A failed status has its error bit at the top of 64 bits, and a plain cut would lose it:
  // 0x8000000000000003 would become 3.
  return boot::efi::efi_failed(result) ? boot::efi::narrow_status(result) : uint32_t(result);
}

uint64_t firmware::add_test_function(const std::string& name, const std::string& kinds, test_function body) {
  if (registry.size() >= size_t(max_test_functions) || kinds.size() > size_t(max_test_arguments))
    throw std::invalid_argument("fake firmware: too many test functions or arguments");
  int words = 0;
  // The limit counts thunk words on either firmware width: "pqp" needs 4, and five 'q' arguments
  // need 10 and are refused.
  for (char kind : kinds) words += kind == 'q' ? 2 : 1;
  if (words > max_test_arguments) throw std::invalid_argument("fake firmware: a test function of more than 8 words");
  int index = int(registry.size());
  registry.push_back({name, kinds, std::move(body)});
  if (self_->wide) return test_slots[kinds.size()][index];
  return test_token_base + uint32_t(index) * 16;
}

}  // namespace fake
