// The services of the fake firmware, written once for both widths: arguments
// arrive at full width, and pointer-width out-parameters are written in the
// firmware's width (only 32 bits on 32-bit firmware).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "fake_firmware_state.h"

namespace fake {

namespace {

using namespace boot::efi;

constexpr efi_status EFI_NOT_READY = efi_error_bit | 6;
constexpr uint8_t fresh_memory_byte = 0xaf;  // firmware does not clear what it hands out
constexpr uint8_t pool_guard_byte = 0xc5;
constexpr uint64_t pool_guard_bytes = 16;
constexpr uint32_t open_protocol_test_protocol = 0x4;
// The value between these two, a search by registration, ends in the not-modelled fault.
constexpr uint32_t search_all_handles = 0, search_by_protocol = 2;
constexpr uint32_t maximum_allocatable_type = EfiPersistentMemory;
constexpr uint32_t evt_timer = 0x80000000u;
constexpr uint32_t timer_cancel = 0, timer_periodic = 1, timer_relative = 2;

// Copying with memcpy lets the address be unaligned and of any underlying type, which a cast and
// dereference would not allow.
template <typename T>
T load(uint64_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}
template <typename T>
void store(uint64_t address, T value) {
  std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
void* at(uint64_t address) { return reinterpret_cast<void*>(address); }

std::u16string load_utf16(uint64_t address) {
  std::u16string text;
  // The next index is the length read so far. The loop ends at the terminating null, or after 2^20
  // units when a string has none.
  for (uint64_t unit; (unit = load<char16_t>(address + 2 * text.size())) != 0 && text.size() < (1u << 20);)
    text.push_back(static_cast<char16_t>(unit));
  return text;
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#" PRIx64, value);
  return text;
}

// Types a caller may allocate: the standard ones but the free and unaccepted
// kinds, and the OEM and OS ranges.
bool allocatable_type(uint32_t type) {
  if (type == EfiConventionalMemory || type == EfiPersistentMemory || type == EfiUnacceptedMemoryType) return false;
  return type < maximum_allocatable_type || type >= 0x70000000u;
}

}  // namespace

// Bitwise CRC-32 in its reflected form. 0u - (crc & 1) is a mask of all ones when the low bit is
// set and zero otherwise, so the polynomial is mixed in without a branch. Empty input gives 0.
uint32_t firmware_crc32(const uint8_t* bytes, uint64_t size) {
  uint32_t crc = ~0u;
  for (uint64_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Takes whole pages for the firmware's own use, below 4 GiB so that their addresses fit a 32-bit
// word. They are zeroed, unlike memory given to callers, and their owner makes FreePages refuse
// them. BYTES must not be 0: that asks for no pages, which find_top_down rejects, and the process
// aborts.
uint64_t firmware::state::take_records(uint64_t bytes, uint32_t type) {
  uint64_t pages = (bytes + page_size - 1) / page_size;
  std::optional<uint64_t> start = memory.find_top_down(pages, 0xffffffffu, true);
  if (!start) {
    std::fprintf(stderr, "fake firmware: out of memory for its own records\n");
    std::abort();
  }
  memory.take(*start, pages, type, page_owner::firmware);
  std::memset(at(*start), 0, pages * page_size);
  return *start;
}

// Cuts records one after another from a 16-page chunk, rounding sizes up to 16 bytes: 20 becomes
// 32. When the chunk is too short its rest is abandoned and a new one starts, so a record must not
// exceed 64 KiB.
uint64_t firmware::state::take_small_record(uint64_t bytes) {
  bytes = (bytes + 15) & ~uint64_t(15);
  if (small_records + bytes > small_records_end) {
    small_records = take_records(16 * page_size);
    small_records_end = small_records + 16 * page_size;
  }
  uint64_t record = small_records;
  small_records += bytes;
  return record;
}

// On 32-bit firmware just 4 bytes are written, so a field right behind the caller's out-parameter
// is left alone; the upper half of VALUE is dropped.
void firmware::state::put_word(uint64_t address, uint64_t value) {
  if (wide)
    store<uint64_t>(address, value);
  else
    store<uint32_t>(address, static_cast<uint32_t>(value));
}

uint64_t firmware::state::get_word(uint64_t address) const {
  return wide ? load<uint64_t>(address) : load<uint32_t>(address);
}

std::string firmware::state::name_of(int function) const {
  const function_signature* signature = signature_of(function);
  return signature ? signature->name : "function " + std::to_string(function);
}

handle_entry* firmware::state::find_handle(uint64_t handle) {
  // Zero is the null handle and matches no entry.
  if (handle == 0) return nullptr;
  for (handle_entry& entry : handles)
    if (entry.handle == handle) return &entry;
  return nullptr;
}

uint64_t firmware::state::add_handle() {
  // The record's address serves as the handle, which makes it unique, non-zero and small enough
  // for 32-bit firmware.
  uint64_t handle = take_small_record(16);
  handles.push_back(handle_entry{handle, {}});
  return handle;
}

// Returns 0 both for an unknown handle and for a known one without the protocol; callers tell them
// apart by HANDLE_KNOWN. A protocol installed with a null interface therefore looks absent.
uint64_t firmware::state::interface_of(uint64_t handle, const efi_guid& guid, bool* handle_known) {
  handle_entry* entry = find_handle(handle);
  *handle_known = entry != nullptr;
  if (!entry) return 0;
  for (const auto& [protocol, interface] : entry->protocols)
    if (same_guid(protocol, guid)) return interface;
  return 0;
}

// Records an allocation at an address that a scripted map calls free but that has no memory behind
// it here. It is bookkeeping alone: nothing may be written to such pages, so the caller must not
// fill them. The run has to lie inside a single conventional descriptor.
bool firmware::state::take_unbacked(uint64_t address, uint64_t pages, uint32_t memory_type) {
  uint64_t end = address + pages * page_size;
  // end <= address turns away both zero pages and a range that wraps around.
  if (!scripted_map || address % page_size != 0 || end <= address) return false;
  if (memory.contains(address) || memory.contains(end - 1)) return false;
  bool held = false;
  for (const efi_memory_descriptor& d : *scripted_map)
    if (d.type == EfiConventionalMemory && address >= d.physical_start &&
        end <= d.physical_start + d.page_count * page_size)
      held = true;
  if (!held) return false;
  // Half-open ranges overlap when each starts before the other ends; allocations that merely touch
  // are accepted.
  for (const unbacked_allocation& taken : unbacked)
    if (address < taken.address + taken.pages * page_size && taken.address < end) return false;
  unbacked.push_back({address, pages, memory_type});
  return true;
}

bool firmware::state::release_unbacked(uint64_t address, uint64_t pages) {
  for (auto taken = unbacked.begin(); taken != unbacked.end(); ++taken) {
    // Address and page count must both match an earlier allocation; unlike
    // firmware_memory::release, this does not give back part of one.
    if (taken->address != address || taken->pages != pages) continue;
    unbacked.erase(taken);
    return true;
  }
  return false;
}

std::vector<efi_memory_descriptor> firmware::state::current_map() const {
  // A scripted map stands in for the real one completely, so pages taken while it is set do not
  // show up in it. Grown descriptors are appended in either case.
  std::vector<efi_memory_descriptor> map = scripted_map ? *scripted_map : memory.describe();
  map.insert(map.end(), grown.begin(), grown.end());
  return map;
}

void firmware::state::grow_after(int function, int call_number) {
  constexpr uint64_t grown_memory_base = 0x7e0000000000ull;  // far from the fake's own memory
  for (auto growth = growths.begin(); growth != growths.end();) {
    if (growth->function != function || growth->call_number != call_number) {
      ++growth;
      continue;
    }
    for (uint32_t i = 0; i < growth->descriptors; ++i) {
      // The step of two pages leaves a hole between one-page descriptors, so they are not
      // neighbours that could be merged: the fourth starts 0x6000 above the base.
      uint64_t start = grown_memory_base + grown.size() * 2 * page_size;  // a page apart
      grown.push_back(efi_memory_descriptor{EfiReservedMemoryType, 0, start, 0, 1, 0});
    }
    changed_map();
    // A growth is used once; erase returns the next element, so the loop must not advance as well.
    growth = growths.erase(growth);
  }
}

// Common path of a service call: count it, record the requests tests look at, then either return a
// scripted failure or dispatch, and last let the memory map grow. Requests are recorded before the
// outcome is known, so refused calls appear in the lists too. A service that throws, as Exit can,
// skips the growth.
efi_status firmware::state::invoke(int function, const uint64_t* args, int count) {
  // Call numbers start at 0 for each function, and scripted failures and growths are matched
  // against them.
  int number = counts[function]++;
  ++total;
  // The stub owns the machine from here on and calls no firmware at all.
  if (exited_boot_services) {
    fault(fault_kind::bad_call, name_of(function) + " called after ExitBootServices");
    return EFI_UNSUPPORTED;
  }
  // The address behind the fourth argument is both input and output, so the requested value has to
  // be read before dispatch overwrites it.
  if (function == function_of(boot_service::allocate_pages))
    page_requests.push_back({static_cast<uint32_t>(args[0]), static_cast<uint32_t>(args[1]), args[2],
                             args[3] ? load<uint64_t>(args[3]) : 0});
  if (function == function_of(boot_service::allocate_pool))
    pool_requests.push_back({static_cast<uint32_t>(args[0]), args[1]});
  if (function == function_of(boot_service::free_pool)) pool_frees.push_back(args[0]);
  if (function == function_of(boot_service::install_configuration_table) && args[0] != 0)
    configuration_installs.push_back({load<efi_guid>(args[0]), args[1]});
  efi_status status = 0;
  bool scripted_failure = false;
  auto scripted = failures.find(function);
  if (scripted != failures.end()) {
    for (auto failure = scripted->second.begin(); failure != scripted->second.end(); ++failure) {
      if (failure->call_number != number) continue;
      status = failure->status;
      // A scripted failure is used up by one call. The erase invalidates the iterator, so the loop
      // must be left at once.
      scripted->second.erase(failure);
      scripted_failure = true;
      break;
    }
  }
  // A scripted failure replaces the service altogether: nothing is allocated, freed or written to
  // out-parameters.
  if (!scripted_failure) status = dispatch(function, args, count);
  grow_after(function, number);
  return status;
}

// Carries out one service. The arguments are read by position, mostly without looking at COUNT, so
// the caller has to supply as many as the service takes. The return value is usually a status, but
// RaiseTPL returns the old level.
efi_status firmware::state::dispatch(int function, const uint64_t* a, int count) {
  auto not_modelled = [&] {
    fault(fault_kind::unmodelled_service, name_of(function) + " is not modelled by the fake firmware");
    return EFI_UNSUPPORTED;
  };
  auto read_guid = [](uint64_t address) { return load<efi_guid>(address); };
  // The (GUID, interface) pairs after the handle of the variadic protocol
  // services, up to the null GUID; false when the list runs past what was read.
  auto read_pairs = [&](std::vector<std::pair<efi_guid, uint64_t>>* pairs) {
    // Index 0 is the handle, so GUIDs sit at odd positions and interfaces behind them. Two pairs
    // need six arguments, the null at index 5 included; with five the loop runs out and reports
    // failure.
    for (int i = 1; i < count; i += 2) {
      if (a[i] == 0) return true;
      if (i + 1 >= count) return false;
      pairs->push_back({read_guid(a[i]), a[i + 1]});
    }
    return false;
  };

  // Pool blocks: whole pages of the pool's type (so the memory map shows them),
  // the bytes after the block filled with a guard pattern checked on FreePool.
  auto allocate_pool = [&](uint32_t type, uint64_t size, uint64_t* address) -> efi_status {
    if (!allocatable_type(type)) return EFI_INVALID_PARAMETER;
    // Checked before the page count is worked out, so a huge size cannot wrap the sum into a small
    // one.
    if (size > memory.low().size) return EFI_OUT_OF_RESOURCES;
    // Room for at least 16 guard bytes is always added: 4080 bytes fit one page, 4081 need two,
    // and an empty block still gets a page and so an address of its own.
    uint64_t pages = (size + pool_guard_bytes + page_size - 1) / page_size;
    std::optional<uint64_t> start = memory.find_top_down(pages, 0xffffffffu, true);
    if (!start) return EFI_OUT_OF_RESOURCES;
    memory.take(*start, pages, type, page_owner::pool);
    std::memset(at(*start), fresh_memory_byte, size);
    // The guard fills the last page to its end, not just the 16 bytes asked for, so a write
    // further out in that page is noticed too.
    std::memset(at(*start + size), pool_guard_byte, pages * page_size - size);
    pool[*start] = pool_block{size, pages};
    // The address is in use again, so it no longer counts as a block freed earlier.
    freed_pool.erase(*start);
    changed_map();
    *address = *start;
    return EFI_SUCCESS;
  };

  using bs = boot_service;
  using rs = runtime_service;
  switch (function) {
    case function_of(bs::raise_tpl): {
      uint64_t old = tpl;
      tpl = a[0];
      return old;
    }
    case function_of(bs::restore_tpl):
      tpl = a[0];
      return 0;

    case function_of(bs::allocate_pages): {
      uint32_t how = static_cast<uint32_t>(a[0]), type = static_cast<uint32_t>(a[1]);
      uint64_t pages = a[2], out = a[3];
      if (out == 0 || how > AllocateAddress || !allocatable_type(type) || pages == 0) return EFI_INVALID_PARAMETER;
      uint64_t requested = load<uint64_t>(out);  // EFI_PHYSICAL_ADDRESS: 64 bits in both widths
      uint64_t limit = wide ? ~uint64_t(0) : 0xffffffffu;
      // Tried before the size ceiling below, since a scripted map may describe more memory than
      // the fake owns. The address is the caller's own, so it need not be written back, and the
      // pages are not filled because nothing is mapped there.
      if (how == AllocateAddress && requested + pages * page_size - 1 <= limit && take_unbacked(requested, pages, type)) {
        changed_map();
        return EFI_SUCCESS;
      }
      // The ceiling is four times the low region, 262144 pages or 1 GiB, which also keeps the byte
      // counts below small enough not to wrap.
      if (pages > memory.low().size / page_size * 4) return how == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
      std::optional<uint64_t> start;
      if (how == AllocateAddress) {
        // Compares the last byte, not the end, with the limit: one page at 0xfffff000 ends at
        // 0xffffffff and is still allowed on 32-bit firmware.
        bool fits = requested % page_size == 0 && requested + pages * page_size - 1 <= limit;
        if (!fits || !memory.is_free(requested, pages)) return EFI_NOT_FOUND;
        start = requested;
      } else {
        // On 32-bit firmware a larger maximum is cut to the last address it can reach.
        uint64_t ceiling = how == AllocateMaxAddress ? std::min(requested, limit) : limit;
        // AllocateAnyPages stays below 4 GiB even on 64-bit firmware. The high region is reached
        // through AllocateMaxAddress with a high enough limit, or by naming an address in it.
        start = memory.find_top_down(pages, ceiling, how == AllocateAnyPages);
        if (!start) return EFI_OUT_OF_RESOURCES;
      }
      memory.take(*start, pages, type, page_owner::pages);
      std::memset(at(*start), fresh_memory_byte, pages * page_size);
      store<uint64_t>(out, *start);
      changed_map();
      return EFI_SUCCESS;
    }
    case function_of(bs::free_pages): {
      uint64_t start = a[0], pages = a[1];
      std::string call = "FreePages(" + hex(start) + ", " + std::to_string(pages) + ")";
      if (start % page_size != 0 || pages == 0) {
        fault(fault_kind::unknown_block, call + ": not a page-aligned run");
        return EFI_INVALID_PARAMETER;
      }
      // Tried first because firmware_memory has no record of unbacked pages and would report them
      // as never allocated.
      if (release_unbacked(start, pages)) {
        changed_map();
        return EFI_SUCCESS;
      }
      switch (memory.release(start, pages, page_owner::pages)) {
        case free_result::freed:
          changed_map();
          return EFI_SUCCESS;
        case free_result::freed_before:
          fault(fault_kind::double_free, call + ": pages freed twice");
          return EFI_NOT_FOUND;
        case free_result::wrong_owner:
          fault(fault_kind::unknown_block, call + ": pages of a pool block or of the firmware");
          return EFI_NOT_FOUND;
        case free_result::never_allocated:
          break;
      }
      fault(fault_kind::unknown_block, call + ": pages never allocated by AllocatePages");
      return EFI_NOT_FOUND;
    }

    case function_of(bs::get_memory_map): {
      uint64_t size_out = a[0], map_out = a[1], key_out = a[2], descriptor_size_out = a[3], version_out = a[4];
      if (size_out == 0) return EFI_INVALID_PARAMETER;
      std::vector<efi_memory_descriptor> map = current_map();
      uint64_t needed = map.size() * descriptor_size;
      // Descriptor size and version are written before the capacity check, so a caller that only
      // asks for the size learns the stride as well. The map key is written only along with a full
      // map.
      if (descriptor_size_out) put_word(descriptor_size_out, descriptor_size);
      if (version_out) store<uint32_t>(version_out, 1);
      uint64_t capacity = get_word(size_out);
      if (capacity < needed) {
        put_word(size_out, needed);
        return EFI_BUFFER_TOO_SMALL;
      }
      // Checked after the capacity, so a first call with a null buffer and size 0 gets
      // EFI_BUFFER_TOO_SMALL and the needed size.
      if (map_out == 0) return EFI_INVALID_PARAMETER;
      for (size_t i = 0; i < map.size(); ++i) {
        // Entries are descriptor_size apart, not sizeof apart. Clearing the whole slot first gives
        // defined bytes to whatever the copied structure does not cover.
        uint64_t descriptor = map_out + i * descriptor_size;
        std::memset(at(descriptor), 0, descriptor_size);
        std::memcpy(at(descriptor), &map[i], sizeof map[i]);
      }
      put_word(size_out, needed);
      if (key_out) put_word(key_out, key);
      return EFI_SUCCESS;
    }

    case function_of(bs::allocate_pool): {
      if (a[2] == 0) return EFI_INVALID_PARAMETER;
      uint64_t block = 0;
      efi_status status = allocate_pool(static_cast<uint32_t>(a[0]), a[1], &block);
      if (status == EFI_SUCCESS) put_word(a[2], block);
      return status;
    }
    case function_of(bs::free_pool): {
      uint64_t block = a[0];
      if (block == 0) return EFI_INVALID_PARAMETER;
      auto found = pool.find(block);
      if (found == pool.end()) {
        // A block found neither live nor among the freed ones was never handed out, or the address
        // points into the middle of a block.
        bool twice = freed_pool.count(block) != 0;
        fault(twice ? fault_kind::double_free : fault_kind::unknown_block,
              "FreePool(" + hex(block) + "): " + (twice ? "block freed twice" : "no pool block starts there"));
        return EFI_INVALID_PARAMETER;
      }
      // A copy, because the page count is still needed after the erase invalidates the iterator.
      pool_block entry = found->second;
      const uint8_t* guard = static_cast<const uint8_t*>(at(block + entry.size));
      uint64_t guard_size = entry.pages * page_size - entry.size;
      // The first damaged byte is reported and the search stops; the block is freed all the same.
      // Its index counts from the block's start, so for 100 bytes the first guard byte is 100.
      for (uint64_t i = 0; i < guard_size; ++i) {
        if (guard[i] == pool_guard_byte) continue;
        fault(fault_kind::overrun, "FreePool(" + hex(block) + "): the block of " + std::to_string(entry.size) +
                                       " bytes was written past its end (at byte " + std::to_string(entry.size + i) +
                                       ")");
        break;
      }
      pool.erase(found);
      freed_pool.insert(block);
      memory.release(block, entry.pages, page_owner::pool);
      changed_map();
      return EFI_SUCCESS;
    }

    case function_of(bs::handle_protocol):
    case function_of(bs::open_protocol): {
      bool open = function == function_of(bs::open_protocol);
      uint64_t handle = a[0], guid = a[1], out = a[2];
      // HandleProtocol passes three arguments, so a[5] may be read for OpenProtocol alone; the
      // order of the && ensures that. A mere test needs no out-parameter and leaves it untouched.
      bool test_only = open && (static_cast<uint32_t>(a[5]) & open_protocol_test_protocol);
      if (guid == 0 || (out == 0 && !test_only)) return EFI_INVALID_PARAMETER;
      bool known = false;
      uint64_t interface = interface_of(handle, read_guid(guid), &known);
      // Written before the checks below, so the caller sees null when the handle or the protocol
      // is unknown.
      if (out && !test_only) put_word(out, interface);
      if (!known) return EFI_INVALID_PARAMETER;
      return interface ? EFI_SUCCESS : EFI_UNSUPPORTED;
    }
    case function_of(bs::close_protocol): {
      if (a[1] == 0) return EFI_INVALID_PARAMETER;
      bool known = false;
      // Opens are not tracked: closing succeeds whenever the handle carries the protocol, however
      // often it was opened.
      uint64_t interface = interface_of(a[0], read_guid(a[1]), &known);
      if (!known) return EFI_INVALID_PARAMETER;
      return interface ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    case function_of(bs::locate_protocol): {
      uint64_t guid = a[0], out = a[2];
      if (guid == 0 || out == 0) return EFI_INVALID_PARAMETER;
      efi_guid wanted = read_guid(guid);
      // With several providers the first handle in the list wins; the registration argument a[1]
      // is ignored.
      for (const handle_entry& entry : handles)
        for (const auto& [protocol, interface] : entry.protocols)
          if (same_guid(protocol, wanted)) {
            put_word(out, interface);
            return EFI_SUCCESS;
          }
      put_word(out, 0);
      return EFI_NOT_FOUND;
    }
    case function_of(bs::locate_device_path): {
      // The handle with the protocol whose device path is the longest whole-node
      // prefix of *DevicePath, which then moves behind that prefix.
      uint64_t guid = a[0], path_in_out = a[1], out = a[2];
      if (guid == 0 || path_in_out == 0 || out == 0) return EFI_INVALID_PARAMETER;
      uint64_t path = get_word(path_in_out);
      if (path == 0) return EFI_INVALID_PARAMETER;
      efi_guid wanted = read_guid(guid);
      bool found = false;
      uint64_t best = 0, best_length = 0;
      for (const handle_entry& entry : handles) {
        uint64_t own = 0;
        bool carries = false;
        for (const auto& [protocol, interface] : entry.protocols) {
          if (same_guid(protocol, wanted)) carries = true;
          if (same_guid(protocol, EFI_DEVICE_PATH_PROTOCOL_GUID)) own = interface;
        }
        // A handle takes part if it carries the wanted protocol and also has a device path of its
        // own to compare.
        if (!carries || own == 0) continue;
        uint64_t length = 0;
        bool match = true;
        while (load<uint8_t>(own + length) != EFI_END_DEVICE_PATH) {
          uint16_t node_length = load<uint16_t>(own + length + 2);
          // The 4-byte header holds type, subtype and length. Comparing it first proves that both
          // nodes are equally long before their bodies are compared, and stops at the end node of
          // a shorter caller's path. A length under 4 is refused, as 0 would loop forever.
          if (node_length < 4 || std::memcmp(at(own + length), at(path + length), 4) != 0 ||
              std::memcmp(at(own + length + 4), at(path + length + 4), node_length - 4) != 0) {
            match = false;
            break;
          }
          length += node_length;
        }
        // Testing found separately lets a path consisting of just its end node match with length
        // 0. On equal lengths the earlier handle stays.
        if (match && (!found || length > best_length)) {
          found = true;
          best = entry.handle;
          best_length = length;
        }
      }
      if (!found) return EFI_NOT_FOUND;
      put_word(out, best);
      // After matching nodes of 12 and 6 bytes the caller's pointer moves on by 18, to the first
      // node that was not matched.
      put_word(path_in_out, path + best_length);
      return EFI_SUCCESS;
    }
    case function_of(bs::locate_handle):
    case function_of(bs::locate_handle_buffer): {
      uint32_t search = static_cast<uint32_t>(a[0]);
      uint64_t guid = a[1], count_or_size = a[3], buffer = a[4];
      if (count_or_size == 0 || (search == search_by_protocol && guid == 0)) return EFI_INVALID_PARAMETER;
      if (search != search_all_handles && search != search_by_protocol) return not_modelled();
      std::vector<uint64_t> found;
      for (const handle_entry& entry : handles) {
        bool carries = search == search_all_handles;
        for (const auto& [protocol, interface] : entry.protocols)
          if (guid && same_guid(protocol, read_guid(guid))) carries = true;
        if (carries) found.push_back(entry.handle);
      }
      uint64_t bytes = found.size() * word_size();
      if (function == function_of(bs::locate_handle)) {
        if (found.empty()) return EFI_NOT_FOUND;
        // LocateHandle measures in bytes, not handles: three handles need 24 bytes on 64-bit
        // firmware and 12 on 32-bit.
        if (get_word(count_or_size) < bytes) {
          put_word(count_or_size, bytes);
          return EFI_BUFFER_TOO_SMALL;
        }
        if (buffer == 0) return EFI_INVALID_PARAMETER;
        for (size_t i = 0; i < found.size(); ++i) put_word(buffer + i * word_size(), found[i]);
        put_word(count_or_size, bytes);
        return EFI_SUCCESS;
      }
      if (buffer == 0) return EFI_INVALID_PARAMETER;
      // Both results are cleared first, so a failure below leaves the caller with a count of 0 and
      // a null buffer.
      put_word(count_or_size, 0);
      put_word(buffer, 0);
      if (found.empty()) return EFI_NOT_FOUND;
      uint64_t block = 0;
      // The array is an ordinary pool block that the caller must give back with FreePool; tests
      // that count live pool blocks see it.
      efi_status status = allocate_pool(EfiBootServicesData, bytes, &block);
      if (status != EFI_SUCCESS) return status;
      for (size_t i = 0; i < found.size(); ++i) put_word(block + i * word_size(), found[i]);
      // Here the count is in handles, unlike the byte size LocateHandle reports.
      put_word(count_or_size, found.size());
      put_word(buffer, block);
      return EFI_SUCCESS;
    }
    case function_of(bs::install_protocol_interface):
    case function_of(bs::install_multiple_protocol_interfaces): {
      bool multiple = function == function_of(bs::install_multiple_protocol_interfaces);
      uint64_t handle_in_out = a[0];
      if (handle_in_out == 0) return EFI_INVALID_PARAMETER;
      std::vector<std::pair<efi_guid, uint64_t>> added;
      if (multiple) {
        if (!read_pairs(&added)) return not_modelled();
      } else {
        // a[2] is the interface type, where 0, the native interface, is the one defined value.
        if (a[1] == 0 || a[2] != 0) return EFI_INVALID_PARAMETER;
        added.push_back({read_guid(a[1]), a[3]});
      }
      uint64_t handle = get_word(handle_in_out);
      handle_entry* entry = find_handle(handle);
      // A null handle asks for a new one; a non-null one must already exist.
      if (handle != 0 && !entry) return EFI_INVALID_PARAMETER;
      // The pairs are checked against the handle before anything is added, so a refused call
      // changes neither the handle nor the list of handles.
      for (const auto& [guid, interface] : added) {
        bool known = false;
        if (entry && interface_of(handle, guid, &known)) return EFI_INVALID_PARAMETER;
      }
      if (!entry) {
        handle = add_handle();
        entry = find_handle(handle);
      }
      for (const auto& protocol : added) entry->protocols.push_back(protocol);
      put_word(handle_in_out, handle);
      return EFI_SUCCESS;
    }
    case function_of(bs::uninstall_protocol_interface):
    case function_of(bs::uninstall_multiple_protocol_interfaces): {
      bool multiple = function == function_of(bs::uninstall_multiple_protocol_interfaces);
      handle_entry* entry = find_handle(a[0]);
      if (!entry) return EFI_INVALID_PARAMETER;
      std::vector<std::pair<efi_guid, uint64_t>> removed;
      if (multiple) {
        if (!read_pairs(&removed)) return not_modelled();
      } else {
        if (a[1] == 0) return EFI_INVALID_PARAMETER;
        removed.push_back({read_guid(a[1]), a[2]});
      }
      for (const auto& [guid, interface] : removed) {
        bool known = false;
        // The interface has to be the one installed. Zero is refused separately, because
        // interface_of returns 0 for a missing protocol and the two would compare equal. No entry
        // is removed until the whole list has passed.
        if (interface_of(a[0], guid, &known) != interface || interface == 0)
          return multiple ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
      }
      for (const auto& gone : removed)
        std::erase_if(entry->protocols, [&](const auto& p) { return same_guid(p.first, gone.first); });
      return EFI_SUCCESS;
    }

    case function_of(bs::install_configuration_table): {
      if (a[0] == 0) return EFI_INVALID_PARAMETER;
      efi_guid guid = read_guid(a[0]);
      uint64_t table = a[1];
      auto existing = std::find_if(configuration.begin(), configuration.end(),
                                   [&](const configuration_entry& entry) { return same_guid(entry.guid, guid); });
      // A null table removes the entry, a known GUID has its table replaced in place, and a new
      // GUID needs a free slot. Replacing therefore still works when the table is full.
      if (table == 0) {
        if (existing == configuration.end()) return EFI_NOT_FOUND;
        configuration.erase(existing);
      } else if (existing != configuration.end()) {
        existing->table = table;
      } else {
        if (configuration.size() == configuration_capacity) return EFI_OUT_OF_RESOURCES;
        configuration.push_back(configuration_entry{guid, table});
      }
      publish_configuration();
      changed_map();
      return EFI_SUCCESS;
    }

    case function_of(bs::exit):
      exits.push_back(exit_record{a[0], a[1]});
      if (exit_returns) return EFI_SUCCESS;
      // Exit does not come back to its caller, so the exception unwinds the calling code;
      // run_on_low_stack carries it across the stack switch. With exit_returns set the call
      // returns instead, and the record is kept either way.
      throw firmware_exited{a[0], a[1]};
    case function_of(bs::exit_boot_services):
      // A positive count refuses that many calls and then lets them through; a negative one is
      // never counted down and refuses each time.
      if (exit_refusals != 0) {
        if (exit_refusals > 0) --exit_refusals;
        return EFI_INVALID_PARAMETER;
      }
      // The key must equal the current one, so a map fetched before the key last changed is not
      // enough to leave boot services.
      if (a[0] != image_handle || a[1] != key) return EFI_INVALID_PARAMETER;
      exited_boot_services = true;
      return EFI_SUCCESS;
    case function_of(bs::create_event): {
      uint32_t type = static_cast<uint32_t>(a[0]);
      if (a[4] == 0) return EFI_INVALID_PARAMETER;
      if (a[2] != 0 || (type != 0 && type != evt_timer)) return not_modelled();  // notify functions, signal kinds
      // As with handles, the address of a small record is the event's identity; its state lives in
      // the events map.
      uint64_t event = take_small_record(16);
      events[event] = event_state{};
      put_word(a[4], event);
      return EFI_SUCCESS;
    }
    case function_of(bs::set_timer): {
      auto event = events.find(a[0]);
      uint32_t type = static_cast<uint32_t>(a[1]);
      if (event == events.end() || event->second.key_event || type > timer_relative) return EFI_INVALID_PARAMETER;
      // The trigger time is kept for tests to inspect, but no clock runs: WaitForEvent treats an
      // armed timer as already expired.
      timer_triggers.push_back(a[2]);
      event->second.timer_armed = type != timer_cancel;
      event->second.periodic = type == timer_periodic;
      return EFI_SUCCESS;
    }
    case function_of(bs::wait_for_event): {
      uint64_t number = a[0], list = a[1], index_out = a[2];
      if (number == 0 || list == 0 || index_out == 0) return EFI_INVALID_PARAMETER;
      std::vector<uint64_t> waited;
      // The whole list is checked first, and the index of the first unknown event is reported.
      // After that the events[...] lookups below cannot create entries by accident.
      for (uint64_t i = 0; i < number; ++i) {
        waited.push_back(get_word(list + i * word_size()));
        if (!events.count(waited.back())) {
          put_word(index_out, i);
          return EFI_INVALID_PARAMETER;
        }
      }
      // A waiting key wins over an armed timer even when the timer comes earlier in the list. The
      // key is not consumed here; ReadKeyStroke does that.
      for (size_t i = 0; i < waited.size(); ++i)
        if (events[waited[i]].key_event && !keys.empty()) {
          put_word(index_out, i);
          return EFI_SUCCESS;
        }
      for (size_t i = 0; i < waited.size(); ++i) {
        event_state& event = events[waited[i]];
        if (!event.timer_armed) continue;
        // A one-shot timer is disarmed by the wait it ends, while a periodic one stays armed and
        // ends the next wait as well.
        event.timer_armed = event.periodic;
        put_word(index_out, i);
        return EFI_SUCCESS;
      }
      // Real firmware would wait forever here; a fault ends the wait and tells the test why.
      fault(fault_kind::bad_call, "WaitForEvent on events none of which can ever be signalled");
      return EFI_UNSUPPORTED;
    }
    case function_of(bs::close_event): {
      auto event = events.find(a[0]);
      if (event == events.end()) return EFI_INVALID_PARAMETER;
      if (event->second.key_event) {
        fault(fault_kind::bad_call, "CloseEvent of ConIn's WaitForKey, which belongs to the firmware");
        return EFI_INVALID_PARAMETER;
      }
      events.erase(event);
      return EFI_SUCCESS;
    }
    case function_of(bs::check_event): {
      auto event = events.find(a[0]);
      if (event == events.end()) return EFI_INVALID_PARAMETER;
      // Timer events report not ready even when armed; a pending key is what makes an event ready
      // here.
      return event->second.key_event && !keys.empty() ? EFI_SUCCESS : EFI_NOT_READY;
    }
    case function_of(bs::get_next_monotonic_count):
      if (a[0] == 0) return EFI_INVALID_PARAMETER;
      store<uint64_t>(a[0], ++monotonic_count);
      return EFI_SUCCESS;
    case function_of(bs::stall):
      // The delay is recorded and not slept, so tests with long stalls stay fast.
      stalls.push_back(a[0]);
      return EFI_SUCCESS;
    case function_of(bs::set_watchdog_timer):
      return EFI_SUCCESS;
    case function_of(bs::calculate_crc32):
      if (a[0] == 0 || a[1] == 0 || a[2] == 0) return EFI_INVALID_PARAMETER;
      store<uint32_t>(a[2], firmware_crc32(static_cast<const uint8_t*>(at(a[0])), a[1]));
      return EFI_SUCCESS;
    case function_of(bs::copy_mem):
      // memmove, because CopyMem permits overlapping buffers.
      if (a[2]) std::memmove(at(a[0]), at(a[1]), a[2]);
      return 0;
    case function_of(bs::set_mem):
      // SetMem takes the size before the value, the reverse of memset.
      if (a[1]) std::memset(at(a[0]), static_cast<uint8_t>(a[2]), a[1]);
      return 0;

    case function_of(rs::get_variable): {
      uint64_t name = a[0], guid = a[1], attributes_out = a[2], size_in_out = a[3], data = a[4];
      if (name == 0 || guid == 0 || size_in_out == 0) return EFI_INVALID_PARAMETER;
      auto found = variables.find({load_utf16(name), guid_key(read_guid(guid))});
      if (found == variables.end()) return EFI_NOT_FOUND;
      const stored_variable& variable = found->second;
      // Written even if the data does not fit, so a call that asks for the size also learns the
      // attributes.
      if (attributes_out) store<uint32_t>(attributes_out, variable.attributes);
      if (get_word(size_in_out) < variable.data.size()) {
        put_word(size_in_out, variable.data.size());
        return EFI_BUFFER_TOO_SMALL;
      }
      // A null buffer passes only for an empty variable; otherwise it is refused after the size
      // check, so asking with size 0 and no buffer still yields the needed size.
      if (data == 0 && !variable.data.empty()) return EFI_INVALID_PARAMETER;
      if (!variable.data.empty()) std::memcpy(at(data), variable.data.data(), variable.data.size());
      put_word(size_in_out, variable.data.size());
      return EFI_SUCCESS;
    }
    case function_of(rs::set_variable): {
      uint64_t name = a[0], guid = a[1], size = a[3], data = a[4];
      uint32_t attributes = static_cast<uint32_t>(a[2]);
      if (name == 0 || guid == 0 || load<char16_t>(name) == 0) return EFI_INVALID_PARAMETER;
      auto where = std::make_pair(load_utf16(name), guid_key(read_guid(guid)));
      // Size 0 or no attributes means delete, and deleting a variable that does not exist is
      // reported as not found.
      if (size == 0 || attributes == 0) return variables.erase(where) ? EFI_SUCCESS : EFI_NOT_FOUND;
      if (data == 0) return EFI_INVALID_PARAMETER;
      const uint8_t* bytes = static_cast<const uint8_t*>(at(data));
      // The old value is replaced whole, whatever the attributes say; nothing is appended.
      variables[where] = stored_variable{attributes, std::vector<uint8_t>(bytes, bytes + size)};
      return EFI_SUCCESS;
    }

    case function_of(text_output_slot::output_string):
    case function_of(text_output_slot::test_string): {
      if (a[0] != con_out) {
        fault(fault_kind::bad_call, name_of(function) + " with This = " + hex(a[0]) + ", not the ConOut protocol");
        return EFI_INVALID_PARAMETER;
      }
      if (a[1] == 0) return EFI_INVALID_PARAMETER;
      // TestString goes through the same checks but leaves no trace in the console record.
      if (function == function_of(text_output_slot::output_string)) console.push_back(load_utf16(a[1]));
      return EFI_SUCCESS;
    }
    case function_of(text_output_slot::reset):
    case function_of(text_output_slot::clear_screen):
    case function_of(text_output_slot::enable_cursor):
      return EFI_SUCCESS;
    case function_of(text_output_slot::set_attribute):
      // The mode structure consists of 32-bit fields, so these offsets hold in both widths:
      // attribute at 8, cursor column at 12 and row at 16.
      store<int32_t>(con_out_mode + 8, static_cast<int32_t>(a[1]));
      return EFI_SUCCESS;
    case function_of(text_output_slot::set_cursor_position):
      store<int32_t>(con_out_mode + 12, static_cast<int32_t>(a[1]));
      store<int32_t>(con_out_mode + 16, static_cast<int32_t>(a[2]));
      return EFI_SUCCESS;
    case function_of(text_output_slot::query_mode):
      // Mode 0, with 80 columns and 25 rows, is the one mode offered; SetMode accepts the same
      // one.
      if (a[1] != 0) return EFI_UNSUPPORTED;
      if (a[2] == 0 || a[3] == 0) return EFI_INVALID_PARAMETER;
      put_word(a[2], 80);
      put_word(a[3], 25);
      return EFI_SUCCESS;
    case function_of(text_output_slot::set_mode):
      return a[1] == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case function_of(text_input_slot::reset):
      return EFI_SUCCESS;
    case function_of(text_input_slot::read_key_stroke):
      if (a[0] != con_in) {
        fault(fault_kind::bad_call, name_of(function) + " with This = " + hex(a[0]) + ", not the ConIn protocol");
        return EFI_INVALID_PARAMETER;
      }
      if (a[1] == 0) return EFI_INVALID_PARAMETER;
      if (keys.empty()) return EFI_NOT_READY;
      store<uint16_t>(a[1], keys.front().first);  // EFI_INPUT_KEY: ScanCode, UnicodeChar
      store<uint16_t>(a[1] + 2, keys.front().second);
      // Keys are consumed in the order they were queued, one per call.
      keys.erase(keys.begin());
      return EFI_SUCCESS;

    case function_of(rng_protocol_slot::get_rng): {
      if (a[0] != rng_protocol) {
        fault(fault_kind::bad_call, name_of(function) + " with This = " + hex(a[0]) + ", not the RNG protocol");
        return EFI_INVALID_PARAMETER;
      }
      // Recorded before any check, so tests also see requests that are then refused.
      rng_requests.push_back({a[1], a[2], a[3]});
      if (a[3] == 0 || a[2] == 0) return EFI_INVALID_PARAMETER;
      // A non-null algorithm can be made to fail on its own, which lets a test drive a caller's
      // second attempt with the default algorithm.
      if (a[1] != 0 && rng_named_algorithm_status != EFI_SUCCESS) return rng_named_algorithm_status;
      if (rng_status != EFI_SUCCESS) return rng_status;
      // The scripted bytes repeat to fill the request: three of them asked for 8 give 0 1 2 0 1 2
      // 0 1 by index. With none scripted the output is zeros.
      for (uint64_t i = 0; i < a[2]; ++i)
        store<uint8_t>(a[3] + i, rng_bytes.empty() ? 0 : rng_bytes[i % rng_bytes.size()]);
      return EFI_SUCCESS;
    }

    case function_of(memory_attribute_slot::get_memory_attributes):
    case function_of(memory_attribute_slot::set_memory_attributes):
    case function_of(memory_attribute_slot::clear_memory_attributes): {
      if (a[0] != memory_attribute_protocol) {
        fault(fault_kind::bad_call,
              name_of(function) + " with This = " + hex(a[0]) + ", not the memory-attribute protocol");
        return EFI_INVALID_PARAMETER;
      }
      bool get = function == function_of(memory_attribute_slot::get_memory_attributes);
      // For the get call a[3] is the address of the result and not a set of attributes, so 0 is
      // recorded in its place.
      protection_requests.push_back({name_of(function), a[1], a[2], get ? 0 : a[3]});
      if (get) {
        if (a[3] == 0) return EFI_INVALID_PARAMETER;
        store<uint64_t>(a[3], memory_attributes_reported);
      }
      return EFI_SUCCESS;
    }
    case function_of(dxe_service::get_memory_space_descriptor): {
      protection_requests.push_back({name_of(function), a[0], 0, 0});
      if (a[1] == 0) return EFI_INVALID_PARAMETER;
      for (const gcd_descriptor& d : gcd_space) {
        // Subtracting the base instead of adding the length cannot wrap, even for a space that
        // reaches the top of the address range.
        if (a[0] < d.base || a[0] - d.base >= d.length) continue;
        // The fields have fixed sizes and offsets, so the layout is the same for both widths and
        // put_word is not used.
        store<uint64_t>(a[1] + 0x00, d.base);
        store<uint64_t>(a[1] + 0x08, d.length);
        store<uint64_t>(a[1] + 0x10, d.capabilities);
        store<uint64_t>(a[1] + 0x18, d.attributes);
        store<uint32_t>(a[1] + 0x20, d.type);
        return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    }
    case function_of(dxe_service::set_memory_space_attributes):
      // The request is recorded but not applied: gcd_space keeps its attributes, and a later
      // descriptor query returns the old ones.
      protection_requests.push_back({name_of(function), a[0], a[1], a[2]});
      return EFI_SUCCESS;

    // Several event-log protocols can exist at once; the This pointer selects the function that
    // answers for it, given the requested log format.
    case event_log_function_base + static_cast<int>(boot::efi::tcg2_slot::get_event_log): {
      auto protocol = event_log_protocols.find(a[0]);
      if (protocol == event_log_protocols.end()) {
        fault(fault_kind::bad_call, name_of(function) + " with This = " + hex(a[0]) + ", not an event-log protocol");
        return EFI_INVALID_PARAMETER;
      }
      event_log_requests.push_back({a[0], static_cast<uint32_t>(a[1])});
      if (a[2] == 0 || a[3] == 0 || a[4] == 0) return EFI_INVALID_PARAMETER;
      firmware::event_log_answer answer = protocol->second(static_cast<uint32_t>(a[1]));
      // The out-parameters are left untouched unless the answer is a success.
      if (answer.status == EFI_SUCCESS) {
        store<uint64_t>(a[2], answer.location);
        store<uint64_t>(a[3], answer.last_entry);
        store<uint8_t>(a[4], answer.truncated ? 1 : 0);
      }
      return answer.status;
    }

    default:
      // A service without a case raises a fault that names it, so a test learns that the fake
      // lacks it and does not just see EFI_UNSUPPORTED.
      return not_modelled();
  }
}

}  // namespace fake
