// `mkimage image`: lays the linked loader out as the bootable image file.
#pragma once

#include <string>

#include "output_files.h"

namespace mkimage {

// SETUP_PATH: the setup program's flat image of file offsets 0x200-0x5000; empty
// for the halt-loop placeholder.
void build_image(const std::string& loader_path, const std::string& version, const std::string& out_path,
                 const std::string& setup_path, output_set& outputs);

}  // namespace mkimage
