// Ranges and block memory maps on which the head's two looks at the working area
// must answer alike: the 32-bit routine, before paging, and the 64-bit entry's
// (the main entry's rule). Plain types: a 32-bit freestanding program reads
// this table too.
#pragma once

namespace memory_map_cases {

struct entry {
  unsigned long long base, length;
  unsigned type;
};

inline constexpr unsigned usable = 1, reserved = 2, acpi = 3;
inline constexpr unsigned long long at = 0x1000000, size = 0x716000, gib4 = 0x100000000ull;

struct map_case {
  const char* name;
  unsigned long long start, length;  // the range asked about; start > 0
  entry entries[8];
  unsigned count;    // entries taken from `entries`
  unsigned first;    // their index in the block's map, whose count is first + count
  bool usable;       // the 64-bit entry's answer
  bool usable32;     // the 32-bit head's: it cannot reach past 4 GiB
};

inline constexpr map_case cases[] = {
    {"no map at all", at, size, {}, 0, 0, true, true},
    {"one entry, exactly the range", at, size, {{at, size, usable}}, 1, 0, true, true},
    {"one byte short at the end", at, size, {{at, size - 1, usable}}, 1, 0, false, false},
    {"the first byte missing", at, size, {{at + 1, size, usable}}, 1, 0, false, false},
    {"two entries that meet, the upper one first", at, size,
     {{at + size / 2, size / 2, usable}, {at, size / 2, usable}}, 2, 0, true, true},
    {"overlapping entries, a short one after a long one", at, size,
     {{at - 0x1000, size / 2 + 0x2000, usable}, {at + 0x1000, 0x1000, usable}, {at + size / 2, size / 2, usable}},
     3, 0, true, true},
    {"a one-byte hole", at, size, {{at, size / 2, usable}, {at + size / 2 + 1, size, usable}}, 2, 0, false, false},
    {"reserved over the upper half", at, size,
     {{0x100000, size / 2 + at - 0x100000, usable}, {at + size / 2, size, reserved}}, 2, 0, false, false},
    {"only ACPI data over all of it", at, size, {{0, 2 * at, acpi}}, 1, 0, false, false},
    {"eight pieces in falling order", at, 8 * 0x1000,
     {{at + 0x7000, 0x1000, usable}, {at + 0x6000, 0x1000, usable}, {at + 0x5000, 0x1000, usable},
      {at + 0x4000, 0x1000, usable}, {at + 0x3000, 0x1000, usable}, {at + 0x2000, 0x1000, usable},
      {at + 0x1000, 0x1000, usable}, {at, 0x1000, usable}},
     8, 0, true, true},
    {"an entry from 2 GiB to 6 GiB", 0xf0000000, size, {{0x80000000, gib4, usable}}, 1, 0, true, true},
    {"an entry longer than 4 GiB", at, size, {{at, gib4 + 0x1000, usable}}, 1, 0, true, true},
    {"only an entry above 4 GiB", at, size, {{gib4, gib4, usable}}, 1, 0, false, false},
    {"a range ending at 4 GiB", gib4 - size, size, {{gib4 - 2 * size, 2 * size, usable}}, 1, 0, true, true},
    {"a range across 4 GiB", gib4 - size / 2, size, {{0xf0000000, gib4, usable}}, 1, 0, true, false},
    // 129 entries: the block holds 128, and the count is believed no further.
    {"its only cover beyond the map's capacity", at, size, {{at, size, usable}}, 1, 128, false, false},
};

}  // namespace memory_map_cases
