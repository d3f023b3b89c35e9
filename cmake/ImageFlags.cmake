# Compile flags of the freestanding image and the helper that builds one list of
# sources twice: into the image (freestanding objects) and into a host library for
# the tests.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE BOOT_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Position-independent, no SSE/MMX/x87, no red zone (exception stubs run on the
# interrupted stack), no stack protector, no unwind tables, no C library headers.
set(BOOT_IMAGE_COMMON_FLAGS
    -ffreestanding -nostdinc -isystem${PROJECT_SOURCE_DIR}/boot/libc/include
    -isystem${BOOT_COMPILER_INCLUDE}
    -fPIE -fvisibility=hidden -mcmodel=small
    -include${PROJECT_SOURCE_DIR}/boot/include/boot/image_visibility.h
    -mno-red-zone -mgeneral-regs-only -mno-mmx -mno-sse -mno-sse2 -mno-3dnow -mno-avx -mno-80387
    -fno-stack-protector -fcf-protection=none -fno-plt -fno-common
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
    -fno-tree-loop-distribute-patterns
    -O2 -g -Wall -Wextra)
set(BOOT_IMAGE_CXX_FLAGS ${BOOT_IMAGE_COMMON_FLAGS}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

# Hosted builds of the same sources: BOOT_HOSTED swaps the privileged operations
# for the fakes in tests/fakes.
set(BOOT_HOST_FLAGS -DBOOT_HOSTED=1 -O1 -g -Wall -Wextra -fno-tree-loop-distribute-patterns)

set(BOOT_INCLUDE_DIRS
    ${PROJECT_SOURCE_DIR}/boot/include
    ${PROJECT_SOURCE_DIR}/boot/arch/include
    ${PROJECT_SOURCE_DIR}/boot)

# boot_dual_library(NAME SOURCES ...): NAME_image (object library, image flags) and
# NAME_host (static library, hosted flags).
function(boot_dual_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name}_image OBJECT ${ARG_SOURCES})
  target_compile_options(${name}_image PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${BOOT_IMAGE_CXX_FLAGS}>
      $<$<COMPILE_LANGUAGE:C>:${BOOT_IMAGE_COMMON_FLAGS}>)
  target_include_directories(${name}_image PRIVATE ${BOOT_INCLUDE_DIRS})
  add_library(${name}_host STATIC ${ARG_SOURCES})
  target_compile_options(${name}_host PRIVATE ${BOOT_HOST_FLAGS})
  target_include_directories(${name}_host PUBLIC ${BOOT_INCLUDE_DIRS})
endfunction()
