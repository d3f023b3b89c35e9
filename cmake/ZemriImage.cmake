# zemri_image(NAME KERNEL file [DEPENDS targets...] IMAGE out.img PAYLOAD_DIR dir
#             [PAYLOAD_OPTIONS opts...])
# Packs a kernel into a payload, links the protected-mode part around it (target
# NAME, NAME.elf), runs the link checks and lays out the image file. The object
# libraries of the loader come from the global property ZEMRI_LOADER_OBJECT_LIBRARIES.

set(ZEMRI_LOADER_SCRIPT ${PROJECT_SOURCE_DIR}/boot/head/loader.ld)
# The real-mode setup program (boot/setup), laid into every image.
set(ZEMRI_SETUP_BIN ${CMAKE_BINARY_DIR}/boot/setup/setup.bin)
set(ZEMRI_SURVIVES_COPY_LIST ${PROJECT_SOURCE_DIR}/boot/head/survives_copy.list)
# The link check's further options: the FPU probe is the one place for x87 code.
set(ZEMRI_LOADER_CHECK_OPTIONS --allow-x87 x87_probe)
set(BOOT_IMAGE_LINK_OPTIONS
    -nostdlib -static -no-pie -Wl,--no-dynamic-linker -Wl,--emit-relocs -Wl,--gc-sections
    -Wl,-z,noexecstack -Wl,-z,max-page-size=4096 -Wl,--build-id=none -Wl,-z,norelro
    -Wl,--no-warn-rwx-segments)

function(zemri_image name)
  cmake_parse_arguments(ARG "" "KERNEL;IMAGE;PAYLOAD_DIR" "DEPENDS;PAYLOAD_OPTIONS" ${ARGN})
  set(payload_dir ${ARG_PAYLOAD_DIR})
  add_custom_command(
      OUTPUT ${payload_dir}/payload.bin ${payload_dir}/payload.S
      COMMAND mkimage payload --kernel ${ARG_KERNEL} --compression ${ZEMRI_COMPRESSION} ${ARG_PAYLOAD_OPTIONS}
              --out-dir ${payload_dir}
      # The kernel file itself, not just its producer: a kernel replaced in place
      # must be repacked. Option changes rerun the step through its command line.
      DEPENDS mkimage ${ARG_KERNEL} ${ARG_DEPENDS}
      COMMENT "Compressing the kernel into ${payload_dir}/payload.bin")
  set_source_files_properties(${payload_dir}/payload.S PROPERTIES
      GENERATED TRUE OBJECT_DEPENDS ${payload_dir}/payload.bin)

  # The protected-mode part, linked at 0.
  add_executable(${name} ${payload_dir}/payload.S)
  get_property(libraries GLOBAL PROPERTY ZEMRI_LOADER_OBJECT_LIBRARIES)
  foreach(library ${libraries})
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${library}>)
  endforeach()
  get_property(keep GLOBAL PROPERTY ZEMRI_KEEP_SYMBOLS)
  foreach(symbol ${keep})
    target_link_options(${name} PRIVATE -Wl,--undefined=${symbol})
  endforeach()
  get_filename_component(elf_dir ${ARG_IMAGE} DIRECTORY)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name}.elf LINKER_LANGUAGE CXX
      LINK_DEPENDS ${ZEMRI_LOADER_SCRIPT})
  target_link_libraries(${name} PRIVATE zstd_image)
  target_link_options(${name} PRIVATE ${BOOT_IMAGE_LINK_OPTIONS}
      -Wl,-T,${ZEMRI_LOADER_SCRIPT} -Wl,-Map,$<TARGET_FILE:${name}>.map)

  # The link is only accepted after the checks: no load-time relocations, no
  # SSE/MMX/x87 code, no static constructors, copy-surviving state in initialised data.
  set(checked ${CMAKE_CURRENT_BINARY_DIR}/${name}.checked)
  add_custom_command(
      OUTPUT ${checked}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check_loader.py
              --survives-copy ${ZEMRI_SURVIVES_COPY_LIST} ${ZEMRI_LOADER_CHECK_OPTIONS} $<TARGET_FILE:${name}>
      COMMAND ${CMAKE_COMMAND} -E touch ${checked}
      DEPENDS ${name} ${PROJECT_SOURCE_DIR}/tools/check_loader.py ${ZEMRI_SURVIVES_COPY_LIST}
      COMMENT "Checking the linked ${name}.elf")

  add_custom_command(
      OUTPUT ${ARG_IMAGE}
      COMMAND mkimage image --loader $<TARGET_FILE:${name}> --version ${ZEMRI_VERSION_TEXT}
              --out ${ARG_IMAGE} --setup ${ZEMRI_SETUP_BIN}
      DEPENDS mkimage $<TARGET_FILE:${name}> ${checked} setup_bin ${ZEMRI_SETUP_BIN}
      COMMENT "Laying out ${ARG_IMAGE}")
endfunction()
