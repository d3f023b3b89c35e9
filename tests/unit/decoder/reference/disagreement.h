// Comparison of the decoder with the reference disassembler, and the classes
// of cases where the two decide differently on purpose. Every class says why;
// a disagreement outside them is a failure.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "reference/sweep.h"
#include "reference/zydis_reference.h"

namespace decoder_test {

struct disagreement_class {
  const char* name;
  const char* why;
};
// All classes, for the test's summary.
const std::vector<disagreement_class>& disagreement_classes();

enum class verdict {
  agree,         // same parts (sizes compared where the reference exposes them)
  both_reject,   // neither accepts the bytes
  intended,      // a listed class
  ask_objdump,   // the reference does not know the encoding: ask the second reference
  failure,
};

struct comparison {
  verdict result = verdict::agree;
  const char* class_name = nullptr;  // for intended
  std::string detail;                // for failure
  int decoder_length = 0;            // for ask_objdump
  bool reference_accepted = false;   // the reference decodes this form (or an allowed sibling)
};

class comparator {
 public:
  explicit comparator(bool is_64bit);
  // Compares the decoding of a 15-byte buffer. `spec`/`sweep` (optional) let
  // vector cases be checked against their siblings with other W/L or under VEX.
  comparison compare(const uint8_t* bytes, const sweep_spec* spec = nullptr,
                     const sweep_case* sweep = nullptr) const;
  bool is_64bit() const { return is_64bit_; }

 private:
  enum class size_prefix { operand_66, operand_w, address_67 };
  bool answers(const uint8_t* bytes, const boot::decoded_instruction& insn, const reference_result& ref,
               size_prefix which) const;
  const char* structural_rule(const boot::decoded_instruction& insn) const;
  const char* intended_acceptance(const uint8_t* bytes, const boot::decoded_instruction& insn,
                                  const reference_result& ref, const std::string& fields) const;
  comparison compare_accepted(const uint8_t* bytes, const boot::decoded_instruction& insn,
                              const reference_result& ref) const;
  comparison reference_rejects(const uint8_t* bytes, const boot::decoded_instruction& insn,
                               const reference_result& ref, const sweep_spec* spec,
                               const sweep_case* sweep) const;
  bool is_64bit_;
  zydis_reference reference_;
};

// Tallies of one run, for the summary and the failures.
struct tally {
  long agree = 0, both_reject = 0, objdump_agree = 0;
  std::map<std::string, long> intended;
  std::vector<std::string> failures;  // the first few
  long failure_count = 0;
  void add(const comparison& c, const uint8_t* bytes);
  std::string summary() const;
};

}  // namespace decoder_test
