// unpack_kernel on a real payload (build/payload/payload.bin): one-shot zstd
// decode into the output, the segment moves and, with a moved virtual base, the
// relocation walk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "decompressor/heap.h"
#include "decompressor/payload.h"
#include "decompressor/unpack_kernel.h"

// The payload and its constants, as the image builder would emit them.
extern "C" {
uint64_t payload_length, decompressed_length, kernel_image_span, kernel_text_size;
uint64_t kernel_inittext_offset, kernel_inittext_size, relocation_bound;
uint8_t payload[64 << 20];
}

namespace {

constexpr uint64_t two_mib = 0x200000;

void report(const char* message) {
  std::fprintf(stderr, "unpack failed: %s\n", message);
  std::exit(1);
}

void unpack(benchmark::State& state, uint64_t virtual_base) {
  const uint64_t size = decompressed_length + two_mib;
  uint8_t* raw = static_cast<uint8_t*>(std::aligned_alloc(two_mib, (size + two_mib - 1) & ~(two_mib - 1)));
  const std::vector<uint8_t> pristine(payload, payload + payload_length);
  for (auto _ : state) {
    // Unpacking consumes nothing of the payload here (it is not in place), but
    // restore it anyway so every round decodes the same bytes.
    state.PauseTiming();
    std::memcpy(payload, pristine.data(), pristine.size());
    boot::heap_start = boot::heap_next = 0;
    boot::heap_live_count = 0;
    state.ResumeTiming();
    benchmark::DoNotOptimize(boot::unpack_kernel(reinterpret_cast<uintptr_t>(raw), virtual_base, report));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decompressed_length));
  std::free(raw);
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = "payload/payload.bin";
  if (argc > 1 && argv[1][0] != '-') {
    path = argv[1];
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 8 || bytes.size() > sizeof payload) {
    std::fprintf(stderr, "usage: unpack_bench PAYLOAD.bin [benchmark options] (cannot use %s)\n", path);
    return 2;
  }
  std::memcpy(payload, bytes.data(), bytes.size());
  payload_length = bytes.size();
  uint32_t length_word;
  std::memcpy(&length_word, bytes.data() + bytes.size() - 4, 4);
  decompressed_length = length_word;
  kernel_image_span = decompressed_length;
  relocation_bound = decompressed_length;  // the real sites all lie inside the stream

  benchmark::RegisterBenchmark("unpack/link_base", unpack, boot::kernel_load_address);
  benchmark::RegisterBenchmark("unpack/relocated", unpack, boot::kernel_load_address + 0x40000000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
