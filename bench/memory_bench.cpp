// The loader's copies carry the kernel's segment moves (tens of MiB) and zstd's
// block copies: forward copies move eight bytes at a time; the backward
// (overlapping) copy goes byte by byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "decompressor/memory.h"

namespace {

void forward_copy(benchmark::State& state) {
  const size_t size = state.range(0);
  const size_t misalignment = state.range(1);
  std::vector<uint8_t> source(size + 16, 0x5a), destination(size + 16);
  for (auto _ : state) {
    boot::memmove(destination.data() + misalignment, source.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(forward_copy)->Args({4096, 0})->Args({4096, 3})->Args({16 << 20, 0})->Args({16 << 20, 3});

void backward_copy(benchmark::State& state) {
  const size_t size = state.range(0);
  std::vector<uint8_t> buffer(size + 64, 0x5a);
  for (auto _ : state) {
    boot::memmove(buffer.data() + 1, buffer.data(), size);  // destination inside the source
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(backward_copy)->Arg(4096)->Arg(1 << 20);

void fill(benchmark::State& state) {
  const size_t size = state.range(0);
  std::vector<uint8_t> buffer(size);
  for (auto _ : state) {
    boot::memset(buffer.data(), 0, size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(fill)->Arg(4096)->Arg(16 << 20);

}  // namespace
