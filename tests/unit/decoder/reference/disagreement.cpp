/*
 * Decides whether two decodings of the same 15 bytes, by the boot decoder and by the Zydis-based
 * reference, agree, differ for a known reason or show a mistake. Control enters at
 * comparator::compare, which branches on which side accepted: compare_accepted weighs two sets of
 * parts, reference_rejects looks for the reason of a refusal. Both may decode changed copies of
 * the bytes with the reference to test an explanation. A known difference carries a class name
 * from `classes`; what no rule explains becomes a failure or a question for objdump. The tally
 * adds up the verdicts.
 */
#include "reference/disagreement.h"

#include <string.h>

#include "instruction_attributes.h"

namespace decoder_test {
namespace {

// The names are keys: the rules below return them as literals and the tally counts under them. A
// rename therefore has to be made in both places, and a new rule needs an entry here to carry its
// reason.
const std::vector<disagreement_class> classes = {
    // Structure: the decoder follows its own rules on purpose.
    {"rex-then-prefix",
     "A REX prefix ends the prefix bytes: the decoder takes the byte after it as the opcode even "
     "when that byte is another prefix. The reference ignores such a REX and goes on."},
    {"fifth-distinct-prefix",
     "Four distinct legacy prefixes are recorded; a fifth distinct one is decoded as the opcode. "
     "The reference accepts any number up to the length limit."},
    {"mov-cr-dr-memory-form",
     "MOV to/from control, debug and (i486) test registers (0F 20-24, 26) always names registers and "
     "the processor ignores ModRM.mod; the decoder reads SIB and displacement as for any ModRM with "
     "mod != 3."},
    {"emulation-prefix",
     "UD2 followed by 'xen' or 'kvm' is a 5-byte emulation prefix in front of the instruction; the "
     "reference decodes the UD2 alone."},
    {"mandatory-prefix-order",
     "The last legacy prefix selects the 66/F3/F2 variant tables; the reference lets F3/F2 win over "
     "66 and skips segment or LOCK prefixes that follow them."},
    {"knights-corner",
     "The reference decodes Knights Corner (Xeon Phi coprocessor) VEX encodings, which are not in "
     "the Intel SDM / AMD APM maps; the decoder rejects them."},
    // Operand size: the decoder records what the prefixes select.
    {"66h-without-operand-size-effect",
     "Every 66h counts as operand-size override (operand_bytes 2); the reference knows where 66h "
     "selects the instruction (mandatory prefix) or is ignored."},
    {"default-64-unmarked",
     "PUSH Iz (68) and ENTER (C8) carry no force_64bit in the primary table (fixed rows), so their "
     "operand size stays 4 in 64-bit code; the reference reports 8."},
    {"66h-near-branch",
     "With 66h, near branches and RET in 64-bit code get 16-bit operands as on AMD64; the reference "
     "applies that only to the branches with 16/32-bit displacements and reports 8 for the others."},
    {"rex-w-on-port-io",
     "IN/OUT/INS/OUTS have no 64-bit form: with REX.W they make 32-bit accesses. The decoder reports "
     "the prefix-selected 8, which the #VC handler reads as a 32-bit access."},
    {"rex-w-without-operand-size-effect",
     "REX.W (or VEX/EVEX.W) counts as 64-bit operand size; the reference knows instructions whose "
     "size W does not change."},
    // The reference rejects; the decoder is no validator.
    {"invalid-in-64-bit",
     "Opcodes that do not exist in 64-bit code decode as a one-byte opcode whose attribute is only "
     "invalid_in_64bit, so that the caller can recognise them."},
    {"rex-before-vex",
     "REX before C4/C5/62/8F: the processor raises #UD; the decoder stops prefix decoding at the REX "
     "and decodes the next byte as an ordinary opcode."},
    {"legacy-prefix-before-vex",
     "66/F2/F3/F0 (or REX) before a VEX/EVEX prefix raise #UD; the decoder does not check prefix "
     "combinations (checked: the length is that of the instruction without the legacy prefixes)."},
    {"lock-not-allowed",
     "LOCK on an instruction that cannot be locked raises #UD; the decoder does not check it "
     "(checked: the length is that of the instruction without LOCK)."},
    {"register-operand-refused",
     "The reference refuses register operands the instruction cannot take (MOV to CS, CR1, gathers "
     "without SIB, mask k0, equal AMX tiles); the decoder does not look at register numbers "
     "(checked against the same instruction with mask k1 where that applies)."},
    {"evex-reserved-bits",
     "EVEX payload bits with fixed values (from prefix bytes followed by the sweep's filler); the "
     "decoder does not check them."},
    {"vector-form-not-defined",
     "VEX/EVEX/XOP with a W or vector length the opcode does not allow, or EVEX on a VEX-only "
     "opcode: the attribute word has no such constraint (checked: the parts equal those of the "
     "allowed form the reference decodes)."},
    {"form-not-defined",
     "A ModRM form or prefix of an opcode that both references know only in other forms "
     "(register-only, memory-only, undefined group members): the attribute word describes the "
     "opcode, not its forms."},
    {"undefined-legacy-opcode",
     "A legacy opcode no reference defines: the decoder rejects no legacy opcode (an opcode "
     "without attributes is valid), so it reports the structure the maps give."},
    {"apx-rex2",
     "REX2 (D5h in 64-bit code, Intel APX) is newer than both references; the decoder follows the "
     "APX specification."},
    {"listed-unknown-slot",
     "Vector opcode slots that neither reference decodes in any form, listed in the sweep test "
     "with the reason of each group: encodings newer than both references (APX EVEX map 4 and "
     "promotions, USER_MSR/MSR_IMM, SHA512, SM3, SM4, AVX-VNNI-INT16, AMX-COMPLEX, AMX-FP16), "
     "forms the attribute word cannot exclude (EVEX of VEX-only opcodes, VEX of opcodes with only "
     "legacy and EVEX forms, group opcodes under any pp), 64-bit-only instructions in 32-bit code."},
};

// Maps those refusals of the reference that explain themselves to a class. Null means that the
// status alone proves nothing and the caller has to look further.
const char* status_class(ZyanStatus status) {
  switch (status) {
    case ZYDIS_STATUS_ILLEGAL_REX: return "rex-before-vex";
    case ZYDIS_STATUS_ILLEGAL_LEGACY_PFX: return "legacy-prefix-before-vex";
    case ZYDIS_STATUS_ILLEGAL_LOCK: return "lock-not-allowed";
    case ZYDIS_STATUS_BAD_REGISTER: return "register-operand-refused";
    case ZYDIS_STATUS_MALFORMED_EVEX: return "evex-reserved-bits";
    default: return nullptr;
  }
}

unsigned prefix_id(uint8_t byte) { return boot::prefix_id_of(boot::opcode_attribute(byte)); }

bool is_legacy_prefix(uint8_t byte) {
  // Relies on the ids of the legacy prefixes forming one unbroken range. REX and REX2 have ids of
  // their own, which structural_rule compares separately.
  unsigned id = prefix_id(byte);
  return id >= boot::prefix_operand_size && id <= boot::last_legacy_prefix_id;
}

// Offsets into the buffer of the decoder's record.
int prefix_start(const boot::decoded_instruction& insn) { return insn.emulation_prefix_length; }
int rex_start(const boot::decoded_instruction& insn) {
  return prefix_start(insn) + insn.prefixes.byte_count;
}
int vex_start(const boot::decoded_instruction& insn) {
  return rex_start(insn) + insn.rex_prefix.byte_count;
}

// A copy of the buffer with `count` bytes removed at `at` or one byte inserted.
void remove_bytes(const uint8_t* in, int at, int count, uint8_t* out) {
  // The result keeps 15 bytes: the tail moves down and 90h fills the end. With at 2 and count 1,
  // bytes 3 to 14 move to 2 to 13 and byte 14 becomes 90h. Because of memcpy, in and out must not
  // overlap.
  memcpy(out, in, at);
  memcpy(out + at, in + at + count, 15 - at - count);
  memset(out + 15 - count, 0x90, count);
}
void insert_byte(const uint8_t* in, int at, uint8_t byte, uint8_t* out) {
  memcpy(out, in, at);
  out[at] = byte;
  // Moving 14 - at bytes keeps the result at 15, so the last byte of the input drops out.
  memcpy(out + at + 1, in + at, 14 - at);
}

// The buffer with every `prefix` byte among the legacy prefixes removed, or
// with one inserted when there is none.
void toggle_prefix(const uint8_t* bytes, const boot::decoded_instruction& insn, uint8_t prefix,
                   uint8_t* out) {
  uint8_t work[15];
  memcpy(work, bytes, 15);
  int start = prefix_start(insn), end = rex_start(insn);
  bool found = false;
  // Going from the back, a removal shifts only bytes already looked at, so i stays valid. Going
  // forward, the second of two adjacent equal prefixes would slide into the place just passed and
  // be missed.
  for (int i = end - 1; i >= start; i--) {
    if (work[i] != prefix) continue;
    uint8_t shorter[15];
    remove_bytes(work, i, 1, shorter);
    memcpy(work, shorter, 15);
    found = true;
  }
  if (found) {
    memcpy(out, work, 15);
  } else {
    // The new prefix goes in front of the others, so that the one which was last stays last and
    // still selects the 66/F3/F2 variant.
    insert_byte(bytes, start, prefix, out);
  }
}

// The numbers follow last_prefix_id, 1 for 66 and 2 for f3, so that intended_acceptance can
// compare the two directly. 0 means that the reference lists none of the three as mandatory.
int mandatory_prefix_kind(const reference_result& ref) {
  for (int i = 0; i < ref.insn.raw.prefix_count; i++) {
    if (ref.insn.raw.prefixes[i].type != ZYDIS_PREFIX_TYPE_MANDATORY) continue;
    switch (ref.insn.raw.prefixes[i].value) {
      case 0x66: return 1;
      case 0xf3: return 2;
      case 0xf2: return 3;
    }
  }
  return 0;
}

bool has_prefix_of_type(const reference_result& ref, uint8_t value, ZydisPrefixType type) {
  for (int i = 0; i < ref.insn.raw.prefix_count; i++) {
    if (ref.insn.raw.prefixes[i].value == value && ref.insn.raw.prefixes[i].type == type) return true;
  }
  return false;
}

// F2/F3/66 not last, or more than one of them: the two sides pick the
// variant by different rules.
bool mandatory_prefix_order_matters(const boot::decoded_instruction& insn) {
  int size_prefixes = 0;
  for (int i = prefix_start(insn); i < rex_start(insn); i++) {
    uint8_t byte = insn.start[i];
    if (byte == 0x66 || byte == 0xf2 || byte == 0xf3) size_prefixes++;
  }
  uint8_t last = insn.prefixes.bytes[3];
  bool last_is_size_prefix = last == 0x66 || last == 0xf2 || last == 0xf3;
  // 66 f3 counts 2, and 66 2e counts 1 but ends in 2e, so both matter; a lone 66 or 2e 66 does
  // not. Repeats count too, so 66 66 is reported, and the caller then compares which variant each
  // side chose.
  return size_prefixes > 1 || (size_prefixes == 1 && !last_is_size_prefix);
}

bool is_knights_corner(const reference_result& ref) {
  switch (ref.insn.meta.isa_set) {
    case ZYDIS_ISA_SET_KNCE: case ZYDIS_ISA_SET_KNCJKBR: case ZYDIS_ISA_SET_KNCSTREAM:
    case ZYDIS_ISA_SET_KNCV: case ZYDIS_ISA_SET_KNC_MISC: case ZYDIS_ISA_SET_KNC_PF_HINT:
      return true;
    default:
      break;
  }
  return ref.insn.meta.isa_ext == ZYDIS_ISA_EXT_KNC || ref.insn.meta.isa_ext == ZYDIS_ISA_EXT_KNCE ||
         ref.insn.meta.isa_ext == ZYDIS_ISA_EXT_KNCV;
}

comparison intended(const char* name) {
  comparison c;
  c.result = verdict::intended;
  c.class_name = name;
  return c;
}

comparison failure(std::string detail) {
  comparison c;
  c.result = verdict::failure;
  c.detail = std::move(detail);
  return c;
}

// Structure only: sizes and the vector prefix's own length left out.
bool same_structure(instruction_parts a, instruction_parts b) {
  // a and b are copies, so clearing the size does not touch the caller's records. It is left out
  // because a sibling form with another W may rightly have another operand size.
  a.operand_bytes = b.operand_bytes = 0;
  return a == b;
}

}  // namespace

const std::vector<disagreement_class>& disagreement_classes() { return classes; }

comparator::comparator(bool is_64bit) : is_64bit_(is_64bit), reference_(is_64bit) {}

// Whether the reference's operand size (or address size) answers a prefix:
// the same instruction with the prefix toggled has another size. A toggle that
// makes another instruction of it (66 0F 01 CF is SEAMCALL, not ENCLS) proves
// nothing and is left out.
bool comparator::answers(const uint8_t* bytes, const boot::decoded_instruction& insn,
                         const reference_result& ref, size_prefix which) const {
  uint8_t variant[15];
  switch (which) {
    case size_prefix::operand_66:
      if (insn.vex_prefix.value != 0) return false;
      toggle_prefix(bytes, insn, 0x66, variant);
      break;
    case size_prefix::address_67:
      if (insn.vex_prefix.value != 0) return false;
      toggle_prefix(bytes, insn, 0x67, variant);
      break;
    case size_prefix::operand_w:
      if (insn.vex_prefix.value != 0) {
        if (insn.vex_prefix.byte_count < 3) return false;
        memcpy(variant, bytes, 15);
        // Byte 2 of the prefix holds W in bit 7 for three-byte VEX, XOP and EVEX alike: c4 e2 78
        // becomes c4 e2 f8.
        variant[vex_start(insn) + 2] ^= 0x80;
      } else if (!is_64bit_) {
        return false;
      } else if (insn.rex_prefix.byte_count != 0) {
        memcpy(variant, bytes, 15);
        // The last prefix byte is the REX byte itself or the payload of REX2, and W is bit 3 in
        // both: 48 becomes 40, and d5 08 becomes d5 00.
        variant[rex_start(insn) + insn.rex_prefix.byte_count - 1] ^= 0x08;
      } else {
        insert_byte(bytes, rex_start(insn), 0x48, variant);
      }
      break;
  }
  reference_result other = reference_.decode(variant, 15);
  if (!other.ok || other.insn.mnemonic != ref.insn.mnemonic) return false;
  if (which == size_prefix::address_67) return other.context.easz_index != ref.context.easz_index;
  return other.context.eosz_index != ref.context.eosz_index;
}

// Finds the cases where the decoder's own rules make it cut the bytes differently from the
// reference, so that comparing the parts would say nothing. It is asked both when the reference
// accepts and when it rejects.
const char* comparator::structural_rule(const boot::decoded_instruction& insn) const {
  const uint8_t* opcode = insn.opcode.bytes;
  if (insn.emulation_prefix_length == 5) return "emulation-prefix";
  // A count of 1 leaves REX2 out. In 48 66 90 the opcode is 66, itself a prefix byte, which is the
  // sign that the REX ended the prefixes early.
  if (is_64bit_ && insn.rex_prefix.byte_count == 1 &&
      (is_legacy_prefix(opcode[0]) || prefix_id(opcode[0]) == boot::prefix_rex ||
       prefix_id(opcode[0]) == boot::prefix_rex2))
    return "rex-then-prefix";
  // Without REX, a legacy prefix becomes the opcode when four distinct ones are already recorded:
  // in 66 67 2e 3e 26 90 the 26 is the fifth.
  if (insn.rex_prefix.byte_count == 0 && insn.vex_prefix.value == 0 && is_legacy_prefix(opcode[0]))
    return "fifth-distinct-prefix";
  // A ModRM byte such as 05 has mod 0, so the decoder reads a displacement after it, while the
  // processor takes the byte as naming registers. With mod 3 neither reads on, and there is
  // nothing to excuse.
  if (insn.vex_prefix.value == 0 && insn.opcode.byte_count == 2 && opcode[0] == 0x0f &&
      opcode[1] >= 0x20 && opcode[1] <= 0x26 && opcode[1] != 0x25 && (insn.modrm.bytes[0] >> 6) != 3)
    return "mov-cr-dr-memory-form";
  return nullptr;
}

const char* comparator::intended_acceptance(const uint8_t* bytes, const boot::decoded_instruction& insn,
                                            const reference_result& ref,
                                            const std::string& fields) const {
  (void)bytes;
  const uint8_t* opcode = insn.opcode.bytes;
  if (const char* name = structural_rule(insn)) return name;
  // Applies when the opcode comes from an escape map and the two sides did choose differently. 66
  // f3 2e 0f 10 gives id 0 in the decoder, since 2e is last, but kind 2 in the reference, which
  // skips the 2e.
  if (insn.vex_prefix.value == 0 && insn.opcode.byte_count >= 2 &&
      mandatory_prefix_order_matters(insn) &&
      boot::last_prefix_id(&insn) != mandatory_prefix_kind(ref))
    return "mandatory-prefix-order";
  // The rules below excuse a different operand size and nothing else. With a second differing
  // field the string is no longer this one name, and the difference stays a failure.
  if (fields != "operand_bytes") return nullptr;

  bool legacy_one_byte = insn.vex_prefix.value == 0 && insn.opcode.byte_count == 1;
  if (insn.operand_bytes == 2 &&
      (has_prefix_of_type(ref, 0x66, ZYDIS_PREFIX_TYPE_MANDATORY) ||
       has_prefix_of_type(ref, 0x66, ZYDIS_PREFIX_TYPE_IGNORED) ||
       !answers(bytes, insn, ref, size_prefix::operand_66)))
    return "66h-without-operand-size-effect";
  if (is_64bit_ && legacy_one_byte && (opcode[0] == 0x68 || opcode[0] == 0xc8) &&
      ref.parts.operand_bytes == 8)
    return "default-64-unmarked";
  if (is_64bit_ && legacy_one_byte && insn.operand_bytes == 2 && ref.parts.operand_bytes == 8) {
    uint8_t op = opcode[0];
    // In ff d0 the ModRM byte is 11 010 000, so reg is 2, the indirect near call; 4 is the
    // indirect near jump. The byte count is tested as well, because reg means nothing for an
    // opcode without ModRM.
    unsigned reg = (insn.modrm.bytes[0] >> 3) & 7;
    if (op == 0xc2 || op == 0xc3 || (op >= 0xe0 && op <= 0xe3) || op == 0xeb ||
        (op >= 0x70 && op <= 0x7f) || (op == 0xff && insn.modrm.byte_count && (reg == 2 || reg == 4)))
      return "66h-near-branch";
  }
  if (legacy_one_byte && insn.operand_bytes == 8 && ref.parts.operand_bytes == 4) {
    uint8_t op = opcode[0];
    // These opcodes move data of the operand size; their even neighbours, such as e4 and ec, move
    // one byte.
    if (op == 0xe5 || op == 0xe7 || op == 0xed || op == 0xef || op == 0x6d || op == 0x6f)
      return "rex-w-on-port-io";
  }
  if (insn.operand_bytes == 8 && ref.parts.operand_bytes != 8 &&
      !answers(bytes, insn, ref, size_prefix::operand_w))
    return "rex-w-without-operand-size-effect";
  return nullptr;
}

// Reached when the decoder accepted and the reference did not. Reasons visible in the record come
// first, then refusals that can be tested on a repaired copy, then a search among allowed vector
// forms. A repaired copy that the reference accepts has to match, otherwise the excuse gives way
// to a failure. spec and sweep may be null, which skips the search.
comparison comparator::reference_rejects(const uint8_t* bytes, const boot::decoded_instruction& insn,
                                         const reference_result& ref, const sweep_spec* spec,
                                         const sweep_case* sweep) const {
  instruction_parts mine = decoder_parts(insn);
  if (is_64bit_ && insn.attribute == boot::attribute_invalid_in_64bit && insn.opcode.byte_count == 1)
    return intended("invalid-in-64-bit");
  // The decoder's own prefix rules make it read other bytes than the processor.
  if (const char* name = structural_rule(insn)) return intended(name);
  if (insn.rex_prefix.byte_count == 2) return intended("apx-rex2");

  uint8_t variant[15];
  if (ref.status == ZYDIS_STATUS_ILLEGAL_LOCK || ref.status == ZYDIS_STATUS_ILLEGAL_LEGACY_PFX) {
    // The same instruction without the refused prefixes must have the same rest.
    int start = prefix_start(insn), count = insn.prefixes.byte_count;
    // For LOCK the f0 bytes alone are removed, because a 66h beside them can change the immediate
    // size and with it the length. Before a vector prefix all legacy prefixes go.
    if (ref.status == ZYDIS_STATUS_ILLEGAL_LOCK) {
      uint8_t work[15];
      memcpy(work, bytes, 15);
      int removed = 0;
      for (int i = rex_start(insn) - 1; i >= start; i--) {
        if (work[i] != 0xf0) continue;
        remove_bytes(work, i, 1, variant);
        memcpy(work, variant, 15);
        removed++;
      }
      count = removed;
    } else {
      remove_bytes(bytes, start, count, variant);
    }
    reference_result stripped = reference_.decode(variant, 15);
    if (stripped.ok) {
      // The removed bytes are added back: f0 before a three-byte instruction gives 3 + 1, which
      // must equal the decoder's 4.
      if (stripped.parts.length + count != mine.length)
        return failure("length differs from the instruction without the refused prefixes: " +
                       describe(stripped.parts));
      comparison c = intended(status_class(ref.status));
      c.reference_accepted = true;
      return c;
    }
  }
  // Four prefix bytes mean EVEX, whose last byte holds the mask register in its low three bits.
  // Setting bit 0 turns k0 into k1 and leaves the layout of the instruction as it was.
  if (ref.status == ZYDIS_STATUS_INVALID_MASK && insn.vex_prefix.byte_count == 4) {
    memcpy(variant, bytes, 15);
    variant[vex_start(insn) + 3] |= 1;  // mask k1
    reference_result masked = reference_.decode(variant, 15);
    if (masked.ok) {
      if (!same_structure(mine, masked.parts))
        return failure("parts differ from the form with mask k1: " + describe(masked.parts));
      comparison c = intended("register-operand-refused");
      c.reference_accepted = true;
      return c;
    }
  }
  if (const char* name = status_class(ref.status)) return intended(name);

  // A vector opcode in a form it does not allow: its allowed siblings must
  // have the same parts.
  if (spec && sweep && spec->encoding != sweep_encoding::legacy) {
    // The first form the reference accepts settles the case, and a mismatch is returned as a
    // failure at once. Forms that cannot be built or that the reference refuses are passed over.
    for (int w = 0; w < 2; w++) {
      for (int l = 0; l < 3; l++) {
        sweep_case other;
        if (!with_vector_form(*spec, *sweep, w, l, &other)) continue;
        reference_result sibling = reference_.decode(other.bytes, 15);
        if (!sibling.ok) continue;
        if (!same_structure(mine, sibling.parts))
          return failure("parts differ from the form with W" + std::to_string(w) + " L" +
                         std::to_string(l) + ": " + describe(sibling.parts));
        comparison c = intended("vector-form-not-defined");
        c.reference_accepted = true;
        return c;
      }
    }
    // Second try, against the VEX form of the same opcode. VEX has a single length bit, so l stops
    // at 1.
    for (int w = 0; w < 2; w++) {
      for (int l = 0; l < 2; l++) {
        sweep_case as_evex = *sweep, other;
        as_evex.w = w;
        as_evex.l = l;
        if (!with_vector_form(*spec, *sweep, w, l, &as_evex) || !as_vex3(*spec, as_evex, &other)) continue;
        reference_result vex = reference_.decode(other.bytes, 15);
        if (!vex.ok) continue;
        instruction_parts expected = vex.parts;
        // The four-byte EVEX prefix replaces a three-byte VEX one, so the instruction is one byte
        // longer: c4 e2 79 18 c1 has 5 bytes, its EVEX counterpart 6.
        expected.vex = 4;
        expected.length += 1;
        if (!same_structure(mine, expected))
          return failure("parts differ from the VEX form: " + describe(vex.parts));
        comparison c = intended("vector-form-not-defined");
        c.reference_accepted = true;
        return c;
      }
    }
  }
  // No rule explains the refusal, so it is neither excused nor failed here. The decoder's length
  // goes along so that it can be held against the answer of objdump.
  comparison ask;
  ask.result = verdict::ask_objdump;
  ask.decoder_length = mine.length;
  return ask;
}

comparison comparator::compare(const uint8_t* bytes, const sweep_spec* spec,
                               const sweep_case* sweep) const {
  boot::decoded_instruction insn;
  // Both sides get 15 bytes whatever the instruction needs, so bytes must point to at least 15
  // readable ones; the variants are copied from the same 15.
  int result = boot::decode_instruction(&insn, bytes, 15, is_64bit_ ? boot::decode_mode_64bit
                                                                     : boot::decode_mode_32bit);
  reference_result ref = reference_.decode(bytes, 15);
  if (!ref.ok) {
    if (result != 0) {
      comparison c;
      c.result = verdict::both_reject;
      return c;
    }
    return reference_rejects(bytes, insn, ref, spec, sweep);
  }
  if (result != 0) {
    if (is_knights_corner(ref)) {
      comparison c = intended("knights-corner");
      c.reference_accepted = true;
      return c;
    }
    return failure("decoder result " + std::to_string(result) + ", reference " +
                   ZydisMnemonicGetString(ref.insn.mnemonic) + " " + describe(ref.parts));
  }
  comparison accepted = compare_accepted(bytes, insn, ref);
  accepted.reference_accepted = true;
  return accepted;
}

comparison comparator::compare_accepted(const uint8_t* bytes, const boot::decoded_instruction& insn,
                                        const reference_result& ref) const {
  instruction_parts mine = decoder_parts(insn), theirs = ref.parts;
  // A size that answers no prefix is the instruction's own: nothing
  // prefix-selected to compare.
  if (mine.operand_bytes != theirs.operand_bytes && !answers(bytes, insn, ref, size_prefix::operand_66) &&
      !answers(bytes, insn, ref, size_prefix::operand_w))
    theirs.operand_bytes = mine.operand_bytes;
  // If toggling 67h does not change the reference's address size, the difference proves nothing
  // against the decoder. Making both values equal takes the field out of the comparison.
  if (mine.address_bytes != theirs.address_bytes && !answers(bytes, insn, ref, size_prefix::address_67))
    theirs.address_bytes = mine.address_bytes;
  if (mine == theirs) return comparison{};
  std::string fields = differing_fields(mine, theirs);
  if (const char* name = intended_acceptance(bytes, insn, ref, fields)) return intended(name);
  return failure(fields + " differ: decoder " + describe(mine) + "; reference " +
                 ZydisMnemonicGetString(ref.insn.mnemonic) + " " + describe(theirs));
}

void tally::add(const comparison& c, const uint8_t* bytes) {
  switch (c.result) {
    case verdict::agree: agree++; break;
    case verdict::both_reject: both_reject++; break;
    case verdict::intended: intended[c.class_name]++; break;
    case verdict::ask_objdump: break;
    case verdict::failure:
      // The first 20 failures are kept as text, which bounds the output of a long sweep, while
      // failure_count goes on counting all of them.
      if (failures.size() < 20) failures.push_back(hex_bytes(bytes, 15) + ": " + c.detail);
      failure_count++;
      break;
  }
}

std::string tally::summary() const {
  std::string out = "agree " + std::to_string(agree) + ", both reject " + std::to_string(both_reject);
  if (objdump_agree) out += ", agree with objdump " + std::to_string(objdump_agree);
  for (const auto& [name, count] : intended) out += ", " + name + " " + std::to_string(count);
  if (failure_count) out += ", FAILURES " + std::to_string(failure_count);
  return out;
}

}  // namespace decoder_test
