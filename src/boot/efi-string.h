/* The formatting engine and the UTF-16 and 8-bit string operations. */
#pragma once

#include <stdarg.h>

#include "efi/efi.h"

char16_t *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool ret);
char16_t *xformat_str16(const char *format, ...);

size_t strlen8(const char *s);
size_t strlen16(const char16_t *s);
size_t strnlen8(const char *s, size_t n);
size_t strnlen16(const char16_t *s, size_t n);

int compare_str16(const char16_t *a, const char16_t *b);
int compare_str16_no_case(const char16_t *a, const char16_t *b);
int compare_str8_n(const char *a, const char *b, size_t n);

char *xdup_str8_n(const char *s, size_t n);
char16_t *xdup_str16_n(const char16_t *s, size_t n);
static inline char16_t *xdup_str16(const char16_t *s) {
        return xdup_str16_n(s, SIZE_MAX);
}
char16_t *xutf8_to_str16_n(const char *s, size_t n);

void normalize_cmdline16(char16_t *s);

/* Releases every element up to the first null one, then the array. */
void string_array_free(char16_t **array);
