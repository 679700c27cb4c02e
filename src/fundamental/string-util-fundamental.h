#pragma once

#include "macro-fundamental.h"

/* Where in s the suffix starts, ASCII letters folded; the position of s's NUL for an empty
 * suffix; null when s does not end in it. */
const char16_t *endswith_no_case(const char16_t *s, const char16_t *suffix);
