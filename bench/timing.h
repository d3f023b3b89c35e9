// Timing for the benchmarks: the best of several rounds (the least disturbed
// one), so that ratios between two measurements of one run are stable. The
// clock is the thread's CPU time, which a busy machine disturbs far less than
// wall time (no hardware counters are assumed); --wall switches to wall time.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace bench {

extern int rounds;          // --rounds N, default 11
extern bool wall_clock;     // --wall
extern uint64_t warnings;   // console messages the image code printed

// Reads --rounds N and --wall; returns the first positional argument's index.
int parse_common(int argc, char** argv);

// A zeroed buffer on 2 MiB pages where the host grants them (the loader maps its
// working memory with 2 MiB pages; 4 KiB ones would add TLB misses to every pass
// over tens of MiB that the boot never has), every page faulted in.
class large_page_buffer {
 public:
  explicit large_page_buffer(size_t size);
  ~large_page_buffer();
  large_page_buffer(const large_page_buffer&) = delete;
  large_page_buffer& operator=(const large_page_buffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_;
};

inline double now() {
  timespec t;
  clock_gettime(wall_clock ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <typename Prepare, typename Work>
double best_seconds(Prepare prepare, Work work) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    double start = now();
    work();
    double elapsed = now() - start;
    if (elapsed < best) best = elapsed;
  }
  return best;
}

template <typename Work>
double best_seconds(Work work) {
  return best_seconds([] {}, work);
}

inline void print_time(const char* name, double seconds, double bytes) {
  std::printf("  %-44s %9.3f ms %9.1f MB/s\n", name, seconds * 1e3, bytes / seconds / 1e6);
}

inline void print_ratio(const char* name, double numerator, double denominator) {
  std::printf("  %-44s %9.3fx\n", name, numerator / denominator);
}

}  // namespace bench
