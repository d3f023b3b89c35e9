// Shared by the firmware-data tests: the width parameter, configuration-table
// look-ups and the pool block a routine handed back to the firmware.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "efi/efi_types.h"
#include "fake_firmware.h"

namespace firmware_data_support {

inline std::string width_name(const ::testing::TestParamInfo<fake::firmware_width>& info) {
  return info.param == fake::firmware_width::native64 ? "Native64" : "Thunk32";
}

inline bool same_guid(const boot::efi_guid& a, const boot::efi_guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::equal(a.data4, a.data4 + 8, b.data4);
}

// The table under GUID, or 0.
inline uint64_t table_under(const fake::firmware& fw, const boot::efi_guid& guid) {
  for (const auto& entry : fw.configuration_tables())
    if (same_guid(entry.guid, guid)) return entry.table;
  return 0;
}

// The single live block of MEMORY_TYPE pages (a pool block starts its pages).
inline std::optional<uint64_t> only_block_of_type(const fake::firmware& fw, uint32_t memory_type) {
  std::optional<uint64_t> found;
  for (const auto& descriptor : fw.memory_map()) {
    if (descriptor.type != memory_type) continue;
    if (found) return std::nullopt;
    found = descriptor.physical_start;
  }
  return found;
}

}  // namespace firmware_data_support
