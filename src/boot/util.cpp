#include "util.h"

#include "efi/protocol/rng.h"
#include "log.h"

extern "C" {
EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

/* Fixed at build time; replaced from the firmware's RNG, or mixed with the load address, at
 * start-up. */
uint64_t stack_guard = UINT64_C(0x6b9a1c3e5f27d048);
}

#if defined(KV_HOST)
#  define KV_MEM(name) kv_##name
#else
#  define KV_MEM(name) name
#endif

extern "C" void *KV_MEM(memcpy)(void *dest, const void *src, size_t n) {
        if (!dest || !src || n == 0)
                return dest;
        if (BS) {
                BS->CopyMem(dest, src, n);
                return dest;
        }
        uint8_t *d = (uint8_t *) dest;
        const uint8_t *s = (const uint8_t *) src;
        for (size_t i = 0; i < n; i++)
                d[i] = s[i];
        return dest;
}

extern "C" void *KV_MEM(memset)(void *dest, int value, size_t n) {
        if (!dest || n == 0)
                return dest;
        if (BS) {
                BS->SetMem(dest, n, (uint8_t) value);
                return dest;
        }
        uint8_t *d = (uint8_t *) dest;
        for (size_t i = 0; i < n; i++)
                d[i] = (uint8_t) value;
        return dest;
}

extern "C" int KV_MEM(memcmp)(const void *a, const void *b, size_t n) {
        /* Null sorts first; two nulls are equal. */
        if (!a || !b)
                return (uintptr_t) a < (uintptr_t) b ? -1 : (uintptr_t) a > (uintptr_t) b ? 1 : 0;
        const uint8_t *x = (const uint8_t *) a, *y = (const uint8_t *) b;
        for (size_t i = 0; i < n; i++)
                if (x[i] != y[i])
                        return x[i] < y[i] ? -1 : 1;
        return 0;
}

extern "C" void *KV_MEM(memchr)(const void *p, int value, size_t n) {
        if (!p)
                return nullptr;
        const uint8_t *q = (const uint8_t *) p;
        for (size_t i = 0; i < n; i++)
                if (q[i] == (uint8_t) value)
                        return (void *) (q + i);
        return nullptr;
}

void *xmalloc(size_t size) {
        void *p = nullptr;
        if (BS->AllocatePool(EfiLoaderData, size, &p) != EFI_SUCCESS)
                efi_assert("BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS", KV_MODULE, __LINE__,
                           __func__);
        return p;
}

#if defined(KV_HOST)
extern "C" char __executable_start;
uintptr_t image_load_address(void) {
        return (uintptr_t) &__executable_start;
}
#else
extern "C" const char __ImageBase;
uintptr_t image_load_address(void) {
        return (uintptr_t) &__ImageBase;
}
#endif

/* The guard changes while this runs, so it must not carry the check itself. */
__attribute__((no_stack_protector)) void seed_stack_guard(void) {
        EFI_RNG_PROTOCOL *rng = nullptr;
        if (locate_protocol(&rng) == EFI_SUCCESS && rng) {
                (void) rng->GetRNG(rng, nullptr, sizeof(stack_guard), (UINT8 *) &stack_guard);
                return;
        }
        stack_guard ^= (uint64_t) image_load_address();
}

extern "C" [[noreturn]] void stack_check_failed(void) {
        halt_with_message(u"korvane-boot: Stack check failed, halting.");
}

#if !defined(KV_HOST)
/* The compiler's other failure entry; nothing in the stub calls it directly. */
extern "C" [[noreturn]] void __stack_chk_fail_local(void) {
        stack_check_failed();
}
#endif

void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare) {
        assert(array || n_members == 0);
        assert(compare);

        if (n_members <= 1)
                return;

        for (size_t i = 1; i < n_members; i++) {
                void *entry = array[i];
                size_t k = i;
                for (; k > 0 && compare(array[k - 1], entry) > 0; k--)
                        array[k] = array[k - 1];
                array[k] = entry;
        }
}

void convert_efi_path(char16_t *path) {
        assert(path);

        size_t to = 0;
        for (size_t from = 0; path[from] != u'\0'; from++) {
                bool sep = path[from] == u'/' || path[from] == u'\\';
                if (sep && to > 0 && path[to - 1] == u'\\')
                        continue;
                path[to++] = sep ? u'\\' : path[from];
        }
        path[to] = u'\0';
}
