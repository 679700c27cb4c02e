/*
 * Tests for a suffix on NUL-terminated UTF-16 strings, folding only A to Z, so other letters must
 * match exactly.
 */
#include "string-util-fundamental.h"

static char16_t fold_ascii(char16_t c) {
        return c >= u'A' && c <= u'Z' ? (char16_t) (c - u'A' + u'a') : c;
}

const char16_t *endswith_no_case(const char16_t *s, const char16_t *suffix) {
        assert(suffix);

        size_t ls = 0, lx = 0;
        while (s[ls])
                ls++;
        while (suffix[lx])
                lx++;

        if (lx == 0)
                return s + ls;
        // Without this check the pointer below would start before s.
        if (ls < lx)
                return nullptr;

        const char16_t *p = s + ls - lx;
        for (size_t i = 0; i < lx; i++)
                if (fold_ascii(p[i]) != fold_ascii(suffix[i]))
                        return nullptr;
        return p;
}
