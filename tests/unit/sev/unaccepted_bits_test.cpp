// The bit runs of the unaccepted-memory bitmap against a model, on bitmaps of
// every small byte size placed hard against an inaccessible page (after their
// last byte, or before their first), so a word access that reaches outside
// the bitmap faults; bytes around the bitmap on its own page must stay as
// they were.
#include "sev/unaccepted_bits.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t page = 4096;
constexpr uint8_t fill = 0x5a;

enum class guard { after, before };

// A bitmap of BYTES bytes next to a PROT_NONE page, the rest of its page FILL.
class guarded_bitmap {
 public:
  guarded_bitmap(size_t bytes, guard side) : bytes_(bytes) {
    void* memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    memory_ = static_cast<uint8_t*>(memory);
    uint8_t* open = side == guard::after ? memory_ : memory_ + page;
    mprotect(side == guard::after ? memory_ + page : memory_, page, PROT_NONE);
    std::memset(open, fill, page);
    page_ = open;
    bitmap_ = side == guard::after ? open + page - bytes : open;
  }
  ~guarded_bitmap() { munmap(memory_, 2 * page); }
  guarded_bitmap(const guarded_bitmap&) = delete;
  guarded_bitmap& operator=(const guarded_bitmap&) = delete;

  uint8_t* bits() const { return bitmap_; }
  void load(const std::vector<bool>& model) {
    for (size_t i = 0; i < bytes_ * 8; ++i)
      bitmap_[i / 8] = uint8_t((bitmap_[i / 8] & ~(1u << (i % 8))) | (unsigned(model[i]) << (i % 8)));
  }
  std::vector<bool> read() const {
    std::vector<bool> out(bytes_ * 8);
    for (size_t i = 0; i < out.size(); ++i) out[i] = (bitmap_[i / 8] >> (i % 8)) & 1;
    return out;
  }
  // Every byte of the open page outside the bitmap still holds the fill.
  bool surroundings_intact() const {
    for (const uint8_t* at = page_; at < page_ + page; ++at)
      if ((at < bitmap_ || at >= bitmap_ + bytes_) && *at != fill) return false;
    return true;
  }

 private:
  size_t bytes_;
  uint8_t* memory_;
  uint8_t* page_;
  uint8_t* bitmap_;
};

std::vector<bool> random_bits(size_t count, std::mt19937_64& random, unsigned density_percent) {
  std::vector<bool> bits(count);
  for (size_t i = 0; i < count; ++i) bits[i] = random() % 100 < density_percent;
  return bits;
}

// Sizes around the word: within one word, exactly one, one and a bit, the
// worked 13 bytes, two words and past them.
const std::vector<size_t> byte_sizes = {1, 3, 7, 8, 9, 13, 16, 17, 24, 25};

TEST(unaccepted_bits, set_and_clear_change_exactly_the_run) {
  std::mt19937_64 random(0x5eed);
  for (guard side : {guard::after, guard::before})
    for (size_t bytes : byte_sizes) {
      guarded_bitmap bitmap(bytes, side);
      uint64_t size = bytes * 8;
      for (uint64_t first = 0; first <= size; ++first)
        for (uint64_t count = 0; first + count <= size; ++count)
          for (bool set : {true, false}) {
            std::vector<bool> model = random_bits(size, random, 50);
            bitmap.load(model);
            if (set) boot::bits_set_range(bitmap.bits(), first, count);
            else boot::bits_clear_range(bitmap.bits(), first, count);
            for (uint64_t i = first; i < first + count; ++i) model[i] = set;
            ASSERT_EQ(bitmap.read(), model) << bytes << " bytes, " << (set ? "set " : "clear ") << first << "+"
                                            << count;
          }
      ASSERT_TRUE(bitmap.surroundings_intact()) << bytes << " bytes";
    }
}

uint64_t model_next(const std::vector<bool>& model, uint64_t size, uint64_t from, bool value) {
  for (uint64_t i = from; i < size; ++i)
    if (model[i] == value) return i;
  return size;
}

TEST(unaccepted_bits, searches_find_the_lowest_match_below_the_size) {
  std::mt19937_64 random(0xb175);
  for (guard side : {guard::after, guard::before})
    for (size_t bytes : byte_sizes)
      for (unsigned density : {0u, 3u, 50u, 97u, 100u}) {
        guarded_bitmap bitmap(bytes, side);
        std::vector<bool> model = random_bits(bytes * 8, random, density);
        bitmap.load(model);
        // The bitmap's own size and sizes that end inside its last byte or
        // word, where bits at and above the size must never be reported.
        for (uint64_t size : {uint64_t(bytes * 8), uint64_t(bytes * 8 - 1), uint64_t(bytes * 8 - 5),
                              uint64_t(bytes * 8 / 2 + 1)})
          for (uint64_t from = 0; from <= size + 2; ++from) {
            ASSERT_EQ(boot::next_set_bit(bitmap.bits(), size, from), model_next(model, size, from, true))
                << bytes << " bytes, size " << size << ", from " << from;
            ASSERT_EQ(boot::next_clear_bit(bitmap.bits(), size, from), model_next(model, size, from, false))
                << bytes << " bytes, size " << size << ", from " << from;
          }
        ASSERT_TRUE(bitmap.surroundings_intact());
      }
}

TEST(unaccepted_bits, bits_past_the_size_in_its_last_word_are_never_reported) {
  guarded_bitmap bitmap(16, guard::after);
  std::vector<bool> model(128, false);
  model[70] = true;  // the second word, above a size of 70
  bitmap.load(model);
  EXPECT_EQ(boot::next_set_bit(bitmap.bits(), 70, 0), 70u);
  EXPECT_EQ(boot::next_set_bit(bitmap.bits(), 70, 70), 70u);
  EXPECT_EQ(boot::next_set_bit(bitmap.bits(), 71, 0), 70u);
  EXPECT_EQ(boot::next_set_bit(bitmap.bits(), 128, 71), 128u);
  // Clear bits past the size are as invisible.
  bitmap.load(std::vector<bool>(128, true));
  boot::bits_clear_range(bitmap.bits(), 100, 1);
  EXPECT_EQ(boot::next_clear_bit(bitmap.bits(), 100, 0), 100u);
  EXPECT_EQ(boot::next_clear_bit(bitmap.bits(), 101, 64), 100u);
}

}  // namespace
