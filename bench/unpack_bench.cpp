// unpack_kernel on a real payload (e.g. build/payload/payload.bin), against the
// bare decode of the same frame: the image's own objects (its zstd build, its
// copy routines, its unpacker) and, as the reference, the same zstd as the
// library's own build makes it. Prints the times and the ratios (best/best and
// the median of the per-round ratios)
//   unpack / bare decode      (what the unpacker adds: segment moves, relocations)
//   image decode / reference  (what the freestanding build costs)
// and the unpack split into decode, segment move and relocation walk.
#include <dlfcn.h>
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "decompressor/heap.h"
#include "decompressor/memory.h"
#include "decompressor/unpack_kernel.h"
#include "timing.h"

// The payload and its constants, as the image builder would emit them.
extern "C" {
uint64_t payload_length, decompressed_length, kernel_image_span, kernel_text_size;
uint64_t kernel_inittext_offset, kernel_inittext_size, relocation_bound;
uint8_t payload[256 << 20];
}

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t kernel_load_address = 0x1000000;

void report(const char* message) {
  std::fprintf(stderr, "unpack failed: %s\n", message);
  std::exit(1);
}

struct load_segment {
  uint64_t offset, destination, size;
};

// The PT_LOAD moves unpack_kernel makes, read from the decoded ELF header.
std::vector<load_segment> load_segments(const uint8_t* stream) {
  uint64_t phoff;
  uint16_t phnum;
  std::memcpy(&phoff, stream + 0x20, 8);
  std::memcpy(&phnum, stream + 0x38, 2);
  std::vector<load_segment> segments;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t* h = stream + phoff + 56 * i;
    uint32_t type;
    uint64_t offset, paddr, filesz;
    std::memcpy(&type, h, 4);
    std::memcpy(&offset, h + 0x08, 8);
    std::memcpy(&paddr, h + 0x18, 8);
    std::memcpy(&filesz, h + 0x20, 8);
    if (type == 1) segments.push_back({offset, paddr - kernel_load_address, filesz});
  }
  return segments;
}

struct reference_zstd {
  void* (*create)();
  size_t (*decompress)(void*, void*, size_t, const void*, size_t);
  unsigned (*is_error)(size_t);
};

reference_zstd load_reference() {
  void* library = dlopen(ZSTD_REFERENCE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load the reference zstd: %s\n", dlerror());
    std::exit(2);
  }
  reference_zstd z;
  z.create = reinterpret_cast<void* (*)()>(dlsym(library, "ZSTD_createDCtx"));
  z.decompress = reinterpret_cast<size_t (*)(void*, void*, size_t, const void*, size_t)>(
      dlsym(library, "ZSTD_decompressDCtx"));
  z.is_error = reinterpret_cast<unsigned (*)(size_t)>(dlsym(library, "ZSTD_isError"));
  if (!z.create || !z.decompress || !z.is_error) {
    std::fprintf(stderr, "the reference zstd lacks a function\n");
    std::exit(2);
  }
  return z;
}

// The payload is a fixed array (the unpacker names it); the whole 2 MiB pages
// inside it are put on large pages like the output areas.
void use_large_pages(void* area, uint64_t size) {
  uintptr_t start = (reinterpret_cast<uintptr_t>(area) + two_mib - 1) & ~(two_mib - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(area) + size) & ~(two_mib - 1);
  if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Each measurement once per round, the rounds interleaved: the best of each
// (the least disturbed run) and the median of the per-round ratios (the pairs
// ran back to back, so a disturbance lasting longer than one run cancels out).
struct samples {
  std::vector<double> seconds;
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
};

double median_ratio(const samples& numerator, const samples& denominator) {
  std::vector<double> ratios;
  for (size_t i = 0; i < numerator.seconds.size(); ++i)
    ratios.push_back(numerator.seconds[i] / denominator.seconds[i]);
  std::sort(ratios.begin(), ratios.end());
  size_t n = ratios.size();
  return n % 2 != 0 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

double median_difference(const samples& larger, const samples& smaller) {
  std::vector<double> differences;
  for (size_t i = 0; i < larger.seconds.size(); ++i) differences.push_back(larger.seconds[i] - smaller.seconds[i]);
  std::sort(differences.begin(), differences.end());
  size_t n = differences.size();
  return n % 2 != 0 ? differences[n / 2] : (differences[n / 2 - 1] + differences[n / 2]) / 2;
}

void print_ratios(const char* name, const samples& numerator, const samples& denominator) {
  std::printf("  %-44s %9.3fx %9.3fx\n", name, numerator.best() / denominator.best(),
              median_ratio(numerator, denominator));
}

// Each measured side runs in its own out-of-line frame, so that an instruction
// profile of a one-round run (valgrind's callgrind; large_kernel_bench.sh
// --instructions) counts them apart: a count the machine's load cannot disturb.
#define MEASURED_FRAME(name) \
  __attribute__((noinline)) void name(const std::function<void()>& work) { work(); }
MEASURED_FRAME(measured_reference_decode)
MEASURED_FRAME(measured_reference_decode_again)
MEASURED_FRAME(measured_image_decode)
MEASURED_FRAME(measured_unpack_link_base)
MEASURED_FRAME(measured_unpack_moved_base)
MEASURED_FRAME(measured_segment_move)

void reset_heap() {
  boot::heap_start = boot::heap_next = 0;
  boot::heap_live_count = 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = bench::parse_common(argc, argv);
  const char* path = first < argc ? argv[first] : "payload/payload.bin";
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 8 || bytes.size() > sizeof payload) {
    std::fprintf(stderr, "usage: unpack_bench [--rounds N] [--wall] PAYLOAD.bin (cannot use %s)\n", path);
    return 2;
  }
  use_large_pages(payload, bytes.size() + two_mib);
  std::memcpy(payload, bytes.data(), bytes.size());
  payload_length = bytes.size();
  uint32_t length_word;
  std::memcpy(&length_word, bytes.data() + bytes.size() - 4, 4);
  decompressed_length = length_word;
  kernel_image_span = decompressed_length;
  relocation_bound = decompressed_length;  // the real sites all lie inside the stream
  const size_t frame_size = payload_length - 4;
  const double length = double(decompressed_length);

  bench::large_page_buffer output_buffer(decompressed_length + two_mib);
  bench::large_page_buffer reference_buffer(decompressed_length + two_mib);
  uint8_t* output = output_buffer.data();
  uint8_t* reference_output = reference_buffer.data();

  // The image's zstd, as unpack_kernel drives it: a static context, one call.
  std::vector<uint8_t> workspace(ZSTD_estimateDCtxSize() + 64);
  ZSTD_DCtx* image_context = ZSTD_initStaticDCtx(workspace.data(), workspace.size());
  auto image_decode = [&] {
    size_t result = ZSTD_decompressDCtx(image_context, output, decompressed_length, payload, frame_size);
    if (ZSTD_isError(result) || result != decompressed_length) report("the image's zstd cannot decode the frame");
  };
  reference_zstd reference = load_reference();
  void* reference_context = reference.create();
  auto reference_decode = [&] {
    size_t result =
        reference.decompress(reference_context, reference_output, decompressed_length, payload, frame_size);
    if (reference.is_error(result) || result != decompressed_length) report("the reference cannot decode the frame");
  };
  image_decode();
  reference_decode();
  if (std::memcmp(output, reference_output, decompressed_length) != 0) report("the two decoders disagree");
  const std::vector<load_segment> segments = load_segments(output);

  std::printf("%s: frame %zu bytes, stream %llu bytes (%.1f MiB), %zu PT_LOAD segments, best of %d rounds, %s time\n",
              path, frame_size, static_cast<unsigned long long>(decompressed_length), length / (1 << 20), segments.size(),
              bench::rounds, bench::wall_clock ? "wall" : "CPU");

  // Interleaved in one loop so that all sides see the same machine state, and
  // in an order that rotates each round so that none always follows the same
  // predecessor (each leaves different lines of the caches dirty).
  // The reference runs twice: how far its two runs differ is the noise floor of
  // the other ratios on this machine at this time.
  samples reference_time, reference_again_time, decode_time, unpack_time, relocated_time, move_time;
  auto measure = [](samples& slot, void (*frame)(const std::function<void()>&), const std::function<void()>& work) {
    double start = bench::now();
    frame(work);
    slot.seconds.push_back(bench::now() - start);
  };
  auto unpack_at = [&](uint64_t virtual_base) {
    reset_heap();
    if (boot::unpack_kernel(reinterpret_cast<uintptr_t>(output), virtual_base, report) < 0)
      report("unpack_kernel failed");
  };
  for (int i = 0; i < bench::rounds; ++i) {
    for (int step = 0; step < 5; ++step) {
      switch ((i + step) % 5) {
        case 0: measure(reference_time, measured_reference_decode, reference_decode); break;
        case 1: measure(decode_time, measured_image_decode, image_decode); break;
        case 2: measure(unpack_time, measured_unpack_link_base, [&] { unpack_at(kernel_load_address); }); break;
        case 3: measure(relocated_time, measured_unpack_moved_base, [&] { unpack_at(kernel_load_address + 0x40000000); }); break;
        case 4: measure(reference_again_time, measured_reference_decode_again, reference_decode); break;
      }
    }
    // The moves alone, on a freshly decoded stream (moving is what destroys it).
    image_decode();
    measure(move_time, measured_segment_move, [&] {
      for (const load_segment& s : segments) boot::memmove(output + s.destination, output + s.offset, s.size);
    });
  }

  uint64_t moved = 0;
  for (const load_segment& s : segments) moved += s.size;
  bench::print_time("reference decode (zstd's own build, -O3)", reference_time.best(), length);
  bench::print_time("image decode (freestanding build)", decode_time.best(), length);
  bench::print_time("unpack_kernel, link base", unpack_time.best(), length);
  bench::print_time("unpack_kernel, moved base (+ relocation walk)", relocated_time.best(), length);
  bench::print_time("  of which segment move (image memmove)", move_time.best(), double(moved));
  // A difference of two best times can even come out negative on a busy machine.
  std::printf("  %-44s %9.3f ms (median of rounds)\n", "  of which relocation walk",
              median_difference(relocated_time, unpack_time) * 1e3);
  std::printf("ratios:                                        best/best  median of rounds\n");
  print_ratios("reference decode, two runs (noise floor)", reference_again_time, reference_time);
  print_ratios("image decode / reference decode", decode_time, reference_time);
  print_ratios("unpack (link base) / bare image decode", unpack_time, decode_time);
  print_ratios("unpack (moved base) / bare image decode", relocated_time, decode_time);
  print_ratios("segment move / bare image decode", move_time, decode_time);
  if (bench::warnings != 0) std::printf("(the image code printed %llu messages)\n",
                                        static_cast<unsigned long long>(bench::warnings));
  return 0;
}
