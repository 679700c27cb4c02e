/* What the harness's own small EFI applications need from a runtime they do not link: the
 * stack-protector guard and the copies and fills the compiler may lower to calls. Each
 * application says for itself what a failed stack check does (__stack_chk_fail). */

#include <stddef.h>
#include <stdint.h>

extern "C" uintptr_t __stack_chk_guard = 0x4b56e2e3d4c5b6a7u;

extern "C" void *memset(void *d, int c, size_t n) {
        auto *p = (uint8_t *) d;
        while (n--)
                *p++ = (uint8_t) c;
        return d;
}

extern "C" void *memcpy(void *d, const void *s, size_t n) {
        auto *p = (uint8_t *) d;
        auto *q = (const uint8_t *) s;
        while (n--)
                *p++ = *q++;
        return d;
}
