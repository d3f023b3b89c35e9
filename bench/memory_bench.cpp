// The image's copy and fill routines on the patterns that carry the unpack: the
// segment move (an overlapping forward move of tens of MiB, destination below
// the source), zstd's block-sized copies and the fills. Each is set against the
// host C library's routine and against a plain eight-byte word loop, and the
// ratios are printed (image / C library, image / word loop).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decompressor/memory.h"
#include "timing.h"

namespace {

typedef uint64_t unaligned_word __attribute__((may_alias, aligned(1)));

// Kept out of line and unvectorised: the loop the string instructions replace.
__attribute__((noinline, optimize("no-tree-vectorize", "no-tree-loop-distribute-patterns"))) void
word_loop_copy(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n / 8; ++i) {
    uint64_t word = *reinterpret_cast<const unaligned_word*>(src + 8 * i);
    asm("" : "+r"(word));
    *reinterpret_cast<unaligned_word*>(dst + 8 * i) = word;
  }
  for (size_t i = n / 8 * 8; i < n; ++i) dst[i] = src[i];
}

__attribute__((noinline, optimize("no-tree-vectorize", "no-tree-loop-distribute-patterns"))) void
word_loop_fill(uint8_t* dst, uint8_t byte, size_t n) {
  uint64_t pattern = 0x0101010101010101ull * byte;
  for (size_t i = 0; i < n / 8; ++i) {
    asm("" : "+r"(pattern));
    *reinterpret_cast<unaligned_word*>(dst + 8 * i) = pattern;
  }
  for (size_t i = n / 8 * 8; i < n; ++i) dst[i] = byte;
}

void* (*volatile libc_memmove)(void*, const void*, size_t) = std::memmove;
void* (*volatile libc_memset)(void*, int, size_t) = std::memset;

// The move of a kernel's text: the source starts `gap` bytes above the
// destination, inside the same buffer; `repeat` moves per timed round.
void move_case(const char* name, size_t size, size_t gap, int repeat) {
  bench::large_page_buffer buffer(size + gap + 64);
  std::memset(buffer.data(), 0x5a, size + gap + 64);
  uint8_t* dst = buffer.data() + 3;  // the stream's segments need not be 8-byte aligned to each other
  const uint8_t* src = dst + gap;
  double image = bench::best_seconds([&] { for (int i = 0; i < repeat; ++i) boot::memmove(dst, src, size); });
  double libc = bench::best_seconds([&] { for (int i = 0; i < repeat; ++i) libc_memmove(dst, src, size); });
  double words = bench::best_seconds([&] { for (int i = 0; i < repeat; ++i) word_loop_copy(dst, src, size); });
  std::printf("%s\n", name);
  double bytes = double(size) * repeat;
  bench::print_time("image memmove", image, bytes);
  bench::print_time("C library memmove", libc, bytes);
  bench::print_time("eight-byte word loop", words, bytes);
  bench::print_ratio("image / C library", image, libc);
  bench::print_ratio("image / word loop", image, words);
}

void fill_case(const char* name, size_t size, int repeat) {
  bench::large_page_buffer buffer(size + 64);
  uint8_t* dst = buffer.data() + 1;
  double image = bench::best_seconds([&] { for (int i = 0; i < repeat; ++i) boot::memset(dst, 0, size); });
  double libc = bench::best_seconds([&] { for (int i = 0; i < repeat; ++i) libc_memset(dst, 0, size); });
  double words = bench::best_seconds([&] { for (int i = 0; i < repeat; ++i) word_loop_fill(dst, 0, size); });
  std::printf("%s\n", name);
  double bytes = double(size) * repeat;
  bench::print_time("image memset", image, bytes);
  bench::print_time("C library memset", libc, bytes);
  bench::print_time("eight-byte word loop", words, bytes);
  bench::print_ratio("image / C library", image, libc);
  bench::print_ratio("image / word loop", image, words);
}

}  // namespace

int main(int argc, char** argv) {
  bench::parse_common(argc, argv);
  std::printf("best of %d rounds, %s time\n", bench::rounds, bench::wall_clock ? "wall" : "CPU");
  move_case("overlapping move, 40 MiB, source 2 MiB above (a kernel's text)", 40 << 20, 2 << 20, 1);
  move_case("overlapping move, 40 MiB, source 4 KiB above", 40 << 20, 4096, 1);
  move_case("move, 128 KiB, source 1 MiB above (a zstd block, cached)", 128 << 10, 1 << 20, 64);
  move_case("move, 4 KiB (cached)", 4096, 8192, 4096);
  fill_case("fill, 40 MiB", 40 << 20, 1);
  fill_case("fill, 4 KiB (cached)", 4096, 4096);
  return 0;
}
