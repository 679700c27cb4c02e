# The host build: the stub's own sources compiled for Linux and linked against the in-memory
# firmware of test/firmware, with GoogleTest on top.

find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)

set(KV_HOST_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
# GCC 12 reports out-of-bounds copies inside the standard library's own vector code at -O2; the
# test code leans on those containers, the stub's sources do not.
set(KV_TEST_WARNINGS ${KV_HOST_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KV_TEST_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
if(KV_SANITIZE)
  set(KV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

include(${CMAKE_SOURCE_DIR}/cmake/stub-library.cmake)
kv_add_stub_library(kvstub_host)
target_compile_options(kvstub_host PRIVATE ${KV_HOST_WARNINGS} -fno-builtin -fno-strict-aliasing -fwrapv
                       -fno-rtti ${KV_SAN_FLAGS})
target_link_options(kvstub_host PUBLIC ${KV_SAN_FLAGS})

file(GLOB KV_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/test/firmware/*.cpp)
add_library(kvfirmware STATIC ${KV_FAKE_SOURCES})
target_include_directories(kvfirmware PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/test)
target_compile_definitions(kvfirmware PUBLIC KV_HOST)
target_compile_options(kvfirmware PRIVATE ${KV_TEST_WARNINGS} ${KV_SAN_FLAGS})
target_link_libraries(kvfirmware PUBLIC kvstub_host OpenSSL::Crypto Threads::Threads)

file(GLOB KV_TEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/test/boot/*.cpp
     ${CMAKE_SOURCE_DIR}/test/fundamental/*.cpp)
add_executable(kv_host_tests ${KV_TEST_SOURCES})
target_compile_options(kv_host_tests PRIVATE ${KV_TEST_WARNINGS} ${KV_SAN_FLAGS})
target_link_libraries(kv_host_tests PRIVATE kvfirmware GTest::gtest GTest::gtest_main)

include(GoogleTest)
gtest_discover_tests(kv_host_tests PROPERTIES LABELS host DISCOVERY_TIMEOUT 60)
