# uefi_test_application(TARGET target OUTPUT file.efi MACHINE x86|x64 ENTRY symbol
#                       FLAGS flags... SOURCES files...)
# A UEFI application of the boot tests: PE files for the firmware, so they are
# compiled by clang for the UEFI target and linked by lld-link, not with the host
# toolchain; no library of any kind is linked. Common to all: freestanding C++
# on our own UEFI definitions.

find_program(UEFI_APP_CLANG NAMES clang++ clang++-14)
find_program(UEFI_APP_LLD_LINK NAMES lld-link lld-link-14)

set(UEFI_APP_COMMON_FLAGS
    -ffreestanding -fno-builtin -fno-stack-protector -mno-stack-arg-probe
    -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -std=c++20 -O2 -Wall -Wextra
    -I${PROJECT_SOURCE_DIR}/boot -I${PROJECT_SOURCE_DIR}/boot/include)

function(uefi_test_application)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;MACHINE;ENTRY" "FLAGS;SOURCES" ${ARGN})
  set(objects "")
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${stem}.obj)
    add_custom_command(OUTPUT ${object}
        COMMAND ${UEFI_APP_CLANG} ${ARG_FLAGS} ${UEFI_APP_COMMON_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
        DEPENDS ${source}
        DEPFILE ${object}.d
        COMMENT "Compiling ${stem} of ${ARG_TARGET} (UEFI ${ARG_MACHINE})"
        VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(OUTPUT ${ARG_OUTPUT}
      COMMAND ${UEFI_APP_LLD_LINK} /subsystem:efi_application /machine:${ARG_MACHINE} /entry:${ARG_ENTRY}
              /nodefaultlib /out:${ARG_OUTPUT} ${objects}
      DEPENDS ${objects}
      COMMENT "Linking ${ARG_TARGET}"
      VERBATIM)
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
