// `mkimage image`: lays the linked loader out as the bootable image file.
#pragma once

#include <string>

#include "output_files.h"

namespace mkimage {

void build_image(const std::string& loader_path, const std::string& version, const std::string& out_path,
                 output_set& outputs);

}  // namespace mkimage
