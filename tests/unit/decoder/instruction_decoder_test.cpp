// The instruction decoder: prefix rules, sizes, encodings, results, and that it
// never reads past `end` (an instruction that ends where an inaccessible page
// begins is decoded without touching it).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "instruction_attributes.h"
#include "instruction_decoder.h"
#include "vc_context.h"

namespace boot {
namespace {

// Bytes must be written as two digits: std::string(p, 2) takes two characters and p moves on by
// two, so a lone digit at the end would carry p past the terminator.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> bytes;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      p++;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

// The value lies apart from -1, which the modrm field uses for an absent byte, and from negative
// values in the table such as -16 and -0x4c (-76).
constexpr int skip = -100;  // field not checked

// One row of decode_cases. Rows are positional, so the order of the fields here is the order of
// the columns there. A row may stop after its result or any later column, and what it leaves out
// stays at skip.
struct decode_case {
  const char* name;
  int mode;
  const char* bytes;
  int result;
  int length = skip;
  int operand_bytes = skip;
  int address_bytes = skip;
  int opcode_bytes = skip;      // opcode.byte_count
  int modrm = skip;             // ModRM byte, -1 when absent
  int displacement = skip;      // value (checked with its size)
  int displacement_bytes = skip;
  int immediate = skip;
  int immediate_bytes = skip;
  int immediate2 = skip;
  int immediate2_bytes = skip;
};

class DecodeCase : public ::testing::TestWithParam<decode_case> {
 protected:
  void SetUp() override { decoder_tables_init(); }
};

// Serves the rows decoded from ordinary memory and the same rows again in PageEnd. The checks are
// EXPECT, so one bad field does not hide the others. Rows that expect a refusal fill in no further
// field, so there the result code is the whole check.
void check_case(const decode_case& c, const decoded_instruction& insn, int result) {
  EXPECT_EQ(result, c.result);
  if (c.length != skip) {
    EXPECT_EQ(insn.length, c.length);
  }
  if (c.operand_bytes != skip) {
    EXPECT_EQ(insn.operand_bytes, c.operand_bytes);
  }
  if (c.address_bytes != skip) {
    EXPECT_EQ(insn.address_bytes, c.address_bytes);
  }
  if (c.opcode_bytes != skip) {
    EXPECT_EQ(insn.opcode.byte_count, c.opcode_bytes);
  }
  if (c.modrm != skip) {
    if (c.modrm < 0) {
      EXPECT_EQ(insn.modrm.byte_count, 0);
    } else {
      EXPECT_EQ(insn.modrm.byte_count, 1);
      EXPECT_EQ(insn.modrm.bytes[0], c.modrm);
    }
  }
  if (c.displacement != skip) {
    EXPECT_EQ(insn.displacement.value, c.displacement);
  }
  if (c.displacement_bytes != skip) {
    EXPECT_EQ(insn.displacement.byte_count, c.displacement_bytes);
  }
  if (c.immediate != skip) {
    // One- and two-byte immediates come out sign-extended: 00 80 behind b8 with a 66h prefix is
    // expected as -0x8000. A far-pointer selector in immediate2 differs, and the same bytes there
    // stay 0x8000.
    EXPECT_EQ(insn.immediate.value, c.immediate);
  }
  if (c.immediate_bytes != skip) {
    EXPECT_EQ(insn.immediate.byte_count, c.immediate_bytes);
  }
  if (c.immediate2 != skip) {
    EXPECT_EQ(insn.immediate2.value, c.immediate2);
  }
  if (c.immediate2_bytes != skip) {
    EXPECT_EQ(insn.immediate2.byte_count, c.immediate2_bytes);
  }
}

TEST_P(DecodeCase, Decodes) {
  const decode_case& c = GetParam();
  std::vector<uint8_t> bytes = hex(c.bytes);
  decoded_instruction insn;
  int result = decode_instruction(&insn, bytes.data(), static_cast<int>(bytes.size()), c.mode);
  check_case(c, insn, result);
}

constexpr int m32 = decode_mode_32bit, m64 = decode_mode_64bit;
// no_data is the answer when the bytes run out, invalid when the encoding is refused. Running out
// includes the 15-byte limit: fifteen 66h and a 90h fill 16 bytes, yet the opcode lies beyond the
// limit and the row expects no_data.
constexpr int no_data = decode_no_data, invalid = decode_invalid;

// In mov_rax_imm64, two bytes and an eight-byte immediate make length 10. The immediate is split
// into four-byte halves, the low one 0x55667788 in immediate and the high one 0x11223344 in
// immediate2. ENTER and far pointers use the same pair for two separate operands. PageEnd walks
// these rows too, so a row added here is also tried at each of its truncations.
const decode_case decode_cases[] = {
    // name mode bytes result length operand address opcode modrm disp disp# imm imm# imm2 imm2#
    {"cpuid", m64, "0f a2", 0, 2, 4, 8, 2, -1},
    {"in_al_dx", m64, "ec", 0, 1, 4, 8, 1, -1},
    {"in_ax_dx", m64, "66 ed", 0, 2, 2},
    {"in_repeated_66_counts_once", m64, "66 66 ed", 0, 3, 2},
    {"in_eax_dx_rex_w", m64, "48 ed", 0, 2, 8},
    {"rep_insb", m64, "f3 6c", 0, 2},
    {"mov_rax_imm64", m64, "48 b8 88 77 66 55 44 33 22 11", 0, 10, 8, skip, 1, -1, skip, skip,
     0x55667788, 4, 0x11223344, 4},
    {"mov_eax_imm32", m64, "b8 44 33 22 11", 0, 5, 4, skip, skip, skip, skip, skip, 0x11223344, 4, 0, 0},
    {"mov_ax_imm16_sign_extended", m64, "66 b8 00 80", 0, 4, 2, skip, skip, skip, skip, skip, -0x8000, 2},
    {"lds_after_rex_is_no_vex", m64, "40 c5 f8 77", 0, 3, skip, skip, 1, 0xf8},
    {"vzeroupper", m64, "c5 f8 77", 0, 3, skip, skip, 1, -1},
    {"les_in_32bit", m32, "c4 00", 0, 2, 4, 4, 1, 0x00},
    {"vex3_in_32bit", m32, "c4 e2 79 18 c1", 0, 5, skip, skip, 1, 0xc1},
    {"lds_in_32bit", m32, "c5 05 34 12 00 00", 0, 6, skip, skip, 1, 0x05, 0x1234, 4},
    {"vex2_in_32bit", m32, "c5 f8 77", 0, 3},
    {"bound_in_32bit", m32, "62 00", 0, 2, skip, skip, 1, 0x00},
    {"evex_in_32bit", m32, "62 f1 7c 08 58 c1", 0, 6, skip, skip, 1, 0xc1},
    {"pop_with_modrm_not_xop", m64, "8f c0", 0, 2, 8, skip, 1, 0xc0},
    {"pop_memory_in_32bit_not_xop", m32, "8f 48 10", 0, 3, skip, skip, 1, 0x48, 0x10, 1},
    {"xop_register_form_in_32bit", m32, "8f e8 78 c0 c1 05", 0, 6, skip, skip, 1, 0xc1, skip, skip, 5, 1},
    {"xop_in_64bit", m64, "8f e8 78 c0 04 25 00 00 00 00 05", 0, 11, skip, skip, 1, 0x04},
    {"xop_map7_rejected", m64, "8f e7 78 c0 c1", invalid},
    {"xop_map11_rejected", m64, "8f eb 78 01 c1", invalid},
    {"xop_opcode_without_vex_allowed", m64, "8f e8 78 00 c1", invalid},
    {"xop_lwpins_imm32", m64, "8f ea 78 12 c0 44 33 22 11", 0, 9, skip, skip, 1, 0xc0, skip, skip,
     0x11223344, 4},
    {"five_distinct_prefixes_fifth_is_opcode", m64, "66 67 2e 3e 26 90", 0, 5, 2, 4, 1},
    {"repeats_do_not_count_as_distinct", m64, "66 66 67 2e 3e 90", 0, 6},
    {"last_prefix_f3_selects_movss", m64, "66 f3 0f 10 c1", 0, 5, 2, 8, 2, 0xc1},
    {"fifteen_prefixes_run_out", m64, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", no_data},
    {"emulation_prefix_xen", m64, "0f 0b 78 65 6e 0f a2", 0, 7, skip, skip, 2, -1},
    {"emulation_prefix_kvm", m64, "0f 0b 6b 76 6d ec", 0, 6, skip, skip, 1},
    {"ud2_is_not_an_emulation_prefix", m64, "0f 0b 78 65", 0, 2, skip, skip, 2},
    {"push_es_invalid_in_64bit", m64, "06 01 02", 0, 1, skip, skip, 1, -1},
    {"grp1_82_invalid_in_64bit", m64, "82 c0 01", 0, 1, skip, skip, 1, -1},
    {"grp1_82_in_32bit", m32, "82 c0 01", 0, 3, skip, skip, 1, 0xc0, skip, skip, 1, 1},
    {"push_es_in_32bit", m32, "06", 0, 1},
    {"evex_w_set_z_clear", m64, "62 f1 fc 08 58 c1", 0, 6, 8},
    {"evex_w_clear_z_set", m64, "62 f1 7c 88 58 c1", 0, 6, 4},
    {"evex_map4_add_scalable_16bit", m64, "62 f4 7d 08 01 c1", 0, 6, 2},
    {"evex_map4_add_w_is_64bit", m64, "62 f4 fd 08 01 c1", 0, 6, 8},
    {"evex_map4_group1_imm16", m64, "62 f4 7d 18 81 c0 34 12", 0, 8, 2, skip, 1, 0xc0, skip, skip, 0x1234, 2},
    {"evex_map4_group1_imm32", m64, "62 f4 7c 18 81 c0 78 56 34 12", 0, 10, 4},
    {"vex_only_without_vex", m64, "66 0f 38 18 c1", invalid},
    {"vex_only_with_vex", m64, "c4 e2 79 18 c1", 0, 5},
    {"evex_only_under_vex", m64, "c5 fb 6f c1", invalid},
    {"evex_only_under_evex", m64, "62 f1 7f 08 6f c1", 0, 6},
    {"vex_on_legacy_only_opcode", m64, "c5 f8 a2", invalid},
    {"vex_map0_rejected", m64, "c4 e0 78 10 c1", invalid},
    {"vex_map8_rejected", m64, "c4 e8 78 10 c1", invalid},
    {"vex_group_member_without_vex", m64, "c5 f8 71 d0 05", invalid},
    {"vex_group_member_with_vex", m64, "c5 f9 71 d0 05", 0, 5, skip, skip, 1, 0xd0, skip, skip, 5, 1},
    {"vex_w_sets_64bit_operands", m64, "c4 e2 f8 f2 c1", 0, 5, 8},
    {"vex_w_ignored_in_32bit", m32, "c4 e2 f8 f2 c1", 0, 5, 4},
    {"rex2_m0_is_0f_map", m64, "d5 80 a2", 0, 3, skip, skip, 1},
    {"rex2_map0_with_w", m64, "d5 08 b8 01 00 00 00 02 00 00 00", 0, 11, 8},
    {"rex2_far_pointer_cannot_be_8_bytes", m64, "d5 08 9a 00 00 00 00 00 00", no_data},
    {"aad_in_32bit", m32, "d5 0a", 0, 2},
    {"inc_in_32bit", m32, "40", 0, 1},
    {"moffs_64", m64, "a1 88 77 66 55 44 33 22 11", 0, 9, skip, 8, skip, -1, skip, 0, 0x55667788, 4,
     0x11223344, 4},
    {"moffs_32_with_67", m64, "67 a1 44 33 22 11", 0, 6, skip, 4, skip, skip, skip, skip, 0x11223344, 4, 0, 0},
    {"moffs_16_in_32bit_with_67", m32, "67 a1 34 12", 0, 4, skip, 2, skip, skip, skip, skip, 0x1234, 2},
    {"moffs_32_in_32bit", m32, "a3 44 33 22 11", 0, 5, skip, 4},
    {"enter", m64, "c8 10 00 01", 0, 4, skip, skip, skip, skip, skip, skip, 0x10, 2, 1, 1},
    {"call_far_32bit", m32, "9a 44 33 22 11 34 12", 0, 7, 4, skip, skip, skip, skip, skip, 0x11223344, 4,
     0x1234, 2},
    {"jmp_far_16bit_offset", m32, "66 ea 22 11 34 12", 0, 6, 2, skip, skip, skip, skip, skip, 0x1122, 2,
     0x1234, 2},
    {"far_selector_zero_extended", m32, "ea 00 00 00 00 00 80", 0, 7, skip, skip, skip, skip, skip, skip, 0,
     4, 0x8000, 2},
    {"address16_displacement", m32, "67 8b 06 34 12", 0, 5, 4, 2, 1, 0x06, 0x1234, 2},
    {"address16_bp_disp8", m32, "67 8b 46 f0", 0, 4, skip, 2, skip, 0x46, -16, 1},
    {"address16_has_no_sib", m32, "67 8b 04", 0, 3, skip, 2},
    {"sib_base5_disp32", m64, "8b 04 25 78 56 34 12", 0, 7, 4, 8, 1, 0x04, 0x12345678, 4},
    {"rip_relative", m64, "8b 05 f0 ff ff ff", 0, 6, skip, skip, skip, 0x05, -16, 4},
    {"address_toggle_67_in_64bit", m64, "67 8b 00", 0, 3, 4, 4},
    {"address_toggle_67_twice_counts_once", m64, "67 67 8b 00", 0, 4, 4, 4},
    {"operand_66_and_rex_w", m64, "66 48 8b 00", 0, 4, 8},
    {"rex_w_then_66_is_opcode", m64, "48 66 90", 0, 2, 8, skip, 1},
    {"push_force_64bit", m64, "50", 0, 1, 8},
    {"push_66_is_16bit", m64, "66 50", 0, 2, 2},
    {"push_in_32bit", m32, "50", 0, 1, 4},
    {"push_imm8_force_64", m64, "6a 01", 0, 2, 8},
    {"push_imm32_not_forced", m64, "68 01 02 03 04", 0, 5, 4},
    {"push_imm16", m64, "66 68 01 02", 0, 4, 2},
    {"call_rel32", m64, "e8 00 00 00 00", 0, 5, 8},
    {"call_rel16_with_66", m64, "66 e8 00 00", 0, 4, 2},
    {"call_indirect_force_64", m64, "ff d0", 0, 2, 8},
    {"mov_cr_force_64", m64, "0f 20 c0", 0, 3, 8},
    {"jcc_rel32", m64, "0f 84 00 01 00 00", 0, 6, 8, skip, 2},
    {"test_imm8_group_member", m64, "f6 c0 7f", 0, 3, skip, skip, 1, 0xc0, skip, skip, 0x7f, 1},
    {"test_imm32_group_member", m64, "f7 c0 01 00 00 80", 0, 6, skip, skip, 1, 0xc0, skip, skip,
     static_cast<int>(0x80000001), 4},
    {"not_has_no_immediate", m64, "f7 d0", 0, 2},
    {"extrq_two_immediates", m64, "66 0f 78 c0 01 02", 0, 6, skip, skip, 2, 0xc0, skip, skip, 1, 1, 2, 1},
    {"evex_in_extrq_slot_has_no_immediate", m64, "62 f1 fd 08 78 c1", 0, 6, skip, skip, 1, 0xc1, skip,
     skip, 0, 0},
    {"three_dnow_suffix", m64, "0f 0f c1 b4", 0, 4, skip, skip, 2, 0xc1, skip, skip, -0x4c, 1},
    {"three_byte_opcode", m64, "66 0f 3a 0f c1 08", 0, 6, 2, skip, 3, 0xc1, skip, skip, 8, 1},
    {"empty_buffer", m64, "", no_data},
    {"only_prefixes", m64, "66 f3", no_data},
    {"rex_alone", m64, "48", no_data},
    {"rex2_alone", m64, "d5", no_data},
    {"vex3_truncated", m64, "c4 e2", no_data},
    {"evex_truncated", m64, "62 f1 7c", no_data},
    {"xop_truncated", m64, "8f e8", no_data},
    {"modrm_missing", m64, "8b", no_data},
    {"sib_missing", m64, "8b 04", no_data},
    {"displacement_truncated", m64, "8b 80 00 00 00", no_data},
    {"immediate_truncated", m64, "b8 00 00 00", no_data},
    {"second_immediate_missing", m64, "c8 10 00", no_data},
    {"escape_truncated", m64, "0f", no_data},
    {"three_byte_escape_truncated", m64, "0f 38", no_data},
};

// gtest allows only letters, digits and underscores in these names and wants them unique, which
// limits what a row may be called. The mode suffix lets one name serve for both 32-bit and 64-bit
// code.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeCase, ::testing::ValuesIn(decode_cases),
                         [](const ::testing::TestParamInfo<decode_case>& info) {
                           return std::string(info.param.name) + (info.param.mode == m32 ? "_32" : "_64");
                         });

// Fixture for tests that look deeper into the record than a table row can. The bytes are kept in a
// member because the record points into them (start, next_byte, end), and the tests read those
// pointers after decode() has returned.
class Decoder : public ::testing::Test {
 protected:
  void SetUp() override { decoder_tables_init(); }
  // A negative length, the default, means the size of the text. An explicit length is passed on
  // unchanged and may exceed the vector, so such a text has to supply the 15 bytes the decoder may
  // read.
  int decode(const char* text, int mode = m64, int length = -1) {
    bytes_ = hex(text);
    return decode_instruction(&insn_, bytes_.data(), length < 0 ? static_cast<int>(bytes_.size()) : length,
                              mode);
  }
  std::vector<uint8_t> bytes_;
  decoded_instruction insn_;
};

TEST_F(Decoder, PrefixSlotsKeepFirstAppearanceAndLastPrefixInSlot3) {
  ASSERT_EQ(decode("66 f3 0f 10 c1"), 0);
  // Slots 0 to 2 fill in order of first appearance, and slot 3 repeats the last prefix. So f3
  // stands in slots 1 and 3, and slot 2 stays 0.
  EXPECT_EQ(insn_.prefixes.bytes[0], 0x66);
  EXPECT_EQ(insn_.prefixes.bytes[1], 0xf3);
  EXPECT_EQ(insn_.prefixes.bytes[2], 0);
  EXPECT_EQ(insn_.prefixes.bytes[3], 0xf3);
  EXPECT_EQ(insn_.attribute, escape_tables[1][2][0x10]);  // MOVSS
  EXPECT_EQ(last_prefix_id(&insn_), 2);

  ASSERT_EQ(decode("66 f3 2e 0f 10 c1"), 0);
  // 2e is now last and has id 0, so the base table is used although f3 is present. The operand
  // size does not depend on 66h being last, hence the 2 below.
  EXPECT_EQ(insn_.prefixes.bytes[3], 0x2e);
  EXPECT_EQ(last_prefix_id(&insn_), 0);
  EXPECT_EQ(insn_.attribute, escape_tables[1][0][0x10]);  // MOVUPS, the base entry
  EXPECT_EQ(insn_.operand_bytes, 2);

  // A repeat that comes last takes slot 3; the byte it displaces keeps a slot.
  ASSERT_EQ(decode("66 f3 2e 26 66 90"), 0);
  // The repeated 66h counts too, so this is 5 and not the 4 distinct ones: it is the number of
  // prefix bytes in front of the opcode, which the slots cannot tell.
  EXPECT_EQ(insn_.prefixes.byte_count, 5);
  // After 26 the slots hold 66, f3, 2e and 26. The second 66h becomes the last prefix and takes
  // slot 3, and the 26 pushed out of there moves to slot 0, where 66h stood first.
  EXPECT_EQ(insn_.prefixes.bytes[0], 0x26);
  EXPECT_EQ(insn_.prefixes.bytes[1], 0xf3);
  EXPECT_EQ(insn_.prefixes.bytes[2], 0x2e);
  EXPECT_EQ(insn_.prefixes.bytes[3], 0x66);
  EXPECT_EQ(insn_.operand_bytes, 2);

  ASSERT_EQ(decode("66 66 ed"), 0);
  EXPECT_EQ(insn_.prefixes.byte_count, 2);
  EXPECT_EQ(insn_.prefixes.bytes[0], 0x66);
  EXPECT_EQ(insn_.prefixes.bytes[1], 0);  // one stored prefix
  EXPECT_EQ(insn_.prefixes.bytes[3], 0x66);
}

TEST_F(Decoder, PrefixesAreDecodedFlagsAndVectorPrefixBytes) {
  ASSERT_EQ(decode("c5 f9 6f c1"), 0);  // VMOVDQA
  EXPECT_EQ(insn_.vex_prefix.byte_count, 2);
  EXPECT_EQ(insn_.vex_prefix.bytes[0], 0xc5);
  EXPECT_EQ(insn_.vex_prefix.bytes[1], 0xf9);
  // Bit 7 of f9 is the inverted R of the two-byte form, not W. Clearing it gives 79, so a test of
  // W in bytes[2] works for both VEX forms.
  EXPECT_EQ(insn_.vex_prefix.bytes[2], 0x79);  // synthesised: W reads as 0
  // The low two bits of f9 are 01, the pp value for an implied 66h, and they give the same id as a
  // real 66h prefix.
  EXPECT_EQ(last_prefix_id(&insn_), 1);
  // The flags say that a step has run, not that its part exists: this instruction has no REX, SIB,
  // displacement or immediate, yet all of these flags are set.
  EXPECT_TRUE(insn_.prefixes.decoded && insn_.rex_prefix.decoded && insn_.vex_prefix.decoded &&
              insn_.opcode.decoded && insn_.modrm.decoded && insn_.sib.decoded &&
              insn_.displacement.decoded && insn_.immediate.decoded);
  EXPECT_FALSE(insn_.immediate2.decoded);  // only moffs, far pointers and Iv set it

  ASSERT_EQ(decode("d5 80 a2"), 0);
  EXPECT_EQ(insn_.rex_prefix.byte_count, 2);
  EXPECT_EQ(insn_.rex_prefix.bytes[0], 0xd5);
  EXPECT_EQ(insn_.rex_prefix.bytes[1], 0x80);
  EXPECT_EQ(insn_.opcode.bytes[0], 0xa2);

  ASSERT_EQ(decode("41 90"), 0);
  EXPECT_EQ(insn_.rex_prefix.value, 0x41);
  EXPECT_EQ(insn_.rex_prefix.byte_count, 1);

  ASSERT_EQ(decode("40 90", m32), 0);  // INC EAX then NOP: one byte
  EXPECT_EQ(insn_.length, 1);
  EXPECT_EQ(insn_.rex_prefix.byte_count, 0);
}

TEST_F(Decoder, RejectionsClearTheAttribute) {
  EXPECT_EQ(decode("c5 fb 6f c1"), invalid);
  EXPECT_EQ(insn_.attribute, 0u);
  EXPECT_EQ(decode("66 0f 38 18 c1"), invalid);
  EXPECT_EQ(insn_.attribute, 0u);
  EXPECT_EQ(decode("c5 f8 71 d0 05"), invalid);
  EXPECT_EQ(insn_.attribute, 0u);
  // Not a refusal: the result is 0, and the attribute alone says that 06 does not exist in 64-bit
  // code. A caller that tests just the result would take it for a usable instruction.
  EXPECT_EQ(decode("06"), 0);
  EXPECT_EQ(insn_.attribute, attribute_invalid_in_64bit);
}

TEST_F(Decoder, ModesAndBufferLimit) {
  EXPECT_EQ(decode("06", decode_mode_loader), 0);
  EXPECT_EQ(insn_.is_64bit, 1);
  EXPECT_EQ(insn_.attribute, attribute_invalid_in_64bit);
  EXPECT_EQ(decode("06", 7), 0);  // any other mode is 32-bit code
  EXPECT_EQ(insn_.is_64bit, 0);
  EXPECT_EQ(insn_.address_bytes, 4);

  // Only the first 15 bytes count, whatever the buffer length says.
  EXPECT_EQ(decode("66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", m64, 100), 0);
  // Fourteen 66h and the 90h make exactly 15 bytes. The claimed length of 100 is cut to 15, which
  // is why the shorter vector is enough.
  EXPECT_EQ(insn_.length, 15);
  EXPECT_EQ(insn_.end - insn_.start, 15);
  const uint8_t nop = 0x90;
  EXPECT_EQ(decode_instruction(&insn_, &nop, -5, m64), no_data);  // negative lengths count as 0
  EXPECT_EQ(insn_.end, insn_.start);
}

TEST_F(Decoder, RepPrefixAndRipRelative) {
  ASSERT_EQ(decode("f3 6c"), 0);
  EXPECT_TRUE(has_rep_prefix(&insn_));
  ASSERT_EQ(decode("66 f2 ad"), 0);
  EXPECT_TRUE(has_rep_prefix(&insn_));
  ASSERT_EQ(decode("66 ad"), 0);
  EXPECT_FALSE(has_rep_prefix(&insn_));

  // Prefixes decoded on demand.
  bytes_ = hex("f3 66 6d");
  // After decoder_init no step has run. has_rep_prefix runs the prefix step itself and stops
  // there, so the opcode flag stays clear.
  decoder_init(&insn_, bytes_.data(), 3, true);
  EXPECT_TRUE(has_rep_prefix(&insn_));
  EXPECT_TRUE(insn_.prefixes.decoded);
  EXPECT_FALSE(insn_.opcode.decoded);
  bytes_ = hex("66");
  decoder_init(&insn_, bytes_.data(), 1, true);
  EXPECT_FALSE(has_rep_prefix(&insn_));

  ASSERT_EQ(decode("8b 05 00 00 00 00"), 0);
  // ModRM 05 has mod 0 and rm 5, which in 64-bit code is relative to the next instruction. In
  // 32-bit code the same byte means an absolute disp32, and 45 has mod 1, rBP plus disp8; both
  // must give false.
  EXPECT_TRUE(is_rip_relative(&insn_));
  ASSERT_EQ(decode("8b 05 00 00 00 00", m32), 0);
  EXPECT_FALSE(is_rip_relative(&insn_));
  ASSERT_EQ(decode("8b 45 00"), 0);
  EXPECT_FALSE(is_rip_relative(&insn_));
  ASSERT_EQ(decode("0f a2"), 0);
  EXPECT_FALSE(is_rip_relative(&insn_));
  bytes_ = hex("8b");
  decoder_init(&insn_, bytes_.data(), 1, true);
  EXPECT_FALSE(is_rip_relative(&insn_));
  bytes_ = hex("8b 05");  // the ModRM step alone needs no displacement
  decoder_init(&insn_, bytes_.data(), 2, true);
  EXPECT_TRUE(is_rip_relative(&insn_));
}

TEST_F(Decoder, StepsRunTheirPrerequisitesOnce) {
  bytes_ = hex("66 8b 44 24 08");
  decoder_init(&insn_, bytes_.data(), 5, true);
  // Calling the last step needed is enough, since it runs the earlier ones first. In 66 8b 44 24
  // 08 the ModRM byte 44 has mod 1 and rm 4, so 24 is the SIB byte and 08 a one-byte displacement
  // that ends at offset 5.
  EXPECT_EQ(decode_displacement(&insn_), 0);
  EXPECT_TRUE(insn_.prefixes.decoded && insn_.opcode.decoded && insn_.modrm.decoded && insn_.sib.decoded);
  EXPECT_EQ(insn_.sib.bytes[0], 0x24);
  EXPECT_EQ(insn_.displacement.value, 8);
  EXPECT_EQ(insn_.next_byte - insn_.start, 5);
  // Guarded steps return at once and read nothing more.
  EXPECT_EQ(decode_modrm(&insn_), 0);
  EXPECT_EQ(decode_sib(&insn_), 0);
  EXPECT_EQ(decode_opcode_once(&insn_), 0);
  EXPECT_EQ(decode_immediates_once(&insn_), 0);
  EXPECT_EQ(decode_length(&insn_), 0);
  // 8b has no immediate, so the length is the distance from start to next_byte, which the repeated
  // calls above must have left at 5.
  EXPECT_EQ(insn_.length, 5);
  EXPECT_EQ(insn_.operand_bytes, 2);

  bytes_ = hex("66");
  decoder_init(&insn_, bytes_.data(), 1, true);
  EXPECT_EQ(decode_opcode_once(&insn_), no_data);
  bytes_ = hex("b8 01");
  decoder_init(&insn_, bytes_.data(), 2, true);
  EXPECT_EQ(decode_length(&insn_), no_data);  // a failed immediate is no data
  // b8 wants four immediate bytes and finds one. The length stays 0, so this partial decode cannot
  // be taken for a finished one.
  EXPECT_EQ(insn_.length, 0);
}

TEST(VcDecodeAtIp, DecodesTheSavedInstructionPointer) {
  decoder_tables_init();
  uint8_t code[32];
  // vc_decode_at_ip gets an address and no length, and end is expected at code + 15. At least 15
  // readable bytes therefore have to follow rip, and the NOPs supply those after CPUID.
  memset(code, 0x90, sizeof code);
  code[0] = 0x0f;
  code[1] = 0xa2;
  boot_regs regs{};
  regs.rip = reinterpret_cast<uint64_t>(code);
  vc_context ctx{};
  ctx.regs = &regs;
  EXPECT_EQ(vc_decode_at_ip(&ctx), 0);
  EXPECT_EQ(ctx.insn.length, 2);
  EXPECT_EQ(ctx.insn.opcode.bytes[1], 0xa2);
  // The record points at the instruction, not at a dead stack copy.
  EXPECT_EQ(ctx.insn.start, code);
  EXPECT_EQ(ctx.insn.end, code + 15);
  EXPECT_EQ(ctx.insn.next_byte, code + 2);

  const uint8_t evex_only_under_vex[] = {0xc5, 0xfb, 0x6f, 0xc1};
  memcpy(code, evex_only_under_vex, sizeof evex_only_under_vex);
  EXPECT_EQ(vc_decode_at_ip(&ctx), vc_decode_failed);
}

// Instruction bytes placed so that the buffer ends where an inaccessible page
// begins: decoding (the whole instruction, and every truncation of it) must
// give the same answer as from ordinary memory, without a fault.
class PageEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    decoder_tables_init();
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Both pages are mapped together so that the second one belongs to the test and can be made
    // inaccessible. A neighbouring page met by chance might be readable and would hide an overrun.
    void* area = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    area_ = static_cast<uint8_t*>(area);
    ASSERT_EQ(mprotect(area_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override { munmap(area_, 2 * page_); }

  // Decodes `count` bytes that end at the inaccessible page.
  int decode_at_end(const uint8_t* bytes, int count, int mode, decoded_instruction* insn) {
    // The first byte after the copy lies in the inaccessible page, so reading at[count] faults and
    // ends the test program. With count 0, at is the boundary itself and no read at all is
    // possible. count must not exceed one page.
    uint8_t* at = area_ + page_ - count;
    memcpy(at, bytes, count);
    return decode_instruction(insn, at, count, mode);
  }
  size_t page_ = 0;
  uint8_t* area_ = nullptr;
};

TEST_F(PageEnd, EveryCaseAndEveryTruncation) {
  for (const decode_case& c : decode_cases) {
    std::vector<uint8_t> bytes = hex(c.bytes);
    for (size_t count = 0; count <= bytes.size(); count++) {
      decoded_instruction at_end, reference;
      int result = decode_at_end(bytes.data(), static_cast<int>(count), c.mode, &at_end);
      // The reference copy holds just count bytes too, so both runs see the same input. For a
      // truncated count this checks that they agree, not a known answer.
      std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + count);
      int expected = decode_instruction(&reference, copy.data(), static_cast<int>(count), c.mode);
      EXPECT_EQ(result, expected) << c.name << " " << count;
      EXPECT_EQ(at_end.length, reference.length) << c.name << " " << count;
    }
    decoded_instruction whole;
    // The last argument fills `whole` while the arguments are evaluated. `whole` is bound by
    // reference, so check_case sees the finished record whatever the order of evaluation.
    check_case(c, whole, decode_at_end(bytes.data(), static_cast<int>(bytes.size()), c.mode, &whole));
  }
}

// The loops hold no EXPECT: a read past the buffer would fault, and that is the check. Each mode
// decodes 256 one-byte, 65536 two-byte and 8 * 65536 three-byte buffers, 590080 in all.
TEST_F(PageEnd, AllShortSequencesAndLongBuffers) {
  // Every one- and two-byte buffer, and three-byte ones behind the prefix and
  // escape bytes whose next bytes are looked at first.
  uint8_t bytes[15];
  for (int mode : {m32, m64}) {
    for (int a = 0; a < 256; a++) {
      bytes[0] = static_cast<uint8_t>(a);
      decoded_instruction insn;
      decode_at_end(bytes, 1, mode, &insn);
      for (int b = 0; b < 256; b++) {
        bytes[1] = static_cast<uint8_t>(b);
        decode_at_end(bytes, 2, mode, &insn);
      }
    }
    const uint8_t leads[] = {0x0f, 0x62, 0x8f, 0xc4, 0xc5, 0xd5, 0x48, 0x66};
    for (uint8_t lead : leads) {
      for (int b = 0; b < 256; b++) {
        for (int c = 0; c < 256; c++) {
          bytes[0] = lead;
          bytes[1] = static_cast<uint8_t>(b);
          bytes[2] = static_cast<uint8_t>(c);
          decoded_instruction insn;
          decode_at_end(bytes, 3, mode, &insn);
        }
      }
    }
  }
  // A buffer length past the page counts only up to 15 bytes: fifteen 66h
  // end at the page and the decoder stops there.
  memset(bytes, 0x66, sizeof bytes);
  uint8_t* at = area_ + page_ - 15;
  memcpy(at, bytes, 15);
  decoded_instruction insn;
  // A length of 4096 reaches far into the inaccessible page, and the cut to 15 keeps the decoder
  // off it. next_byte at the boundary shows that all fifteen prefixes were consumed.
  EXPECT_EQ(decode_instruction(&insn, at, 4096, m64), no_data);
  EXPECT_EQ(insn.next_byte, area_ + page_);
}

}  // namespace
}  // namespace boot
