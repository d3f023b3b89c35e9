/*
 * Describes the sweeps and generates their instruction buffers. For each opcode and vector form,
 * for_each_case writes the prefix and opcode, then visit_modrm_forms adds ModRM, SIB and tail and
 * calls the visitor; a false from the visitor ends both loops. One sweep_case is overwritten from
 * call to call, so a visitor that keeps a case must copy it. The two rebuilding functions write a
 * new prefix through the same vector_prefix, so they need the spec the case was generated from.
 */
#include "reference/sweep.h"

#include <string.h>

namespace decoder_test {
namespace {

// Bytes after the ModRM/SIB: displacement and immediates, values arbitrary.
constexpr uint8_t tail_pattern[15] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x01,
                                      0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// Displacement bytes of a ModRM/SIB pair, for placing the 3DNow! suffix.
int displacement_bytes(uint8_t modrm, uint8_t sib, bool has_sib, bool address16) {
  unsigned mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return 0;
  if (mod == 1) return 1;
  // With 16-bit addressing, mod 0 with rm 6 is a bare two-byte address: ModRM 0x06 gives 2, while
  // 0x46 has already returned 1 above.
  if (address16) return (mod == 2 || rm == 6) ? 2 : 0;
  if (mod == 2) return 4;
  // Only mod 0 is left here, where rm 5 means a four-byte displacement without a base register.
  if (rm == 5) return 4;
  // SIB base 5 under mod 0 likewise replaces the base with four bytes: ModRM 0x04 with SIB 0x25
  // gives 4, with SIB 0x24 gives 0.
  return has_sib && (sib & 7) == 5 ? 4 : 0;
}

// Writes the prefix bytes to out, which needs room for four, and returns their number, or 0 for
// legacy. The register extension and vvvv fields are stored inverted, so their one bits mean no
// extension and no extra register. The set top bits of the second byte also keep C4, C5 and 62
// from being read as LES, LDS and BOUND in 32-bit code.
int vector_prefix(const sweep_spec& spec, int pp, int w, int l, uint8_t* out) {
  switch (spec.encoding) {
    case sweep_encoding::vex2:
      out[0] = 0xc5;
      out[1] = static_cast<uint8_t>(0xf8 | (l << 2) | pp);
      return 2;
    case sweep_encoding::vex3:
      out[0] = 0xc4;
      out[1] = static_cast<uint8_t>(0xe0 | spec.map);
      out[2] = static_cast<uint8_t>((w << 7) | 0x78 | (l << 2) | pp);
      return 3;
    case sweep_encoding::evex:
      out[0] = 0x62;
      out[1] = static_cast<uint8_t>(0xf0 | spec.map);
      // 0x7c is vvvv all ones plus the bit that EVEX fixes at 1.
      out[2] = static_cast<uint8_t>((w << 7) | 0x7c | pp);
      // L'L goes in bits 5 and 6, so l = 2 gives 0x48. Bit 3 is the inverted V'; zeroing,
      // broadcast and the mask register stay 0.
      out[3] = static_cast<uint8_t>((l << 5) | 0x08);
      return 4;
    case sweep_encoding::xop:
      out[0] = 0x8f;
      out[1] = static_cast<uint8_t>(0xe0 | spec.map);
      // The pp argument is not encoded here, which is why the XOP sweeps list the single value 0.
      out[2] = static_cast<uint8_t>((w << 7) | 0x78 | (l << 2));
      return 3;
    case sweep_encoding::legacy:
      break;
  }
  return 0;
}

}  // namespace

// Gives 93 sweeps for 32-bit code (20 legacy, 1 + 32 VEX, 8 EVEX, 32 XOP) and 97 for 64-bit code,
// where the REX.W set adds four.
std::vector<sweep_spec> all_sweeps() {
  std::vector<sweep_spec> sweeps;
  const char* map_names[] = {"one_byte", "0f", "0f38", "0f3a"};
  for (int is_64bit = 0; is_64bit <= 1; is_64bit++) {
    const char* mode = is_64bit ? "64" : "32";
    struct prefix_set {
      const char* name;
      std::vector<uint8_t> bytes;
    };
    std::vector<prefix_set> prefix_sets = {
        {"none", {}}, {"66", {0x66}}, {"f3", {0xf3}}, {"f2", {0xf2}}, {"67", {0x67}}};
    // In 32-bit code 0x48 is an instruction of its own (DEC EAX), not a prefix.
    if (is_64bit) prefix_sets.push_back({"rexw", {0x48}});
    for (const prefix_set& prefixes : prefix_sets) {
      for (int map = 0; map < 4; map++) {
        sweep_spec spec;
        spec.name = std::string("legacy_") + map_names[map] + "_" + prefixes.name + "_" + mode;
        spec.is_64bit = is_64bit;
        spec.prefixes = prefixes.bytes;
        spec.map = map;
        sweeps.push_back(spec);
      }
    }
    // Also the template for the sweeps below, which copy its mode and pp values and change only
    // what differs.
    sweep_spec vex2;
    vex2.name = std::string("vex2_map1_") + mode;
    vex2.is_64bit = is_64bit;
    vex2.encoding = sweep_encoding::vex2;
    vex2.map = 1;
    vex2.pp_values = {0, 1, 2, 3};
    sweeps.push_back(vex2);
    // Covers every value of the five-bit map field, so undefined maps are tried as well.
    for (int map = 0; map < 32; map++) {
      sweep_spec vex3 = vex2;
      vex3.encoding = sweep_encoding::vex3;
      vex3.map = map;
      vex3.name = std::string("vex3_map") + std::to_string(map) + "_" + mode;
      sweeps.push_back(vex3);
    }
    for (int map = 0; map < 8; map++) {
      sweep_spec evex = vex2;
      evex.encoding = sweep_encoding::evex;
      evex.map = map;
      evex.name = std::string("evex_map") + std::to_string(map) + "_" + mode;
      sweeps.push_back(evex);
    }
    for (int map = 0; map < 32; map++) {
      sweep_spec xop = vex2;
      xop.encoding = sweep_encoding::xop;
      xop.map = map;
      xop.pp_values = {0};
      xop.name = std::string("xop_map") + std::to_string(map) + "_" + mode;
      sweeps.push_back(xop);
    }
  }
  return sweeps;
}

namespace {

// Fills the buffer from `at` on with ModRM, SIB and the tail pattern; calls
// `visit` for every ModRM/SIB combination.
// Legacy maps get every SIB byte; vector maps, whose ModRM/SIB handling is the
// same code, every ModRM with a SIB of base 4 and of base 5 (the one base that
// changes the length), which keeps those sweeps short.
bool visit_modrm_forms(sweep_case* c, int at, bool address16, bool three_dnow, bool every_sib,
                       const std::function<bool(const sweep_case&)>& visit) {
  static const uint8_t short_sib_list[] = {0x24, 0x65};
  for (int modrm = 0; modrm < 256; modrm++) {
    bool has_sib = !address16 && (modrm >> 6) != 3 && (modrm & 7) == 4;
    int sib_count = !has_sib ? 1 : every_sib ? 256 : 2;
    for (int index = 0; index < sib_count; index++) {
      // Without a SIB byte this value is neither written nor used for the displacement size.
      int sib = every_sib ? index : short_sib_list[index];
      int pos = at;
      c->bytes[pos++] = static_cast<uint8_t>(modrm);
      if (has_sib) c->bytes[pos++] = static_cast<uint8_t>(sib);
      // Refilling the whole tail for each form also restores the byte that the previous form's
      // 3DNow! suffix replaced.
      memcpy(c->bytes + pos, tail_pattern, 15 - pos);
      if (three_dnow) {
        // The suffix byte follows the displacement; try every suffix.
        int suffix_at = pos + displacement_bytes(static_cast<uint8_t>(modrm),
                                                 static_cast<uint8_t>(sib), has_sib, address16);
        // For 0F 0F with ModRM 0x44, the SIB is byte 3 and the displacement byte 4, so the suffix
        // lands in byte 5.
        for (int suffix = 0; suffix < 256; suffix++) {
          c->bytes[suffix_at] = static_cast<uint8_t>(suffix);
          if (!visit(*c)) return false;
        }
        continue;
      }
      if (!visit(*c)) return false;
    }
  }
  return true;
}

}  // namespace

void for_each_case(const sweep_spec& spec, const std::function<bool(const sweep_case&)>& visit) {
  sweep_case c;
  if (spec.encoding == sweep_encoding::legacy) {
    static const uint8_t escapes[4][2] = {{0, 0}, {0x0f, 0}, {0x0f, 0x38}, {0x0f, 0x3a}};
    // Prefix 67 selects 16-bit addressing, which has no SIB byte, only in 32-bit code; in 64-bit
    // code it selects 32-bit addressing and the SIB stays. Only the first prefix is examined.
    bool address16 = !spec.is_64bit && !spec.prefixes.empty() && spec.prefixes[0] == 0x67;
    for (int opcode = 0; opcode < 256; opcode++) {
      if (spec.map == 0 && opcode == 0x0f) continue;                      // the 0F sweeps
      if (spec.map == 1 && (opcode == 0x38 || opcode == 0x3a)) continue;  // the 0F 38/3A sweeps
      int pos = 0;
      for (uint8_t prefix : spec.prefixes) c.bytes[pos++] = prefix;
      // Map 0 writes no escape byte, map 1 writes 0F, and maps 2 and 3 write two bytes.
      for (int i = 0; i < spec.map && i < 2; i++) c.bytes[pos++] = escapes[spec.map][i];
      c.bytes[pos++] = static_cast<uint8_t>(opcode);
      c.opcode = opcode;
      bool three_dnow = spec.map == 1 && opcode == 0x0f;
      if (!visit_modrm_forms(&c, pos, address16, three_dnow, true, visit)) return;
    }
    return;
  }
  // EVEX has a two-bit length field, of which 0 to 2 are tried; VEX and XOP have one bit.
  int l_values = spec.encoding == sweep_encoding::evex ? 3 : 2;
  for (int opcode = 0; opcode < 256; opcode++) {
    for (int pp : spec.pp_values) {
      // Two-byte VEX has no W bit, so a second pass would repeat the same bytes.
      for (int w = 0; w < (spec.encoding == sweep_encoding::vex2 ? 1 : 2); w++) {
        for (int l = 0; l < l_values; l++) {
          int pos = vector_prefix(spec, pp, w, l, c.bytes);
          c.bytes[pos++] = static_cast<uint8_t>(opcode);
          c.opcode = opcode;
          c.pp = pp;
          c.w = w;
          c.l = l;
          if (!visit_modrm_forms(&c, pos, false, false, false, visit)) return;
        }
      }
    }
  }
}

// The encoding is unchanged, so the new prefix has the old length and the opcode and later bytes
// stay in place. Under two-byte VEX, w changes only the recorded field.
bool with_vector_form(const sweep_spec& spec, const sweep_case& source, int w, int l, sweep_case* out) {
  if (spec.encoding == sweep_encoding::legacy) return false;
  *out = source;
  vector_prefix(spec, source.pp, w, l, out->bytes);
  out->w = w;
  out->l = l;
  return true;
}

bool as_vex3(const sweep_spec& spec, const sweep_case& source, sweep_case* out) {
  // An l of 2 has no VEX counterpart, because VEX holds a single length bit.
  if (spec.encoding != sweep_encoding::evex || source.l > 1) return false;
  sweep_spec vex = spec;
  vex.encoding = sweep_encoding::vex3;
  *out = source;
  uint8_t prefix[4];
  int length = vector_prefix(vex, source.pp, source.w, source.l, prefix);
  // EVEX is one byte longer: shift the rest of the instruction down by one.
  memcpy(out->bytes, prefix, length);
  // Source bytes 4 to 14 move to 3 to 13, which leaves byte 14 to be filled from the pattern.
  memmove(out->bytes + length, source.bytes + 4, 11);
  out->bytes[14] = tail_pattern[14];
  return true;
}

}  // namespace decoder_test
