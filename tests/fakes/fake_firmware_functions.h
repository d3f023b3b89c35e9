// Every function slot of the fake firmware: one number per slot across the boot
// services, runtime services and the text console protocols, its name, and the
// kinds of its arguments, which give the word list of a call through the 32-bit
// thunk (a UINT64 is two words, low first; everything else one word).
#pragma once

#include <cstdint>

#include "efi/efi_types.h"

namespace fake {

enum class arg_kind : uint8_t {
  u32,      // a 32-bit integer or enum (BOOLEAN, UINT8 and UINT32 too)
  uintn,    // UINTN
  pointer,  // a data pointer: must reach memory the firmware can see
  handle,   // a handle or event: looked up, not dereferenced
  code,     // a function pointer of the caller
  u64,      // UINT64 or EFI_PHYSICAL_ADDRESS: two words on 32-bit firmware
  status,   // EFI_STATUS passed in: UINTN wide
  pointers  // the rest of a variadic list of pointers, ended by a null pointer
};

struct function_signature {
  const char* name;
  uint8_t count;
  arg_kind args[8];
};

// Function numbers: boot services first, then the runtime services, ConOut, ConIn.
inline constexpr int runtime_function_base = 64;
inline constexpr int text_output_function_base = 96;
inline constexpr int text_input_function_base = 112;
inline constexpr int function_count = 176;

inline constexpr int function_of(boot::efi::boot_service service) { return static_cast<int>(service); }
inline constexpr int function_of(boot::efi::runtime_service service) {
  return runtime_function_base + static_cast<int>(service);
}
inline constexpr int function_of(boot::efi::text_output_slot slot) {
  return text_output_function_base + static_cast<int>(slot);
}
inline constexpr int function_of(boot::efi::text_input_slot slot) {
  return text_input_function_base + static_cast<int>(slot);
}
inline constexpr bool is_boot_service(int function) {
  return function < static_cast<int>(boot::efi::boot_service::count);
}
inline constexpr int text_output_slots = 9;  // the functions before the Mode pointer
inline constexpr int text_input_slots = 2;   // the functions before the WaitForKey event
// EFI_RNG_PROTOCOL, when a test installs it.
inline constexpr int rng_function_base = 120;
inline constexpr int rng_slots = 2;
inline constexpr int function_of(boot::efi::rng_protocol_slot slot) { return rng_function_base + static_cast<int>(slot); }
// EFI_MEMORY_ATTRIBUTE_PROTOCOL and the DXE services table, when a test installs them.
inline constexpr int memory_attribute_function_base = 160;
inline constexpr int memory_attribute_slots = 3;
inline constexpr int function_of(boot::efi::memory_attribute_slot slot) {
  return memory_attribute_function_base + static_cast<int>(slot);
}
inline constexpr int dxe_function_base = 164;
inline constexpr int dxe_slots = 6;  // only the last two are modelled
inline constexpr int dxe_first_modelled = 4;
inline constexpr int function_of(boot::efi::dxe_service service) { return dxe_function_base + static_cast<int>(service); }
// An event-log protocol (TCG2 or confidential-computing), when a test installs one.
inline constexpr int event_log_function_base = 172;
inline constexpr int event_log_slots = 2;  // GetCapability (not modelled), GetEventLog

namespace signatures {
using A = arg_kind;
inline constexpr A U32 = A::u32, N = A::uintn, P = A::pointer, H = A::handle, F = A::code, Q = A::u64, S = A::status,
            V = A::pointers;

// In slot order of boot::efi::boot_service.
inline constexpr function_signature boot_signatures[] = {
    {"RaiseTPL", 1, {N}},
    {"RestoreTPL", 1, {N}},
    {"AllocatePages", 4, {U32, U32, N, P}},
    {"FreePages", 2, {Q, N}},
    {"GetMemoryMap", 5, {P, P, P, P, P}},
    {"AllocatePool", 3, {U32, N, P}},
    {"FreePool", 1, {P}},
    {"CreateEvent", 5, {U32, N, F, P, P}},
    {"SetTimer", 3, {H, U32, Q}},
    {"WaitForEvent", 3, {N, P, P}},
    {"SignalEvent", 1, {H}},
    {"CloseEvent", 1, {H}},
    {"CheckEvent", 1, {H}},
    {"InstallProtocolInterface", 4, {P, P, U32, P}},
    {"ReinstallProtocolInterface", 4, {H, P, P, P}},
    {"UninstallProtocolInterface", 3, {H, P, P}},
    {"HandleProtocol", 3, {H, P, P}},
    {"Reserved", 0, {}},
    {"RegisterProtocolNotify", 3, {P, H, P}},
    {"LocateHandle", 5, {U32, P, P, P, P}},
    {"LocateDevicePath", 3, {P, P, P}},
    {"InstallConfigurationTable", 2, {P, P}},
    {"LoadImage", 6, {U32, H, P, P, N, P}},
    {"StartImage", 3, {H, P, P}},
    {"Exit", 4, {H, S, N, P}},
    {"UnloadImage", 1, {H}},
    {"ExitBootServices", 2, {H, N}},
    {"GetNextMonotonicCount", 1, {P}},
    {"Stall", 1, {N}},
    {"SetWatchdogTimer", 4, {N, Q, N, P}},
    {"ConnectController", 4, {H, P, P, U32}},
    {"DisconnectController", 3, {H, H, H}},
    {"OpenProtocol", 6, {H, P, P, H, H, U32}},
    {"CloseProtocol", 4, {H, P, H, H}},
    {"OpenProtocolInformation", 4, {H, P, P, P}},
    {"ProtocolsPerHandle", 3, {H, P, P}},
    {"LocateHandleBuffer", 5, {U32, P, P, P, P}},
    {"LocateProtocol", 3, {P, P, P}},
    {"InstallMultipleProtocolInterfaces", 2, {P, V}},
    {"UninstallMultipleProtocolInterfaces", 2, {H, V}},
    {"CalculateCrc32", 3, {P, N, P}},
    {"CopyMem", 3, {P, P, N}},
    {"SetMem", 3, {P, N, U32}},
    {"CreateEventEx", 6, {U32, N, F, P, P, P}},
};
static_assert(sizeof(boot_signatures) / sizeof(boot_signatures[0]) == size_t(boot::efi::boot_service::count));

inline constexpr function_signature runtime_signatures[] = {
    {"GetTime", 2, {P, P}},
    {"SetTime", 1, {P}},
    {"GetWakeupTime", 3, {P, P, P}},
    {"SetWakeupTime", 2, {U32, P}},
    {"SetVirtualAddressMap", 4, {N, N, U32, P}},
    {"ConvertPointer", 2, {N, P}},
    {"GetVariable", 5, {P, P, P, P, P}},
    {"GetNextVariableName", 3, {P, P, P}},
    {"SetVariable", 5, {P, P, U32, N, P}},
    {"GetNextHighMonotonicCount", 1, {P}},
    {"ResetSystem", 4, {U32, S, N, P}},
    {"UpdateCapsule", 3, {P, N, Q}},
    {"QueryCapsuleCapabilities", 4, {P, N, P, P}},
    {"QueryVariableInfo", 4, {U32, P, P, P}},
};
static_assert(sizeof(runtime_signatures) / sizeof(runtime_signatures[0]) ==
              size_t(boot::efi::runtime_service::count));

inline constexpr function_signature text_output_signatures[] = {
    {"ConOut.Reset", 2, {P, U32}},
    {"ConOut.OutputString", 2, {P, P}},
    {"ConOut.TestString", 2, {P, P}},
    {"ConOut.QueryMode", 4, {P, N, P, P}},
    {"ConOut.SetMode", 2, {P, N}},
    {"ConOut.SetAttribute", 2, {P, N}},
    {"ConOut.ClearScreen", 1, {P}},
    {"ConOut.SetCursorPosition", 3, {P, N, N}},
    {"ConOut.EnableCursor", 2, {P, U32}},
};
static_assert(sizeof(text_output_signatures) / sizeof(text_output_signatures[0]) == text_output_slots);

inline constexpr function_signature text_input_signatures[] = {
    {"ConIn.Reset", 2, {P, U32}},
    {"ConIn.ReadKeyStroke", 2, {P, P}},
};
static_assert(sizeof(text_input_signatures) / sizeof(text_input_signatures[0]) == text_input_slots);

inline constexpr function_signature rng_signatures[] = {
    {"Rng.GetInfo", 3, {P, P, P}},
    {"Rng.GetRNG", 4, {P, P, N, P}},
};
static_assert(sizeof(rng_signatures) / sizeof(rng_signatures[0]) == rng_slots);

inline constexpr function_signature memory_attribute_signatures[] = {
    {"MemoryAttribute.GetMemoryAttributes", 4, {P, Q, Q, P}},
    {"MemoryAttribute.SetMemoryAttributes", 4, {P, Q, Q, Q}},
    {"MemoryAttribute.ClearMemoryAttributes", 4, {P, Q, Q, Q}},
};
static_assert(sizeof(memory_attribute_signatures) / sizeof(memory_attribute_signatures[0]) ==
              memory_attribute_slots);

inline constexpr function_signature dxe_signatures[] = {
    {"Dxe.GetMemorySpaceDescriptor", 2, {Q, P}},
    {"Dxe.SetMemorySpaceAttributes", 3, {Q, Q, Q}},
};
static_assert(sizeof(dxe_signatures) / sizeof(dxe_signatures[0]) == dxe_slots - dxe_first_modelled);

inline constexpr function_signature event_log_signatures[] = {
    {"EventLog.GetCapability", 2, {P, P}},
    {"EventLog.GetEventLog", 5, {P, U32, P, P, P}},
};
static_assert(sizeof(event_log_signatures) / sizeof(event_log_signatures[0]) == event_log_slots);

}  // namespace signatures

// The signature of FUNCTION; nullptr for numbers that name no slot.
constexpr const function_signature* signature_of(int function) {
  if (function < 0) return nullptr;
  if (is_boot_service(function)) return &signatures::boot_signatures[function];
  if (function >= runtime_function_base && function < runtime_function_base + int(boot::efi::runtime_service::count))
    return &signatures::runtime_signatures[function - runtime_function_base];
  if (function >= text_output_function_base && function < text_output_function_base + text_output_slots)
    return &signatures::text_output_signatures[function - text_output_function_base];
  if (function >= text_input_function_base && function < text_input_function_base + text_input_slots)
    return &signatures::text_input_signatures[function - text_input_function_base];
  if (function >= rng_function_base && function < rng_function_base + rng_slots)
    return &signatures::rng_signatures[function - rng_function_base];
  if (function >= memory_attribute_function_base && function < memory_attribute_function_base + memory_attribute_slots)
    return &signatures::memory_attribute_signatures[function - memory_attribute_function_base];
  if (function >= dxe_function_base + dxe_first_modelled && function < dxe_function_base + dxe_slots)
    return &signatures::dxe_signatures[function - dxe_function_base - dxe_first_modelled];
  if (function >= event_log_function_base && function < event_log_function_base + event_log_slots)
    return &signatures::event_log_signatures[function - event_log_function_base];
  return nullptr;
}


// The 32-bit token stored in a 32-bit table for FUNCTION, and back (-1: none).
inline constexpr uint32_t thunk_token_base = 0xfee00000;
inline constexpr uint32_t thunk_token(int function) { return thunk_token_base + static_cast<uint32_t>(function) * 16; }
inline int function_of_token(uint32_t token) {
  if (token < thunk_token_base || (token - thunk_token_base) % 16 != 0) return -1;
  uint32_t function = (token - thunk_token_base) / 16;
  return function < function_count && signature_of(static_cast<int>(function)) ? static_cast<int>(function) : -1;
}

}  // namespace fake
