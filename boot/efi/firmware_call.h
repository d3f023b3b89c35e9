// The one way the stub calls firmware. On 64-bit firmware a function pointer read
// from a 64-bit table is called natively in the UEFI (Microsoft x64) convention;
// after the mixed-mode start-up on 32-bit firmware every table is read in its
// 32-bit layout and the call goes through the thunk as a list of 32-bit words.
#pragma once

#include <stdint.h>

#include "efi/efi_types.h"

// 1 on 64-bit firmware; the mixed-mode start-up clears it.
extern "C" uint8_t firmware_is_64bit;

// The 64-bit half of the thunk (boot/efi/stub_entries.S; a fake in the tests):
// calls the 32-bit FUNCTION with up to eight argument words and returns its EAX.
extern "C" uint32_t call_firmware_32(uint32_t function, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                     uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8);

namespace boot::efi {

inline bool firmware_native() { return firmware_is_64bit != 0; }

// A pointer-width (pointer, handle or UINTN) member of a firmware record, at
// OFFSET64 in the 64-bit layout and OFFSET32 in the 32-bit one; zero-extended.
inline uint64_t firmware_word(uint64_t record, uint32_t offset64, uint32_t offset32) {
  if (firmware_native()) return *reinterpret_cast<const volatile uint64_t*>(record + offset64);
  return *reinterpret_cast<const volatile uint32_t*>(record + offset32);
}
#define EFI_WORD(record, type, member) \
  ::boot::efi::firmware_word((record), offsetof(type##_64, member), offsetof(type##_32, member))

inline uint32_t low_word(uint64_t value) { return static_cast<uint32_t>(value); }
inline uint32_t high_word(uint64_t value) { return static_cast<uint32_t>(value >> 32); }
template <typename T>
inline uint64_t address_of(T* pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}

// A native call: every argument passed as a 64-bit register or stack slot.
template <typename... Args>
inline efi_status native_call(uint64_t function, Args... args) {
  using native_function = efi_status(__attribute__((ms_abi)) *)(decltype(uint64_t(args))...);
  return reinterpret_cast<native_function>(function)(uint64_t(args)...);
}

// A call through the thunk: at most eight words; the status comes back widened.
template <typename... Words>
inline efi_status thunk_call(uint64_t function, Words... words) {
  static_assert(sizeof...(Words) <= 8, "at most eight argument words fit the thunk");
  uint32_t list[8] = {uint32_t(words)...};
  return widen_status(call_firmware_32(low_word(function), list[0], list[1], list[2], list[3], list[4], list[5],
                                       list[6], list[7]));
}

// A slot of a service or protocol table, read in the firmware's width.
inline uint64_t table_slot(uint64_t table, uint32_t offset64, uint32_t offset32) {
  return firmware_word(table, offset64, offset32);
}
inline uint64_t service_slot(uint64_t table, uint32_t index) {
  return table_slot(table, service_slot_offset(index, true), service_slot_offset(index, false));
}
inline uint64_t protocol_slot(uint64_t protocol, uint32_t index) {
  return table_slot(protocol, protocol_slot_offset(index, true), protocol_slot_offset(index, false));
}

}  // namespace boot::efi
