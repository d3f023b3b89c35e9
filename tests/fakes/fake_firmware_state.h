// The fake firmware's internals: its records, databases and logs, shared by the
// table builder (fake_firmware.cpp), the call entries (fake_firmware_entries.cpp)
// and the services (fake_firmware_services.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_firmware_functions.h"
#include "fake_firmware_memory.h"

namespace fake {

using boot::efi_guid;
using boot::efi::efi_status;

inline bool same_guid(const efi_guid& a, const efi_guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline std::string guid_key(const efi_guid& guid) { return std::string(reinterpret_cast<const char*>(&guid), 16); }

struct handle_entry {
  uint64_t handle;
  std::vector<std::pair<efi_guid, uint64_t>> protocols;  // in installation order
};

struct pool_block {
  uint64_t size;
  uint64_t pages;
};

struct scripted_failure {
  int call_number;  // of the function's calls, counted from 0
  efi_status status;
};

struct scripted_growth {
  int function;
  int call_number;  // of the function's calls, counted from 0
  uint32_t descriptors;
};

struct stored_variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct event_state {
  bool timer_armed = false;
  bool periodic = false;
  bool key_event = false;  // ConIn's WaitForKey: signalled while a key is queued
};

struct firmware::state {
  explicit state(bool wide_firmware);

  bool wide;
  firmware_memory memory;

  // Records the firmware hands out.
  uint64_t system_table = 0;
  uint64_t boot_services = 0;
  uint64_t runtime_services = 0;
  uint64_t con_out = 0;
  uint64_t con_out_mode = 0;
  uint64_t con_in = 0;
  uint64_t console_handle = 0;
  uint64_t image_handle = 0;
  uint64_t loaded_image = 0;
  uint64_t configuration_array = 0;
  uint64_t rng_protocol = 0;  // see install_rng_protocol()
  std::vector<uint8_t> rng_bytes;
  efi_status rng_status = 0;
  std::vector<rng_request> rng_requests;
  efi_status rng_named_algorithm_status = 0;  // see set_rng_named_algorithm_status()
  std::map<uint64_t, std::function<firmware::event_log_answer(uint32_t)>> event_log_protocols;
  std::vector<firmware::event_log_request> event_log_requests;
  uint64_t memory_attribute_protocol = 0;  // see install_memory_attribute_protocol()
  uint64_t memory_attributes_reported = 0;
  uint64_t dxe_services = 0;  // see install_dxe_services()
  std::vector<gcd_descriptor> gcd_space;
  std::vector<protection_request> protection_requests;
  static constexpr uint32_t configuration_capacity = 64;

  std::vector<handle_entry> handles;
  std::vector<configuration_entry> configuration;
  std::map<std::pair<std::u16string, std::string>, stored_variable> variables;

  std::map<uint64_t, pool_block> pool;  // live blocks by address
  std::set<uint64_t> freed_pool;        // blocks given back (until reused)
  uint64_t small_records = 0, small_records_end = 0;

  std::optional<std::vector<boot::efi::efi_memory_descriptor>> scripted_map;
  uint32_t descriptor_size = 48;
  std::vector<unbacked_allocation> unbacked;  // see unbacked_allocations()
  bool take_unbacked(uint64_t address, uint64_t pages, uint32_t memory_type);
  bool release_unbacked(uint64_t address, uint64_t pages);
  std::vector<scripted_growth> growths;
  std::vector<boot::efi::efi_memory_descriptor> grown;  // appended to the map
  int exit_refusals = 0;                                // -1: every call
  uint64_t key = 1;
  bool exited_boot_services = false;
  uint64_t tpl = 4;  // TPL_APPLICATION
  uint64_t monotonic_count = 0;

  std::map<int, std::vector<scripted_failure>> failures;
  int counts[function_count] = {};
  int total = 0;
  bool exit_returns = false;
  bool leaks_allowed = false;
  bool recording_faults = false;

  std::vector<exit_record> exits;
  std::vector<uint64_t> stalls;
  std::vector<page_request> page_requests;
  std::vector<pool_request> pool_requests;
  std::vector<uint64_t> pool_frees;
  std::vector<configuration_entry> configuration_installs;
  std::vector<thunk_call_record> thunk_calls;
  std::vector<firmware_fault> faults;
  std::vector<std::u16string> console;

  std::vector<memory_region> stacks;  // run() stacks below 4 GiB

  std::map<uint64_t, event_state> events;  // by event handle
  uint64_t wait_for_key = 0;
  std::vector<std::pair<uint16_t, char16_t>> keys;  // queued key strokes: scan code, character
  std::vector<uint64_t> timer_triggers;

  uint8_t saved_is_64bit = 1;
  uint64_t saved_system_table = 0;

  // --- Memory helpers: records in the firmware's width ---
  uint64_t word_size() const { return wide ? 8 : 4; }
  uint64_t take_records(uint64_t bytes, uint32_t type = boot::efi::EfiBootServicesData);
  uint64_t take_small_record(uint64_t bytes);
  void put_word(uint64_t address, uint64_t value);  // pointer width of the firmware
  uint64_t get_word(uint64_t address) const;
  void update_header_crc(uint64_t table);
  void publish_configuration();
  void changed_map() { ++key; }

  // Reports a fault; returns when it was recorded or the handler let it pass.
  void fault(fault_kind kind, const std::string& message);
  // True when ADDRESS is memory 32-bit firmware can reach: below 4 GiB and in use
  // (an allocation of the firmware, the live part of the run() stack from
  // STACK_POINTER up, the executable or its heap), so that a 64-bit pointer cut
  // to its low half is rarely mistaken for one.
  bool reachable_below_4gib(uint64_t address, uint64_t stack_pointer) const;

  handle_entry* find_handle(uint64_t handle);
  uint64_t add_handle();
  uint64_t interface_of(uint64_t handle, const efi_guid& guid, bool* handle_known);

  // Counts, scripted failures, then the service. ARGS hold each argument at full width.
  efi_status invoke(int function, const uint64_t* args, int count);
  efi_status dispatch(int function, const uint64_t* args, int count);
  void grow_after(int function, int call_number);
  std::vector<boot::efi::efi_memory_descriptor> current_map() const;
  std::string name_of(int function) const;
};

// The CRC-32 of UEFI table headers and CalculateCrc32.
uint32_t firmware_crc32(const uint8_t* bytes, uint64_t size);

// The one firmware of the process (nullptr when none exists).
firmware::state* current_firmware();
void set_current_firmware(firmware::state* state);

// Runs BODY on a stack below 4 GiB (made on first use, kept for the firmware's
// life), carrying its exceptions back; the stacks go with the firmware.
void run_on_low_stack(firmware::state& firmware, const std::function<void()>& body);
void release_run_stacks(firmware::state& firmware);

// Test functions (add_test_function): forgotten when a firmware is made; the
// thunk hands their tokens to call_test_function_32.
void clear_test_functions();
bool is_test_function_token(uint32_t token);
uint32_t call_test_function_32(firmware::state& firmware, uint32_t token, const uint32_t* words,
                               uint64_t stack_pointer);

// The function slots: ms_abi functions for the 64-bit tables.
uint64_t native_function_slot(int function);

}  // namespace fake
