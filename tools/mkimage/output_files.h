// Outputs are written under temporary names and renamed into place only when
// everything succeeded; on failure neither the temporaries nor stale outputs of an
// earlier run remain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mkimage {

struct staged_file {
  std::filesystem::path final_path;
  std::filesystem::path temporary_path;
};

struct output_set {
  std::vector<staged_file> files;
};

// Registers FINAL_PATH as an output before any work starts (so a failure also
// removes a stale copy) and returns the temporary to write it to.
std::filesystem::path add_output(output_set& outputs, const std::filesystem::path& final_path);
void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void commit_outputs(output_set& outputs);
// Removes the temporaries and the final files: after a failure none is valid.
void discard_outputs(const output_set& outputs);

}  // namespace mkimage
