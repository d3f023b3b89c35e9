// The one way mkimage reports bad input: a fault naming the file and what is
// wrong with it, printed as a single line by main().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mkimage {

struct fault {
  std::string file;
  std::string message;
};

[[noreturn]] inline void fail(const std::string& file, const std::string& message) {
  throw fault{file, message};
}

inline std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

inline constexpr uint64_t round_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace mkimage
