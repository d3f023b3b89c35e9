# zstd 1.5.7, fetched into the build tree at configure time (never committed) and
# built twice: hosted (whole library: the image builder compresses, tests decode)
# and freestanding (decoder only) with the image's flags and its own dependency header.

set(ZSTD_ROOT ${CMAKE_BINARY_DIR}/third_party/zstd)
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/tools/zstd/fetch_zstd.sh ${ZSTD_ROOT}
                RESULT_VARIABLE zstd_fetch_result)
if(NOT zstd_fetch_result EQUAL 0)
  message(FATAL_ERROR "zstd 1.5.7 could not be fetched or failed its checksum (see the message above)")
endif()
set(ZSTD_LIB ${ZSTD_ROOT}/lib)

# Both builds keep zstd's BMI2 dispatch and its x86-64 Huffman assembly: the
# library checks the CPU once per context and takes its portable path without
# BMI2. Only the hosted build (the image builder) compresses with worker threads.
set(ZSTD_DEFINES ZSTD_TRACE=0 ZSTD_LEGACY_SUPPORT=0 DEBUGLEVEL=0)

file(GLOB ZSTD_COMMON_SOURCES ${ZSTD_LIB}/common/*.c)
file(GLOB ZSTD_DECOMPRESS_SOURCES ${ZSTD_LIB}/decompress/*.c ${ZSTD_LIB}/decompress/*.S)
file(GLOB ZSTD_COMPRESS_SOURCES ${ZSTD_LIB}/compress/*.c)

find_package(Threads REQUIRED)
add_library(zstd_host STATIC ${ZSTD_COMMON_SOURCES} ${ZSTD_DECOMPRESS_SOURCES} ${ZSTD_COMPRESS_SOURCES})
target_compile_definitions(zstd_host PRIVATE ${ZSTD_DEFINES} ZSTD_MULTITHREAD=1)
# -O3 as the library's own build uses: the benchmarks take this as the reference.
target_compile_options(zstd_host PRIVATE -O3 -w)
target_include_directories(zstd_host SYSTEM PUBLIC ${ZSTD_LIB})
target_link_libraries(zstd_host PUBLIC Threads::Threads)
set_target_properties(zstd_host PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The image copy: the decoder and the common parts, with our zstd_deps.h in place
# of the library's (its sources include it by a quoted path, so it is replaced in
# a private copy of the tree rather than shadowed by an include path).
set(ZSTD_IMAGE_ROOT ${CMAKE_BINARY_DIR}/third_party/zstd-image)
# The library's zstd_deps.h is left out: copied over ours on every configure, it
# would make ours look new each time and rebuild the whole decoder.
file(COPY ${ZSTD_LIB}/common ${ZSTD_LIB}/decompress ${ZSTD_LIB}/zstd.h ${ZSTD_LIB}/zstd_errors.h
     DESTINATION ${ZSTD_IMAGE_ROOT} PATTERN zstd_deps.h EXCLUDE)
configure_file(${PROJECT_SOURCE_DIR}/tools/zstd/zstd_deps.h ${ZSTD_IMAGE_ROOT}/common/zstd_deps.h COPYONLY)
file(GLOB ZSTD_IMAGE_SOURCES ${ZSTD_IMAGE_ROOT}/common/*.c ${ZSTD_IMAGE_ROOT}/decompress/*.c
     ${ZSTD_IMAGE_ROOT}/decompress/*.S)
list(FILTER ZSTD_IMAGE_SOURCES EXCLUDE REGEX "/(pool|threading)\\.c$")
add_library(zstd_image STATIC ${ZSTD_IMAGE_SOURCES})
target_compile_definitions(zstd_image PRIVATE ${ZSTD_DEFINES} ZSTD_MULTITHREAD_SUPPORT_DEFAULT=0
                           ZSTD_NO_INTRINSICS=1 XXH_NO_STDLIB=1)
# -O3 as the library's own build. The assembly uses general registers only and
# gets no C flags (no forced include).
target_compile_options(zstd_image PRIVATE $<$<COMPILE_LANGUAGE:C>:${BOOT_IMAGE_COMMON_FLAGS} -O3 -w>
                       $<$<COMPILE_LANGUAGE:ASM>:-nostdinc -isystem${PROJECT_SOURCE_DIR}/boot/libc/include -Wa,--noexecstack>)
target_include_directories(zstd_image SYSTEM INTERFACE ${ZSTD_IMAGE_ROOT})

# How the image builder compresses the kernel: release (smallest image, the
# default) or development (a larger image, built many times faster).
set(ZEMRI_COMPRESSION release CACHE STRING "Kernel compression: release or development")
set_property(CACHE ZEMRI_COMPRESSION PROPERTY STRINGS release development)
if(NOT ZEMRI_COMPRESSION MATCHES "^(release|development)$")
  message(FATAL_ERROR "ZEMRI_COMPRESSION must be release or development, not '${ZEMRI_COMPRESSION}'")
endif()
