# Builds freestanding x86-64 EFI applications from C++ sources with clang (PE/COFF objects) and
# lld-link. The host build compiles the same sources for Linux; see the top-level CMakeLists.

find_program(KV_EFI_CXX NAMES clang++ clang++-14 REQUIRED)
find_program(KV_EFI_LINK NAMES lld-link lld-link-14 REQUIRED)

set(KV_EFI_TARGET x86_64-w64-windows-gnu)
set(KV_EFI_CXXFLAGS
    --target=${KV_EFI_TARGET} -std=c++20 -O2 -g0
    -ffreestanding -fno-exceptions -fno-rtti -mno-red-zone -fshort-wchar
    -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mno-stack-arg-probe -fstack-protector-strong
    -fno-strict-aliasing -fwrapv
    -Wall -Wextra -Werror -Wno-unused-parameter)

# add_efi_application(NAME <name> ENTRY <symbol> SOURCES <files...> [INCLUDES <dirs...>])
# produces ${CMAKE_BINARY_DIR}/<name>.efi
function(add_efi_application)
  cmake_parse_arguments(A "" "NAME;ENTRY" "SOURCES;INCLUDES" ${ARGN})
  set(objs)
  set(incflags)
  foreach(inc ${A_INCLUDES})
    list(APPEND incflags -I${inc})
  endforeach()
  foreach(src ${A_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REGEX REPLACE "\\.[^.]*$" "" module ${rel})
    string(REPLACE "/" "_" objname ${module})
    set(obj ${CMAKE_BINARY_DIR}/efi-obj/${A_NAME}/${objname}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/efi-obj/${A_NAME}
      COMMAND ${KV_EFI_CXX} ${KV_EFI_CXXFLAGS} ${incflags} "-DKV_MODULE=\"${module}\""
              -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "EFI ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/${A_NAME}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${KV_EFI_LINK} /nologo /machine:x64 /subsystem:efi_application /entry:${A_ENTRY}
            /nodefaultlib /dynamicbase /filealign:512 /opt:ref /debug:none
            /map:${CMAKE_BINARY_DIR}/${A_NAME}.map
            /alternatename:__stack_chk_guard=stack_guard
            /alternatename:__stack_chk_fail=stack_check_failed
            /out:${out} ${objs}
    DEPENDS ${objs}
    COMMENT "Linking ${A_NAME}.efi"
    VERBATIM)
  add_custom_target(${A_NAME} ALL DEPENDS ${out})
endfunction()
