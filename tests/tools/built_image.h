// The fixture of the tests that read back the image the build laid out
// (ZEMRI_IMAGE_PATH) and compare it with the loader ELF it was made from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "test_support.h"

namespace test {

class BuiltImage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    image = read_bytes(ZEMRI_IMAGE_PATH);
    loader = new elf_image(open_elf(LOADER_PATH));
  }
  static void TearDownTestSuite() { delete loader; }

  static uint64_t symbol(const char* name) {
    std::optional<GElf_Sym> sym = loader->symbol(name);
    EXPECT_TRUE(sym) << name;
    return sym ? sym->st_value : 0;
  }
  static uint64_t field(uint64_t offset, unsigned width) { return le(image, offset, width); }

  static inline std::vector<uint8_t> image;
  static inline elf_image* loader;
};

}  // namespace test
