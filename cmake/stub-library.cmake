# The stub's own sources as one static library for a build on the host (the tests, the fuzz
# targets): each file names its module in log and assertion messages, as in the EFI build.
function(kv_add_stub_library name)
  add_library(${name} STATIC ${KV_STUB_SOURCES})
  target_compile_definitions(${name} PUBLIC KV_HOST PRIVATE KV_STUB_SOURCE)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(src ${KV_STUB_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REGEX REPLACE "\\.[^.]*$" "" module ${rel})
    set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS "KV_MODULE=\"${module}\"")
  endforeach()
endfunction()
