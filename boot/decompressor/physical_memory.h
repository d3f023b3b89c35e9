// Reads of firmware-owned memory by physical address through the identity
// mapping, at any alignment.
#pragma once

#include <stdint.h>

namespace boot {

template <typename T>
inline T read_physical(uint64_t address) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), sizeof value);
  return value;
}

template <typename T>
inline T read_bytes(const uint8_t* at) {
  T value;
  __builtin_memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace boot
