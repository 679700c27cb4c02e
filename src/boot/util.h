/* Runtime core: the firmware table globals, memory primitives, allocation that never fails back
 * to the caller, the stack guard, checked arithmetic and small shared types. */
#pragma once

#include "efi/efi.h"
#include "efi/protocol/simple-file-system.h"
#include "log.h"

extern "C" {
extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;
extern uint64_t stack_guard;
}

/* The memory primitives carry the standard names because the compiler's own generated code calls
 * them under those names. The host build links against a C library that owns those names, so
 * there the same code is compiled as kv_memcpy and friends and the stub's sources are pointed at
 * it; tests call the kv_ names directly. */
#if defined(KV_HOST)
extern "C" {
void *kv_memcpy(void *dest, const void *src, size_t n);
void *kv_memset(void *dest, int value, size_t n);
int kv_memcmp(const void *a, const void *b, size_t n);
void *kv_memchr(const void *p, int value, size_t n);
}
#  if defined(KV_STUB_SOURCE)
#    define memcpy kv_memcpy
#    define memset kv_memset
#    define memcmp kv_memcmp
#    define memchr kv_memchr
#  endif
#else
extern "C" {
void *memcpy(void *dest, const void *src, size_t n);
void *memset(void *dest, int value, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *p, int value, size_t n);
}
#endif

struct page_allocation {
        EFI_PHYSICAL_ADDRESS addr;
        uint64_t n_pages;
};

/* A pointer and a byte length: the kernel image and every initrd piece. */
struct iovec {
        void *iov_base;
        size_t iov_len;
};

static inline bool iovec_is_set(const struct iovec *iov) {
        return iov && iov->iov_base && iov->iov_len > 0;
}

static inline bool iovec_is_valid(const struct iovec *iov) {
        return iov && (iov->iov_base || iov->iov_len == 0);
}

#define PHYSICAL_ADDRESS_TO_POINTER(addr) ((void *) (uintptr_t) (addr))
#define POINTER_TO_PHYSICAL_ADDRESS(ptr) ((EFI_PHYSICAL_ADDRESS) (uintptr_t) (ptr))

#define ELEMENTSOF(x) (sizeof(x) / sizeof((x)[0]))
#define ALIGN_TO(l, ali) (((l) + (ali) - 1) & ~((ali) - 1))

#define ADD_OVERFLOW(a, b, r) __builtin_add_overflow((a), (b), (r))
#define MUL_OVERFLOW(a, b, r) __builtin_mul_overflow((a), (b), (r))

/* Explicit little-endian access to on-disk and in-memory formats, at any alignment. */
static inline uint16_t unaligned_read_le16(const void *p) {
        const uint8_t *b = (const uint8_t *) p;
        return (uint16_t) (b[0] | b[1] << 8);
}
static inline uint32_t unaligned_read_le32(const void *p) {
        const uint8_t *b = (const uint8_t *) p;
        return (uint32_t) b[0] | (uint32_t) b[1] << 8 | (uint32_t) b[2] << 16 | (uint32_t) b[3] << 24;
}
static inline void unaligned_write_le32(void *p, uint32_t v) {
        uint8_t *b = (uint8_t *) p;
        for (size_t i = 0; i < 4; i++)
                b[i] = (uint8_t) (v >> (8 * i));
}

template <typename T> constexpr T min_u(T a, T b) {
        return a < b ? a : b;
}
template <typename T> constexpr T max_u(T a, T b) {
        return a > b ? a : b;
}

void *xmalloc(size_t size);

static inline void *xmalloc_multiply(size_t n, size_t size) {
        if (MUL_OVERFLOW(size, n, &size))
                efi_assert("MUL_ASSIGN_SAFE(&size, n)", "src/boot/util.h", __LINE__, __func__);
        return xmalloc(size);
}

template <typename T> static inline T *xnew(size_t n = 1) {
        return (T *) xmalloc_multiply(n, sizeof(T));
}

static inline page_allocation xmalloc_pages(
                EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uint64_t n_pages, EFI_PHYSICAL_ADDRESS addr) {
        if (BS->AllocatePages(type, memory_type, n_pages, &addr) != EFI_SUCCESS)
                efi_assert("BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS",
                           "src/boot/util.h", __LINE__, __func__);
        return page_allocation{ addr, n_pages };
}

/* Typed protocol lookups: the GUID follows from the structure. */
template <typename T> static inline EFI_STATUS handle_protocol(EFI_HANDLE handle, T **ret) {
        return BS->HandleProtocol(handle, guid_of<T>(), (void **) ret);
}

template <typename T> static inline EFI_STATUS locate_protocol(T **ret) {
        return BS->LocateProtocol(guid_of<T>(), nullptr, (void **) ret);
}

/* A pool block with one owner, released with FreePool when the owner goes out of scope. */
template <typename T> struct pool_ptr {
        T *p = nullptr;

        pool_ptr() = default;
        explicit pool_ptr(T *q) : p(q) {}
        pool_ptr(const pool_ptr &) = delete;
        pool_ptr &operator=(const pool_ptr &) = delete;
        ~pool_ptr() { reset(); }

        void reset(T *q = nullptr) {
                if (p)
                        BS->FreePool((void *) p);
                p = q;
        }
        T *release() {
                T *q = p;
                p = nullptr;
                return q;
        }
        T *get() const { return p; }
        T **out() {
                reset();
                return &p;
        }
        explicit operator bool() const { return p != nullptr; }
        T *operator->() const { return p; }
        template <typename U = T> U &operator[](size_t i) const { return p[i]; }
};

void seed_stack_guard(void);
extern "C" [[noreturn]] void stack_check_failed(void);

/* The run-time address of the stub's own image base. */
uintptr_t image_load_address(void);

/* Stable in-place sort of a pointer array; the comparator gets the stored pointers. */
typedef int (*compare_pointer_func_t)(const void *a, const void *b);
void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare);

/* Forward slashes become backslashes and runs of separators one backslash, in place. */
void convert_efi_path(char16_t *path);

/* An open file or directory, closed through its own Close member when the owner goes out of scope. */
struct file_ptr {
        EFI_FILE_PROTOCOL *p = nullptr;

        file_ptr() = default;
        explicit file_ptr(EFI_FILE_PROTOCOL *q) : p(q) {}
        file_ptr(const file_ptr &) = delete;
        file_ptr &operator=(const file_ptr &) = delete;
        ~file_ptr() { reset(); }

        void reset(EFI_FILE_PROTOCOL *q = nullptr) {
                if (p)
                        p->Close(p);
                p = q;
        }
        EFI_FILE_PROTOCOL *release() {
                EFI_FILE_PROTOCOL *q = p;
                p = nullptr;
                return q;
        }
        EFI_FILE_PROTOCOL *get() const { return p; }
        EFI_FILE_PROTOCOL **out() {
                reset();
                return &p;
        }
        explicit operator bool() const { return p != nullptr; }
        EFI_FILE_PROTOCOL *operator->() const { return p; }
};

/* Files and directories on the firmware's file-system volumes. Nothing here logs; every failure
 * comes back as the status and the caller decides what to say. */
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file);
EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const char16_t *path, EFI_FILE_PROTOCOL **ret);
/* Steps through a directory with one reusable entry block; at the end the block is released and
 * *buffer is null again. A caller that stops early or meets an error frees the block itself. */
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size);

/* Whether a directory entry names a regular file whose name is not hidden, is plain ASCII (it
 * ends up in device paths, messages and cpio member names) and has at most max_units units. The
 * name is bounded by the entry block the firmware filled. */
bool dirent_is_plain_file(const EFI_FILE_INFO *entry, size_t entry_size, size_t max_units);
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret);
/* Reads a whole file into a new pool block, followed by 2 zero bytes (3 when the size is odd), so
 * that it reads as an 8-bit and as a UTF-16 string; ret_size (may be null) gets the bytes read. */
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, char **ret, size_t *ret_size);
