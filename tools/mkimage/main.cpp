// mkimage: the host tool that builds the image.
//   mkimage payload --kernel KERNEL.elf --out-dir DIR   -> DIR/payload.bin, DIR/payload.S
//       [--compression release|development]              (release, the default: smallest image)
//       [--allow-unaligned-segments] [--raw-kernel]       (test-only, see payload_command.h)
//   mkimage image --loader LOADER.elf --version TEXT --out IMAGE [--setup SETUP.bin]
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
    "usage: mkimage payload --kernel KERNEL.elf --out-dir DIR [--compression release|development]\n"
    "                       [--allow-unaligned-segments] [--raw-kernel]\n"
    "       mkimage image --loader LOADER.elf --version TEXT --out IMAGE [--setup SETUP.bin]\n";

bool listed(std::initializer_list<const char*> names, const char* argument) {
  for (const char* name : names)
    if (std::strcmp(argument, name) == 0) return true;
  return false;
}

// "--name value" pairs for every name in REQUIRED (and for those of OPTIONAL that
// are given), and bare FLAGS (stored with an empty value); empty when the
// arguments do not match or repeat a name.
std::map<std::string, std::string> parse_options(int argc, char** argv, std::initializer_list<const char*> required,
                                                 std::initializer_list<const char*> flags = {},
                                                 std::initializer_list<const char*> optional = {}) {
  std::map<std::string, std::string> options;
  size_t required_seen = 0;
  for (int i = 2; i < argc; ++i) {
    if (options.count(argv[i])) return {};
    if (listed(flags, argv[i])) {
      options[argv[i]] = "";
      continue;
    }
    bool is_required = listed(required, argv[i]);
    if ((!is_required && !listed(optional, argv[i])) || i + 1 >= argc) return {};
    options[argv[i]] = argv[i + 1];
    required_seen += is_required;
    ++i;
  }
  if (required_seen != required.size()) return {};
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string> options;
  if (command == "payload")
    options = parse_options(argc, argv, {"--kernel", "--out-dir"}, {"--allow-unaligned-segments", "--raw-kernel"},
                            {"--compression"});
  else if (command == "image")
    options = parse_options(argc, argv, {"--loader", "--version", "--out"}, {}, {"--setup"});
  if (options.count("--compression") && options["--compression"] != "release" &&
      options["--compression"] != "development")
    options.clear();
  if (options.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }

  mkimage::output_set outputs;
  try {
    if (command == "payload")
      mkimage::build_payload(options["--kernel"], options["--out-dir"],
                             {.allow_unaligned_segments = options.count("--allow-unaligned-segments") != 0,
                              .raw_kernel = options.count("--raw-kernel") != 0},
                             outputs,
                             options["--compression"] == "development" ? mkimage::compression_setting::development
                                                                       : mkimage::compression_setting::release);
    else
      mkimage::build_image(options["--loader"], options["--version"], options["--out"], options["--setup"], outputs);
    return 0;
  } catch (const mkimage::fault& fault) {
    std::fprintf(stderr, "mkimage: %s: %s\n", fault.file.c_str(), fault.message.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mkimage: %s\n", error.what());
  }
  mkimage::discard_outputs(outputs);
  return 1;
}
