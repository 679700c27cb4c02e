/* Assertions shared by the firmware-free code and the firmware-facing code. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The module path of the source file as the build records it ("src/boot/stub"); the build
 * defines it for every source. */
#ifndef KV_MODULE
#  define KV_MODULE "unknown"
#endif

[[noreturn]] void efi_assert(const char *expr, const char *file, unsigned line, const char *function);

#undef assert
#define assert(expr)                                                                                   \
        do {                                                                                           \
                if (__builtin_expect(!(expr), 0))                                                      \
                        efi_assert(#expr, KV_MODULE, __LINE__, __func__);                              \
        } while (false)

#define assert_not_reached() efi_assert("Code should not be reached", KV_MODULE, __LINE__, __func__)
