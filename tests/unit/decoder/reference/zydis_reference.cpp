/*
 * Runs Zydis in a fixed machine mode and translates its result into the common instruction parts.
 * The byte counts come from the decoded instruction, while the operand and address sizes come from
 * the decoder context that the same call fills in. When decoding fails, decode returns early with
 * the status set and the parts not filled in.
 */
#include "reference/zydis_reference.h"

namespace decoder_test {

zydis_reference::zydis_reference(bool is_64bit) {
  ZydisDecoderInit(&decoder_, is_64bit ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LONG_COMPAT_32,
                   is_64bit ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
  // In this mode Zydis honours a 66 prefix on near branches in 64-bit code, as AMD processors do,
  // instead of ignoring it; this changes the instruction's length.
  ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_AMD_BRANCHES, ZYAN_TRUE);
}

reference_result zydis_reference::decode(const uint8_t* bytes, int count) const {
  reference_result result;
  result.status = ZydisDecoderDecodeInstruction(&decoder_, &result.context, bytes, count, &result.insn);
  result.ok = ZYAN_SUCCESS(result.status);
  if (!result.ok) return result;
  const ZydisDecodedInstruction& insn = result.insn;
  instruction_parts& parts = result.parts;
  parts.length = insn.length;
  parts.rex = (insn.attributes & ZYDIS_ATTRIB_HAS_REX) ? 1 : 0;
  // The raw count includes REX, so 66 48 gives 2 - 1 = 1 legacy prefix.
  parts.legacy_prefixes = insn.raw.prefix_count - parts.rex;
  switch (insn.encoding) {
    case ZYDIS_INSTRUCTION_ENCODING_VEX: parts.vex = insn.raw.vex.size; break;
    case ZYDIS_INSTRUCTION_ENCODING_EVEX: parts.vex = 4; break;
    case ZYDIS_INSTRUCTION_ENCODING_XOP: parts.vex = 3; break;
    default: parts.vex = 0; break;
  }
  // Vector prefixes carry the map in a field, so no escape bytes precede the opcode.
  if (parts.vex != 0) {
    parts.opcode = 1;
  } else {
    switch (insn.opcode_map) {
      case ZYDIS_OPCODE_MAP_DEFAULT: parts.opcode = 1; break;
      case ZYDIS_OPCODE_MAP_0F: parts.opcode = 2; break;
      case ZYDIS_OPCODE_MAP_0F0F: parts.opcode = 2; break;  // the suffix is counted below
      // The remaining legacy maps, 0F 38 and 0F 3A, have two escape bytes before the opcode.
      default: parts.opcode = 3; break;
    }
  }
  parts.modrm = (insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) ? 1 : 0;
  parts.sib = (insn.attributes & ZYDIS_ATTRIB_HAS_SIB) ? 1 : 0;
  // Zydis gives these sizes in bits: 32 becomes 4 bytes.
  parts.displacement = insn.raw.disp.size / 8;
  parts.immediate = insn.raw.imm[0].size / 8;
  parts.immediate2 = insn.raw.imm[1].size / 8;
  // Must follow the copy from imm[0], which would otherwise overwrite it.
  if (insn.opcode_map == ZYDIS_OPCODE_MAP_0F0F) parts.immediate = 1;  // 3DNow! suffix byte
  // The indices 0, 1 and 2 stand for 16, 32 and 64 bits, so the shift yields 2, 4 or 8 bytes.
  parts.operand_bytes = 2 << result.context.eosz_index;
  parts.address_bytes = 2 << result.context.easz_index;
  return result;
}

const char* reference_status_name(ZyanStatus status) {
  switch (status) {
    case ZYDIS_STATUS_NO_MORE_DATA: return "no-more-data";
    case ZYDIS_STATUS_DECODING_ERROR: return "undefined";
    case ZYDIS_STATUS_INSTRUCTION_TOO_LONG: return "too-long";
    case ZYDIS_STATUS_BAD_REGISTER: return "bad-register";
    case ZYDIS_STATUS_ILLEGAL_LOCK: return "illegal-lock";
    case ZYDIS_STATUS_ILLEGAL_LEGACY_PFX: return "legacy-prefix-before-vex";
    case ZYDIS_STATUS_ILLEGAL_REX: return "rex-before-vex";
    case ZYDIS_STATUS_INVALID_MAP: return "invalid-map";
    case ZYDIS_STATUS_MALFORMED_EVEX: return "malformed-evex";
    case ZYDIS_STATUS_MALFORMED_MVEX: return "malformed-mvex";
    case ZYDIS_STATUS_INVALID_MASK: return "invalid-mask";
    default: return "other";
  }
}

}  // namespace decoder_test
