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

/* A NULL-terminated string array, released with everything in it when the owner goes out of
 * scope. */
struct string_array_owner {
        char16_t **p = nullptr;

        string_array_owner() = default;
        string_array_owner(const string_array_owner &) = delete;
        string_array_owner &operator=(const string_array_owner &) = delete;
        ~string_array_owner() { string_array_free(p); }
};

/* Appends a copy of s to a NULL-terminated array of n entries, growing it 16 entries at a time;
 * EFI_OUT_OF_RESOURCES, with the array unchanged, when its size would overflow. */
EFI_STATUS string_array_append(char16_t ***array, size_t *n, size_t *n_allocated, const char16_t *s);

/* compare_str16 as a comparator for sort_pointer_array. */
int compare_str16_entries(const void *a, const void *b);
