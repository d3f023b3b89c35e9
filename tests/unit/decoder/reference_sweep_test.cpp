// Differential test against an independent disassembler: every opcode of the
// one-byte, 0F, 0F 38 and 0F 3A maps (no prefix, 66, F3, F2, 67, REX.W) and of
// the VEX, EVEX and XOP maps, with every ModRM form, in 32-bit and 64-bit code.
// Compared with Zydis: length, the size of every part, operand and address
// size (where Zydis's size answers the prefixes at all). Encodings Zydis does
// not know are given to objdump, which exposes only the length.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>

#include "instruction_attributes.h"
#include "reference/disagreement.h"
#include "reference/objdump_reference.h"
#include "reference/sweep.h"

namespace decoder_test {
namespace {

// Vector opcode slots the decoder accepts although neither reference (Zydis
// 4.0, binutils 2.40) decodes any form of them, each group with its reason.
// A slot is "family map pp opcode"; family vex (two- and three-byte VEX),
// evex or xop.
struct unknown_slots {
  const char* why;
  bool only_32bit;      // the slot is known in 64-bit code
  // Joined with a space and one opcode, this must spell exactly what slot_name prints, for example
  // "vex map2 pp1 6c"; the lookup is a plain string match, so hex digits stay lower case.
  const char* where;    // "family mapN ppN"
  const char* opcodes;
};
// The sweep checks this table in both directions. An accepted vector slot that neither reference
// knows fails when it is absent here, and an entry fails when the sweep of its map does not find
// it unknown. A newer reference that learns an opcode therefore forces its entry out.
const unknown_slots slots_unknown_to_references[] = {
    {"APX (Intel APX specification): promoted legacy instructions", false, "evex map4 pp0",
     "00 01 02 03 08 09 0a 0b 10 11 12 13 18 19 1a 1b 20 21 22 23 24 28 29 2a 2b 2c 30 31 32 33 "
     "38 39 3a 3b 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 60 61 66 69 6b 80 81 83 84 85 88 "
     "8f a5 ad af c0 c1 d0 d1 d2 d3 f0 f1 f4 f5 f6 f7 f9 fe ff"},
    {"APX: promoted legacy instructions, 66h forms (groups take no pp table)", false, "evex map4 pp1",
     "01 03 09 0b 11 13 19 1b 21 23 24 29 2b 2c 31 33 39 3b 40 41 42 43 44 45 46 47 48 49 4a 4b 4c "
     "4d 4e 4f 60 61 65 66 69 6b 80 81 83 85 88 a5 ad af c0 c1 d0 d1 d2 d3 f1 f4 f5 f6 f7 f8 fe ff"},
    {"APX: ADOX, INVEPT, INVVPID, INVPCID, ENQCMDS (groups take no pp table)", false, "evex map4 pp2",
     "66 80 81 83 c0 c1 d0 d1 d2 d3 f0 f1 f2 f6 f7 f8 fe ff"},
    {"APX: SETZUcc, ENQCMD (groups take no pp table)", false, "evex map4 pp3",
     "40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 80 81 83 c0 c1 d0 d1 d2 d3 f6 f7 f8 fe ff"},
    {"APX: CMPccXADD under EVEX", false, "evex map2 pp1", "e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 ea eb ec ed ee ef"},
    {"USER_MSR / MSR_IMM: URDMSR, UWRMSR, RDMSR, WRMSRNS with an immediate (VEX and APX EVEX)", false,
     "vex map7 pp2", "f6 f8"},
    {"USER_MSR / MSR_IMM", false, "vex map7 pp3", "f6 f8"},
    {"USER_MSR / MSR_IMM", false, "evex map7 pp2", "f6 f8"},
    {"USER_MSR / MSR_IMM", false, "evex map7 pp3", "f6 f8"},
    {"AMX-COMPLEX TCMMRLFP16PS, AVX-VNNI-INT16 VPDPWUUD(S), SM3 VSM3MSG1", false, "vex map2 pp0",
     "6c d2 d3 da"},
    {"AMX-COMPLEX TCMMIMFP16PS, AVX-VNNI-INT16 VPDPWUSD(S), SM3 VSM3MSG2", false, "vex map2 pp1",
     "6c d2 d3 da"},
    {"AVX-VNNI-INT16 VPDPWSUD(S), SM4 VSM4KEY4", false, "vex map2 pp2", "d2 d3 da"},
    {"AMX-FP16 TDPFP16PS, SHA512, SM4 VSM4RNDS4", false, "vex map2 pp3", "5c cb cc cd da"},
    {"SM3 VSM3RNDS2", false, "vex map3 pp1", "de"},
    {"EVEX form of the VEX-only opcodes above, and of AVX-NE-CONVERT (the attribute word has no "
     "'not with EVEX')", false, "evex map2 pp0", "6c b0 d2 d3 da"},
    {"EVEX form of VEX-only opcodes", false, "evex map2 pp1", "6c b0 b1 d2 d3 da"},
    {"EVEX form of VEX-only opcodes", false, "evex map2 pp2", "b0 b1 d2 d3 da"},
    {"EVEX form of VEX-only opcodes", false, "evex map2 pp3", "5c b0 cb cc cd da"},
    {"EVEX form of VEX-only opcodes", false, "evex map3 pp1", "de"},
    {"VEX form of opcodes with only legacy and EVEX forms: VMREAD/VMWRITE, EXTRQ/INSERTQ and the "
     "AVX-512 conversions share 0F 78/79, PBLENDVB/BLENDVPS/BLENDVPD and VPSRLVW/VPRORV/VPROLV "
     "share 66 0F 38 10/14/15 (vex_allowed covers VEX and EVEX)", false, "vex map1 pp0", "78 79"},
    {"VEX form of legacy+EVEX opcodes", false, "vex map1 pp1", "78 79"},
    {"VEX form of legacy+EVEX opcodes", false, "vex map1 pp3", "78 79"},
    {"VEX form of legacy+EVEX opcodes; VEX form of the AVX512PF group members (a member's "
     "evex_only is not checked, only its vex_allowed)", false, "vex map2 pp1", "10 14 15 c6 c7"},
    {"BLSR/BLSMSK/BLSI (group 27) under pp != 0: a group opcode takes the group's tables whatever "
     "pp says, and group 27 has none by pp", false, "vex map2 pp1", "f3"},
    {"group 27 under pp != 0", false, "vex map2 pp2", "f3"},
    {"group 27 under pp != 0", false, "vex map2 pp3", "f3"},
    {"group 27 under pp != 0", false, "evex map2 pp1", "f3"},
    {"group 27 under pp != 0", false, "evex map2 pp2", "f3"},
    {"group 27 under pp != 0", false, "evex map2 pp3", "f3"},
    {"64-bit-only instructions in 32-bit code (AMX, CMPccXADD): the maps are the same in both "
     "modes", true, "vex map2 pp0", "49 5e"},
    {"64-bit-only instructions in 32-bit code", true, "vex map2 pp1",
     "49 4b 5e e0 e1 e2 e3 e4 e5 e6 e7 e8 e9 ea eb ec ed ee ef"},
    {"64-bit-only instructions in 32-bit code", true, "vex map2 pp2", "4b 5c 5e"},
    {"64-bit-only instructions in 32-bit code", true, "vex map2 pp3", "49 4b 5e"},
    {"64-bit-only instructions in 32-bit code, EVEX form", true, "evex map2 pp0", "49 5e"},
    {"64-bit-only instructions in 32-bit code, EVEX form", true, "evex map2 pp1", "49 4b 5e"},
    {"64-bit-only instructions in 32-bit code, EVEX form", true, "evex map2 pp2", "4b 5c 5e"},
    {"64-bit-only instructions in 32-bit code, EVEX form", true, "evex map2 pp3", "49 4b 5e"},
};

// Expands the table into one name per opcode for the given mode. Groups marked only_32bit are left
// out for 64-bit code, where the references do know those slots.
std::set<std::string> unknown_slot_names(bool is_64bit) {
  std::set<std::string> names;
  for (const unknown_slots& group : slots_unknown_to_references) {
    if (group.only_32bit && is_64bit) continue;
    std::string opcodes = group.opcodes;
    // Each opcode takes two digits and one separator, so the step is three and the last opcode
    // needs no trailing space: "6c d2 d3 da" has 11 characters and is read at 0, 3, 6 and 9. A
    // double space or a missing one would shift every later name.
    for (size_t at = 0; at + 2 <= opcodes.size(); at += 3) {
      names.insert(std::string(group.where) + " " + opcodes.substr(at, 2));
    }
  }
  return names;
}

// Both VEX lengths share one family name, so a table entry covers the two-byte and the three-byte
// form alike, and each sweep of that map has to see it.
std::string family_of(const sweep_spec& spec) {
  switch (spec.encoding) {
    case sweep_encoding::vex2: case sweep_encoding::vex3: return "vex";
    case sweep_encoding::evex: return "evex";
    case sweep_encoding::xop: return "xop";
    default: return "legacy";
  }
}

// Builds the key that is looked up among the names from unknown_slot_names; the two spellings must
// change together.
std::string slot_name(const sweep_spec& spec, int opcode, int pp) {
  char text[48];
  snprintf(text, sizeof text, "%s map%d pp%d %02x", family_of(spec).c_str(), spec.map, pp, opcode);
  return text;
}

// What the first pass learns about one opcode and pp pair: how many cases Zydis accepted, how many
// it left for objdump, and a few of the latter to ask objdump about.
struct slot_state {
  long reference_accepted = 0;
  long pending = 0;
  bool objdump_knows = false;
  std::vector<instruction_buffer> samples;
};

class ReferenceSweep : public ::testing::TestWithParam<sweep_spec> {
 protected:
  void SetUp() override { boot::decoder_tables_init(); }
};

// Works in two passes over the same cases. The first compares with Zydis and samples what it
// cannot judge; the second runs only if objdump knew a sample, and compares every such case of
// those slots. What is left is judged per slot, against the table for vector opcodes.
TEST_P(ReferenceSweep, AgreesWithReferenceOrDisagreesOnPurpose) {
  const sweep_spec& spec = GetParam();
  comparator compare(spec.is_64bit);
  tally counts;
  // pp lies in 0 to 3, so the key can be taken apart again with / 4 and % 4. Opcode 6c with pp 1
  // gives 108 * 4 + 1 = 433, and 433 / 4 is 108 with remainder 1.
  std::map<int, slot_state> slots;  // opcode * 4 + pp
  auto key = [](const sweep_case& c) { return c.opcode * 4 + c.pp; };

  for_each_case(spec, [&](const sweep_case& c) {
    comparison result = compare.compare(c.bytes, &spec, &c);
    slot_state& slot = slots[key(c)];
    if (result.reference_accepted) slot.reference_accepted++;
    if (result.result == verdict::ask_objdump) {
      // Keeps the first 8 pending cases and then each 512th, so rare forms late in a slot also get
      // a chance without handing objdump everything. A slot with 1500 pending cases yields 10
      // samples: numbers 0 to 7, 512 and 1024.
      if (slot.pending < 8 || slot.pending % 512 == 0) {
        instruction_buffer buffer;
        // 15 bytes is the longest x86 instruction, so the copy holds the whole case whatever its
        // length.
        std::copy(c.bytes, c.bytes + 15, buffer.begin());
        slot.samples.push_back(buffer);
      }
      slot.pending++;
      return true;
    }
    counts.add(result, c.bytes);
    return true;
  });

  // Ask objdump about samples of every slot Zydis does not know; where it
  // knows any, every case of the slot is compared with it.
  std::vector<instruction_buffer> samples;
  // Runs parallel to samples: entry i names the slot that sample i came from, which is how an
  // answer finds its way back.
  std::vector<int> sample_slots;
  for (auto& [slot_key, slot] : slots) {
    for (const instruction_buffer& buffer : slot.samples) {
      samples.push_back(buffer);
      sample_slots.push_back(slot_key);
    }
  }
  std::vector<objdump_answer> answers = objdump_decode(samples, spec.is_64bit);
  for (size_t i = 0; i < answers.size(); i++) {
    // One recognised sample is enough to send the whole slot through the second pass.
    if (answers[i].known) slots[sample_slots[i]].objdump_knows = true;
  }
  std::vector<instruction_buffer> known_slot_cases;
  std::vector<int> known_slot_lengths;
  // Enumerating all cases again is costly, so it is skipped when objdump recognised no sample.
  if (std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.second.objdump_knows; })) {
    for_each_case(spec, [&](const sweep_case& c) {
      if (!slots[key(c)].objdump_knows) return true;
      // The comparison is repeated because the first pass kept only samples. Cases with any other
      // verdict were already counted there and must not be added again.
      comparison result = compare.compare(c.bytes, &spec, &c);
      if (result.result != verdict::ask_objdump) return true;
      instruction_buffer buffer;
      std::copy(c.bytes, c.bytes + 15, buffer.begin());
      known_slot_cases.push_back(buffer);
      // Kept in step with known_slot_cases, so that answer i can be checked against the decoder's
      // length for case i.
      known_slot_lengths.push_back(result.decoder_length);
      return true;
    });
  }
  std::vector<objdump_answer> known_answers = objdump_decode(known_slot_cases, spec.is_64bit);
  for (size_t i = 0; i < known_answers.size(); i++) {
    const objdump_answer& answer = known_answers[i];
    if (!answer.known) {
      counts.intended["form-not-defined"]++;  // a form objdump does not know either
    } else if (answer.length == known_slot_lengths[i]) {
      counts.objdump_agree++;
    } else {
      // A length mismatch is wrapped as a failed comparison so that it goes through the same tally
      // as a disagreement with Zydis.
      comparison mismatch;
      mismatch.result = verdict::failure;
      mismatch.detail = "objdump '" + answer.text + "' length " + std::to_string(answer.length) +
                        ", decoder " + std::to_string(known_slot_lengths[i]);
      counts.add(mismatch, known_slot_cases[i].data());
    }
  }

  // What neither reference decodes is judged by its slot.
  const std::set<std::string> listed_unknown = unknown_slot_names(spec.is_64bit);
  // Listed slots confirmed by this sweep; the loop over the table at the end reports the others of
  // the same map.
  std::set<std::string> listed_seen;
  std::vector<std::string> unlisted;
  for (auto& [slot_key, slot] : slots) {
    if (slot.pending == 0 || slot.objdump_knows) continue;  // the latter counted case by case above
    std::string name = slot_name(spec, slot_key / 4, slot_key % 4);
    // The order of these tests matters. If Zydis accepts some form of the slot, the opcode itself
    // is defined and only the pending forms are not, so neither the legacy rule nor the table is
    // consulted.
    if (slot.reference_accepted > 0) {
      counts.intended["form-not-defined"] += slot.pending;
    } else if (spec.encoding == sweep_encoding::legacy) {
      // Legacy opcodes need no table entry: their pending cases are tallied, and the slot does not
      // fail the test.
      counts.intended["undefined-legacy-opcode"] += slot.pending;
    } else if (listed_unknown.count(name)) {
      counts.intended["listed-unknown-slot"] += slot.pending;
      listed_seen.insert(name);
    } else {
      unlisted.push_back(name);
    }
  }

  if (!unlisted.empty()) {
    std::string names;
    for (const std::string& name : unlisted) names += "\n    \"" + name + "\",";
    ADD_FAILURE() << "vector opcodes the decoder accepts, unknown to both references and not listed:"
                  << names;
  }

  // Every listed slot of this sweep's map must be one the decoder accepts and
  // no reference knows.
  for (const std::string& name : listed_unknown) {
    // The trailing space keeps "map1" from matching a longer map number, and matching only at
    // position 0 keeps "vex map2 " from matching inside "evex map2 ".
    std::string prefix = family_of(spec) + " map" + std::to_string(spec.map) + " ";
    if (name.rfind(prefix, 0) != 0 || listed_seen.count(name)) continue;
    ADD_FAILURE() << "listed as unknown to the references, but not seen so: " << name;
  }

  std::cout << "[ " << spec.name << " ] " << counts.summary() << "\n";
  for (const std::string& failure : counts.failures) ADD_FAILURE() << failure;
  // Checked beside the texts above, so the test fails on the count even if fewer texts than
  // failures were kept.
  EXPECT_EQ(counts.failure_count, 0);
}

// Each sweep becomes a test of its own, named by its spec. GoogleTest requires these names to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Maps, ReferenceSweep, ::testing::ValuesIn(all_sweeps()),
                         [](const ::testing::TestParamInfo<sweep_spec>& info) { return info.param.name; });

// Holds every class of tolerated disagreement to a written reason of more than 40 characters, and
// prints the reasons into the test log.
TEST(DisagreementClasses, EachSaysWhy) {
  for (const disagreement_class& c : disagreement_classes()) {
    EXPECT_GT(strlen(c.why), 40u) << c.name;
    std::cout << c.name << ": " << c.why << "\n";
  }
}

}  // namespace
}  // namespace decoder_test
