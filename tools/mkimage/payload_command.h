// `mkimage payload`: the kernel proper and its relocation list, compressed into
// payload.bin, and payload.S, which carries it and the matching loader constants
// into the loader link.
#pragma once

#include <string>

#include "output_files.h"

namespace mkimage {

void build_payload(const std::string& kernel_path, const std::string& out_dir, output_set& outputs);

}  // namespace mkimage
