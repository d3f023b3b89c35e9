// The unaccepted-memory bitmap over tables of any base, unit and size: the bit
// runs and searches against a model, the stub's marking of a range and the
// head road's acceptance of the marked units under one. The table takes exactly
// its 24 bytes and its bitmap from the heap, so the sanitizer's zone past the
// bitmap catches any access beyond it, and the header before it is checked
// after every step. Every write must match the model; every byte of a noted
// range must be accepted once or marked, never both and nothing else.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "efi/unaccepted_table.h"
#include "sev/unaccepted_bits.h"
#include "sev/unaccepted_memory.h"

namespace {

using range = std::pair<uint64_t, uint64_t>;
std::vector<range> accepted;

constexpr uint64_t top = ~uint64_t(0);
constexpr uint64_t last_page_end = ~uint64_t(0xfff);
using wide = unsigned __int128;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "unaccepted_memory fuzzer: %s\n", what);
  std::abort();
}

struct model {
  boot::unaccepted_memory_table header;
  std::vector<bool> bits;
};

std::vector<bool> read_bits(const uint8_t* bitmap, uint64_t count) {
  std::vector<bool> out(count);
  for (uint64_t i = 0; i < count; ++i) out[i] = (bitmap[i / 8] >> (i % 8)) & 1;
  return out;
}

void check(const boot::unaccepted_memory_table* table, const model& m) {
  if (std::memcmp(table, &m.header, sizeof m.header) != 0) fail("the header was written");
  if (read_bits(const_cast<boot::unaccepted_memory_table*>(table)->bitmap(), m.bits.size()) != m.bits)
    fail("the bitmap differs from the model");
}

uint64_t model_next(const std::vector<bool>& bits, uint64_t size, uint64_t from, bool value) {
  for (uint64_t i = from; i < size; ++i)
    if (bits[i] == value) return i;
  return size;
}

// An address near the table's base or span end, near the top, or anywhere.
uint64_t address(FuzzedDataProvider& in, const model& m) {
  uint64_t span = uint64_t(m.header.unit_size) * m.bits.size();
  switch (in.ConsumeIntegralInRange<uint8_t>(0, 3)) {
    case 0:
      return m.header.phys_base + uint64_t(in.ConsumeIntegralInRange<int64_t>(-int64_t(span), 2 * int64_t(span)));
    case 1:
      return m.header.phys_base + span + uint64_t(in.ConsumeIntegralInRange<int64_t>(-int64_t(span), int64_t(span)));
    case 2: return top - in.ConsumeIntegralInRange<uint64_t>(0, 2 * span);
    default: return in.ConsumeIntegral<uint64_t>();
  }
}

// The unit's [start, end) as 128-bit numbers (a span may reach the top).
void unit_bytes(const model& m, uint64_t index, wide* start, wide* end) {
  *start = wide(m.header.phys_base) + wide(index) * m.header.unit_size;
  *end = *start + m.header.unit_size;
}

void note(boot::unaccepted_memory_table* table, model& m, uint64_t start, uint64_t end) {
  // Marks only ever add: run on a cleared copy to see exactly what is marked.
  std::vector<uint8_t> saved(table->bitmap(), table->bitmap() + table->bitmap_size);
  std::memset(table->bitmap(), 0, table->bitmap_size);
  accepted.clear();
  boot::note_unaccepted_range(start, end);
  std::vector<bool> marked = read_bits(table->bitmap(), m.bits.size());
  for (uint64_t i = 0; i < table->bitmap_size; ++i) table->bitmap()[i] |= saved[i];

  uint64_t real_end = end < start ? last_page_end : end;
  std::vector<std::pair<wide, wide>> pieces;
  for (const range& r : accepted) {
    if (r.first >= r.second) fail("an empty acceptance");
    pieces.push_back({r.first, r.second});
  }
  for (uint64_t i = 0; i < marked.size(); ++i) {
    if (!marked[i]) continue;
    m.bits[i] = true;
    wide s, e;
    unit_bytes(m, i, &s, &e);
    pieces.push_back({s, e});
  }
  std::sort(pieces.begin(), pieces.end());
  if (start >= real_end) {
    if (!pieces.empty()) fail("an empty range accepted or marked something");
    return;
  }
  // Together the pieces tile [start, real_end) exactly.
  wide at = start;
  for (const auto& [s, e] : pieces) {
    if (s != at) fail("a gap or an overlap between accepted and marked memory");
    at = e;
  }
  if (at != real_end) fail("the pieces do not end at the range's end");
  if ((real_end - start) / 2 < m.header.unit_size &&
      (accepted.size() != 1 || std::find(marked.begin(), marked.end(), true) != marked.end()))
    fail("a range shorter than two units was not accepted whole");
}

void accept_marked(boot::unaccepted_memory_table* table, model& m, uint64_t start, uint64_t size) {
  accepted.clear();
  boot::accept_marked_range(start, size);
  wide end = std::min(wide(start) + size, wide(top));
  // Expected: every marked unit overlapping [start, end), in ascending runs.
  std::vector<range> expected;
  std::vector<bool> after = m.bits;
  for (uint64_t i = 0; i < m.bits.size(); ++i) {
    wide s, e;
    unit_bytes(m, i, &s, &e);
    if (!m.bits[i] || e <= start || s >= end || wide(start) >= end || s >= wide(top)) continue;
    after[i] = false;
    uint64_t lo = uint64_t(s), hi = e > wide(top) ? top : uint64_t(e);
    if (!expected.empty() && expected.back().second == lo) expected.back().second = hi;
    else expected.push_back({lo, hi});
  }
  if (accepted != expected) {
    std::fprintf(stderr, "base %#llx, unit %#x, %llu bytes; [%#llx, + %#llx)\n",
                 (unsigned long long)m.header.phys_base, m.header.unit_size,
                 (unsigned long long)m.header.bitmap_size, (unsigned long long)start, (unsigned long long)size);
    for (const range& r : accepted)
      std::fprintf(stderr, "  accepted [%#llx, %#llx)\n", (unsigned long long)r.first, (unsigned long long)r.second);
    for (const range& r : expected)
      std::fprintf(stderr, "  expected [%#llx, %#llx)\n", (unsigned long long)r.first, (unsigned long long)r.second);
    fail("accepted other runs than the marked ones");
  }
  m.bits = after;
  check(table, m);
}

}  // namespace

namespace boot {
void accept_memory_range(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }
}  // namespace boot

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  model m{};
  m.header.version = 1;
  m.header.unit_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 0x80000000u)
                                        : uint32_t(1) << in.ConsumeIntegralInRange<uint32_t>(12, 31);
  uint64_t bytes = in.ConsumeIntegralInRange<uint64_t>(1, 64);
  m.header.bitmap_size = bytes;
  uint64_t span = uint64_t(m.header.unit_size) * bytes * 8;
  switch (in.ConsumeIntegralInRange<uint8_t>(0, 2)) {
    case 0:  // on the unit grid, as the stub makes it
      m.header.phys_base = in.ConsumeIntegralInRange<uint64_t>(0, 1ull << 40) / m.header.unit_size * m.header.unit_size;
      break;
    case 1: m.header.phys_base = top - in.ConsumeIntegralInRange<uint64_t>(0, 2 * span); break;
    default: m.header.phys_base = in.ConsumeIntegral<uint64_t>(); break;
  }
  std::vector<uint8_t> initial = in.ConsumeBytes<uint8_t>(bytes);
  initial.resize(bytes, 0);

  std::vector<uint8_t> memory(sizeof(boot::unaccepted_memory_table) + bytes);
  auto* table = reinterpret_cast<boot::unaccepted_memory_table*>(memory.data());
  *table = m.header;
  std::memcpy(table->bitmap(), initial.data(), bytes);
  m.bits = read_bits(table->bitmap(), bytes * 8);
  boot::unaccepted_table = table;

  uint64_t bits = bytes * 8;
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    uint8_t operation = in.ConsumeIntegralInRange<uint8_t>(0, 4);
    switch (operation) {
      case 0:
      case 1: {
        bool set = operation == 0;
        uint64_t first = in.ConsumeIntegralInRange<uint64_t>(0, bits);
        uint64_t count = in.ConsumeIntegralInRange<uint64_t>(0, bits - first);
        if (set) boot::bits_set_range(table->bitmap(), first, count);
        else boot::bits_clear_range(table->bitmap(), first, count);
        for (uint64_t i = first; i < first + count; ++i) m.bits[i] = set;
        check(table, m);
        break;
      }
      case 2: {
        uint64_t limit = in.ConsumeIntegralInRange<uint64_t>(0, bits);
        uint64_t from = in.ConsumeIntegralInRange<uint64_t>(0, bits + 65);
        if (boot::next_set_bit(table->bitmap(), limit, from) != model_next(m.bits, limit, from, true))
          fail("next_set_bit differs from the model");
        if (boot::next_clear_bit(table->bitmap(), limit, from) != model_next(m.bits, limit, from, false))
          fail("next_clear_bit differs from the model");
        break;
      }
      case 3: {
        uint64_t start = address(in, m);
        uint64_t end = in.ConsumeBool() ? address(in, m) : start + in.ConsumeIntegralInRange<uint64_t>(0, span);
        note(table, m, start, end);
        check(table, m);
        break;
      }
      default: {
        uint64_t start = address(in, m);
        accept_marked(table, m, start, in.ConsumeIntegralInRange<uint64_t>(0, 2 * span));
        break;
      }
    }
  }
  boot::unaccepted_table = nullptr;
  return 0;
}
