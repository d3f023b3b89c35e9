// Real instructions: objdump -d of binaries installed on the machine gives each
// instruction's bytes and length. Every distinct instruction is decoded from a
// buffer of exactly its bytes (so the decoder must find the same length and
// need no byte more) and is compared part by part with Zydis.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "instruction_attributes.h"
#include "instruction_decoder.h"
#include "reference/disagreement.h"

namespace decoder_test {
namespace {

// Binaries with a wide mix of code: compiler output, hand-written vector code
// (AES-NI, SHA, AVX2, AVX-512 string and crypto routines).
const char* const binaries_64[] = {
    "/usr/lib/x86_64-linux-gnu/libc.so.6",      "/usr/lib/x86_64-linux-gnu/libm.so.6",
    "/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
    "/usr/lib/x86_64-linux-gnu/libz.so.1",      "/usr/lib/x86_64-linux-gnu/libzstd.so.1",
    "/usr/bin/ninja",                           "/usr/bin/objdump",
    "/usr/bin/bash",
};
// 32-bit code: the i386 C library of Debian's libc6-i386 (and lib32stdc++6).
const char* const binaries_32[] = {
    "/usr/lib32/libc.so.6",
    "/usr/lib32/libm.so.6",
    "/usr/lib32/libstdc++.so.6",
};

struct corpus_instruction {
  std::string bytes;  // exactly the instruction
  std::string next;   // the bytes after it, for a 15-byte reference buffer
  std::string text;
};

bool exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

// Runs objdump -d on one file and keeps the distinct instructions.
void collect(const char* path, std::vector<corpus_instruction>* out, std::unordered_set<std::string>* seen,
             std::mutex* lock) {
  std::string command = std::string("objdump -d -w --insn-width=15 ") + path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return;
  static const std::regex lone_prefixes(
      "((rex(\\.[WRXB]+)?|data16|data32|addr16|addr32|[cdefgs]s|lock|rep[nz]*|bnd|notrack)\\s*)+");
  std::vector<corpus_instruction> mine;
  char line[1024];
  unsigned long previous_end = 0;
  while (fgets(line, sizeof line, pipe)) {
    char* end;
    unsigned long address = strtoul(line, &end, 16);
    if (end == line || *end != ':' || end[1] != '\t') {
      previous_end = 0;
      continue;
    }
    char* bytes = end + 2;
    char* tab = strchr(bytes, '\t');
    if (!tab) continue;
    std::string raw;
    for (char* p = bytes; p < tab; p++) {
      if (p[0] != ' ' && p[1] != ' ' && p + 1 < tab) {
        raw.push_back(static_cast<char>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p++;
      }
    }
    std::string text(tab + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The previous instruction's tail: the bytes that follow it in memory.
    if (!mine.empty() && previous_end == address) {
      for (size_t i = mine.size(); i-- > 0 && mine[i].next.size() < 15;) {
        mine[i].next += raw;
        if (mine.size() - i > 15) break;
      }
    }
    previous_end = address + raw.size();
    // Bytes objdump could not decode: "(bad)", ".byte", or prefixes printed on
    // their own because what follows them is not an instruction.
    if (raw.empty() || text.find("(bad)") != std::string::npos || text.rfind(".byte", 0) == 0 ||
        std::regex_match(text, lone_prefixes))
      continue;
    mine.push_back({raw, "", text});
  }
  pclose(pipe);
  std::lock_guard<std::mutex> guard(*lock);
  for (corpus_instruction& insn : mine) {
    if (seen->insert(insn.bytes).second) out->push_back(std::move(insn));
  }
}

std::vector<corpus_instruction> corpus(const std::vector<const char*>& paths) {
  std::vector<corpus_instruction> out;
  std::unordered_set<std::string> seen;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (const char* path : paths) threads.emplace_back(collect, path, &out, &seen, &lock);
  for (std::thread& thread : threads) thread.join();
  return out;
}

void check_corpus(bool is_64bit, const char* const* candidates, size_t count, const char* package_hint) {
  boot::decoder_tables_init();
  std::vector<const char*> paths;
  for (size_t i = 0; i < count; i++) {
    if (exists(candidates[i])) paths.push_back(candidates[i]);
  }
  ASSERT_FALSE(paths.empty()) << "no binaries to take instructions from; install " << package_hint;
  std::vector<corpus_instruction> instructions = corpus(paths);
  ASSERT_GT(instructions.size(), 10000u) << "too few instructions from objdump";

  comparator compare(is_64bit);
  tally counts;
  long length_mismatch_explained = 0, fwait_joined = 0;
  for (const corpus_instruction& insn : instructions) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(insn.bytes.data());
    int length = static_cast<int>(insn.bytes.size());
    uint8_t buffer[15];
    memset(buffer, 0xcc, sizeof buffer);
    std::string full = insn.bytes + insn.next;
    memcpy(buffer, full.data(), std::min<size_t>(full.size(), 15));

    comparison with_zydis = compare.compare(buffer);
    boot::decoded_instruction decoded;
    int result = boot::decode_instruction(&decoded, bytes, length,
                                          is_64bit ? boot::decode_mode_64bit : boot::decode_mode_32bit);
    bool same_length = result == 0 && decoded.length == length;
    if (!same_length && bytes[0] == 0x9b && result == 0 && decoded.length == 1 &&
        with_zydis.result == verdict::agree) {
      // objdump shows FWAIT and the x87 instruction after it as one (fstcw is
      // fwait; fnstcw); the processor, Zydis and the decoder see two.
      fwait_joined++;
      continue;
    }
    if (!same_length && with_zydis.result == verdict::intended) {
      // objdump and the decoder part where a listed class says why.
      length_mismatch_explained++;
    } else if (!same_length) {
      comparison mismatch;
      mismatch.result = verdict::failure;
      mismatch.detail = "objdump '" + insn.text + "' length " + std::to_string(length) + ", decoder result " +
                        std::to_string(result) + " length " + std::to_string(decoded.length);
      counts.add(mismatch, buffer);
      continue;
    }
    if (with_zydis.result == verdict::ask_objdump) {
      counts.objdump_agree++;  // Zydis does not know it; objdump's length was just compared
      continue;
    }
    if (with_zydis.result == verdict::failure) with_zydis.detail += " (objdump: " + insn.text + ")";
    counts.add(with_zydis, buffer);
  }
  std::cout << "[ corpus " << (is_64bit ? "64" : "32") << " ] " << instructions.size()
            << " distinct instructions from " << paths.size() << " files; " << counts.summary()
            << "; length differs from objdump on purpose " << length_mismatch_explained
            << "; FWAIT joined by objdump " << fwait_joined << "\n";
  for (const std::string& failure : counts.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(counts.failure_count, 0);
}

TEST(InstructionCorpus, Binaries64) {
  check_corpus(true, binaries_64, sizeof binaries_64 / sizeof *binaries_64, "libc6 (always there)");
}

TEST(InstructionCorpus, Binaries32) {
  check_corpus(false, binaries_32, sizeof binaries_32 / sizeof *binaries_32, "libc6-i386");
}

}  // namespace
}  // namespace decoder_test
