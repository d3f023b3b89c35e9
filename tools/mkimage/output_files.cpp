/*
 * Stages output files so that a failed run leaves none behind. add_output records a target and
 * returns a temporary name beside it, which keeps the later rename in one directory; the caller
 * writes there, and commit_outputs moves the files into place. On failure discard_outputs removes
 * whatever is still recorded, under both names.
 */
#include "output_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "fault.h"

namespace mkimage {

std::filesystem::path add_output(output_set& outputs, const std::filesystem::path& final_path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(final_path, ignored)) fail(final_path.string(), "is a directory, not a file");
  std::filesystem::path temporary = final_path;
  temporary += ".tmp." + std::to_string(getpid());
  outputs.files.push_back({final_path, temporary});
  return temporary;
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail(path.string(), std::string("cannot create: ") + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so some write errors show only in the test after it.
  out.close();
  if (!out) fail(path.string(), "write error");
}

void commit_outputs(output_set& outputs) {
  for (const staged_file& file : outputs.files) {
    std::error_code error;
    std::filesystem::rename(file.temporary_path, file.final_path, error);
    if (error) fail(file.final_path.string(), "cannot rename into place: " + error.message());
  }
  // Cleared only after the last rename: if one fails, discard_outputs still knows the files
  // already moved.
  outputs.files.clear();
}

void discard_outputs(const output_set& outputs) {
  for (const staged_file& file : outputs.files) {
    std::error_code ignored;
    std::filesystem::remove(file.temporary_path, ignored);
    // Never a directory that happens to stand where an output was to go.
    if (!std::filesystem::is_directory(file.final_path, ignored)) std::filesystem::remove(file.final_path, ignored);
  }
}

}  // namespace mkimage
