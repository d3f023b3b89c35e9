// Exhaustive instruction sweeps: every opcode of a map under one encoding, with
// every ModRM byte and, where a SIB byte follows, every SIB byte.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace decoder_test {

enum class sweep_encoding { legacy, vex2, vex3, evex, xop };

struct sweep_spec {
  std::string name;
  bool is_64bit = true;
  sweep_encoding encoding = sweep_encoding::legacy;
  std::vector<uint8_t> prefixes;  // legacy: bytes before the opcode
  int map = 0;                    // legacy: 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A; else the map number
  // Vector forms tried for every opcode (VEX/EVEX/XOP): pp, W, L (EVEX: L'L).
  std::vector<int> pp_values{0};
};

// One generated instruction buffer (15 bytes, the rest of the instruction
// filled with a fixed pattern) with the vector form it was made with.
struct sweep_case {
  uint8_t bytes[15];
  int opcode = 0;
  int pp = 0, w = 0, l = 0;
};

// The sweeps CI runs: legacy maps with no prefix, 66, F3, F2 (and 67, REX.W),
// VEX (two- and three-byte), EVEX and XOP maps, in 32-bit and 64-bit code.
std::vector<sweep_spec> all_sweeps();

// Calls `visit` for every case of the sweep. The callback may stop the sweep by
// returning false.
void for_each_case(const sweep_spec& spec, const std::function<bool(const sweep_case&)>& visit);

// Rebuilds a vector-encoded case with another W and L (same opcode, ModRM,
// SIB and tail); false for legacy sweeps.
bool with_vector_form(const sweep_spec& spec, const sweep_case& source, int w, int l, sweep_case* out);
// The same case under a three-byte VEX prefix instead of EVEX.
bool as_vex3(const sweep_spec& spec, const sweep_case& source, sweep_case* out);

}  // namespace decoder_test
