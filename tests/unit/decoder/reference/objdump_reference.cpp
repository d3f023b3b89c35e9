/*
 * Disassembles a batch of buffers with a single objdump run. The buffers go into one temporary
 * file at fixed slots, and each listing line is matched to its buffer by dividing the printed
 * address by the slot size. A buffer for which no line is found keeps the default answer, which is
 * not known and has length 0.
 */
#include "reference/objdump_reference.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

namespace decoder_test {
namespace {

// Each buffer stands at a multiple of 32, followed by NOPs: whatever objdump
// makes of the buffer's tail ends before the next slot, so every slot is
// disassembled from its first byte.
constexpr int slot_size = 32;

}  // namespace

std::vector<objdump_answer> objdump_decode(const std::vector<instruction_buffer>& buffers, bool is_64bit) {
  std::vector<objdump_answer> answers(buffers.size());
  if (buffers.empty()) return answers;
  const char* directory = getenv("TMPDIR");
  // mkstemp replaces the X characters in place, so from then on path holds the real file name used
  // by the command and by unlink.
  std::string path = std::string(directory && *directory ? directory : "/tmp") + "/decoder-objdump-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  std::vector<uint8_t> image(buffers.size() * slot_size, 0x90);
  for (size_t i = 0; i < buffers.size(); i++) {
    std::copy(buffers[i].begin(), buffers[i].end(), image.begin() + i * slot_size);
  }
  if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
    close(fd);
    unlink(path.c_str());
    throw std::runtime_error("writing the objdump input failed");
  }
  close(fd);
  // The -w and --insn-width=16 options keep all bytes of an instruction of up to 15 bytes on one
  // line, which the byte count below relies on.
  std::string command = std::string("objdump -D -b binary -w --insn-width=16 -m ") +
                        (is_64bit ? "i386:x86-64 " : "i386 ") + path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    unlink(path.c_str());
    throw std::runtime_error("cannot run objdump");
  }
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    // "   addr:\tbb bb bb \ttext"
    char* end;
    unsigned long address = strtoul(line, &end, 16);
    if (end == line || *end != ':' || end[1] != '\t') continue;
    // Only a line at the start of a slot is an answer: address 0x40 belongs to buffer 2, while
    // 0x43 is leftover tail or padding.
    if (address % slot_size != 0 || address / slot_size >= buffers.size()) continue;
    char* bytes = end + 2;
    char* tab = strchr(bytes, '\t');
    std::string text = tab ? std::string(tab + 1) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    int count = 0;
    for (char* p = bytes; *p && p != tab; p++) {
      // Counts the first digit of each space-separated group, so "0f 58 c1" gives 3.
      if (p[0] != ' ' && p[1] && p[1] != ' ' && p[1] != '\t' && (p == bytes || p[-1] == ' ')) count++;
    }
    objdump_answer& answer = answers[address / slot_size];
    answer.length = count;
    answer.text = text;
    answer.known = !text.empty() && text.find("(bad)") == std::string::npos && text.rfind(".byte", 0) != 0;
  }
  pclose(pipe);
  unlink(path.c_str());
  return answers;
}

}  // namespace decoder_test
