// mkimage: the host tool that builds the image.
//   mkimage payload --kernel KERNEL.elf --out-dir DIR   -> DIR/payload.bin, DIR/payload.S
//   mkimage image --loader LOADER.elf --version TEXT --out IMAGE
// Any fault is one line "mkimage: FILE: what is wrong", exit status 1, and no
// output file is left behind.
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include "fault.h"
#include "image_command.h"
#include "output_files.h"
#include "payload_command.h"

namespace {

constexpr const char usage[] =
    "usage: mkimage payload --kernel KERNEL.elf --out-dir DIR\n"
    "       mkimage image --loader LOADER.elf --version TEXT --out IMAGE\n";

// "--name value" pairs; empty when the arguments do not match ALLOWED exactly.
std::map<std::string, std::string> parse_options(int argc, char** argv, std::initializer_list<const char*> allowed) {
  std::map<std::string, std::string> options;
  for (int i = 2; i < argc; i += 2) {
    bool known = false;
    for (const char* name : allowed) known |= std::strcmp(argv[i], name) == 0;
    if (!known || i + 1 >= argc || options.count(argv[i])) return {};
    options[argv[i]] = argv[i + 1];
  }
  if (options.size() != allowed.size()) return {};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string> options;
  if (command == "payload")
    options = parse_options(argc, argv, {"--kernel", "--out-dir"});
  else if (command == "image")
    options = parse_options(argc, argv, {"--loader", "--version", "--out"});
  if (options.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }

  mkimage::output_set outputs;
  try {
    if (command == "payload")
      mkimage::build_payload(options["--kernel"], options["--out-dir"], outputs);
    else
      mkimage::build_image(options["--loader"], options["--version"], options["--out"], outputs);
    return 0;
  } catch (const mkimage::fault& fault) {
    std::fprintf(stderr, "mkimage: %s: %s\n", fault.file.c_str(), fault.message.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mkimage: %s\n", error.what());
  }
  mkimage::discard_outputs(outputs);
  return 1;
}
