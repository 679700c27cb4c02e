/*
 * Supplies the low-level groundwork for the boot code: byte operations, pool allocation,
 * stack-guard seeding, pointer sorting, path clean-up and file access through the firmware. The
 * global BS is shared state: memcpy and memset go through it once it is set and fall back to byte
 * loops while it is null, whereas xmalloc, readdir and the file readers need it set beforehand. A
 * file read runs from file_read through file_handle_read, which takes the size from get_file_info,
 * to chunked_read. Handles and buffers sit in owning pointers and are released to the caller only
 * on success, so the early returns free them.
 */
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
// The host build prefixes these functions, so memcpy becomes kv_memcpy and does not collide with
// the C library's. The other build needs the plain names, because compilers emit calls to them
// even where the source has none.
#  define KV_MEM(name) kv_##name
#else
#  define KV_MEM(name) name
#endif

// The fallback loop copies forwards, so the ranges must not overlap. A null pointer on either side
// makes the call do nothing.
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
        // Bytes are compared unsigned, so 0x80 sorts after 0x7F whatever the signedness of char.
        const uint8_t *x = (const uint8_t *) a, *y = (const uint8_t *) b;
        for (size_t i = 0; i < n; i++)
                if (x[i] != y[i])
                        return x[i] < y[i] ? -1 : 1;
        return 0;
}

// The value is cut to one byte before comparing, so -1 finds 0xFF. A zero length yields null.
extern "C" void *KV_MEM(memchr)(const void *p, int value, size_t n) {
        if (!p)
                return nullptr;
        const uint8_t *q = (const uint8_t *) p;
        for (size_t i = 0; i < n; i++)
                if (q[i] == (uint8_t) value)
                        return (void *) (q + i);
        return nullptr;
}

// Failure goes to efi_assert and not back to the caller, so callers here use the result without a
// null check. The memory is not cleared, and it is given back with BS->FreePool.
void *xmalloc(size_t size) {
        void *p = nullptr;
        if (BS->AllocatePool(EfiLoaderData, size, &p) != EFI_SUCCESS)
                efi_assert("BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS", KV_MODULE, __LINE__,
                           __func__);
        return p;
}

#if defined(KV_HOST)
extern "C" char __executable_start;
// Only the address of this linker-provided symbol matters; its contents are never read.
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
        // Without an RNG protocol, the load address is the only thing that makes the guard differ
        // from its built-in value.
        stack_guard ^= (uint64_t) image_load_address();
}

// The frame that led here is already damaged, so this halts and never returns through it.
extern "C" [[noreturn]] void stack_check_failed(void) {
        halt_with_message(u"korvane-boot: Stack check failed, halting.");
}

#if !defined(KV_HOST)
/* The compiler's other failure entry; nothing in the stub calls it directly. */
extern "C" [[noreturn]] void __stack_chk_fail_local(void) {
        stack_check_failed();
}
#endif

// An insertion sort that works in place and needs no allocation. Its cost grows with the square of
// the count, which suits short lists.
void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare) {
        assert(array || n_members == 0);
        assert(compare);

        if (n_members <= 1)
                return;

        for (size_t i = 1; i < n_members; i++) {
                void *entry = array[i];
                size_t k = i;
                // Larger entries move up one place until the slot for entry is found: with 1, 3
                // and then 2, the 3 moves up and 2 lands between them. The strict comparison keeps
                // equal entries in their original order.
                for (; k > 0 && compare(array[k - 1], entry) > 0; k--)
                        array[k] = array[k - 1];
                array[k] = entry;
        }
}

// Rewrites the path in place, turning slashes into backslashes and folding runs of separators into
// one: "/a//b/" becomes "\\a\\b\\". The result never grows, because the write index cannot pass
// the read index. A trailing separator stays.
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

/* The fixed part of EFI_FILE_INFO and a name of 255 units with its NUL. */
static constexpr size_t file_info_initial_size = offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(char16_t);
static constexpr uint64_t file_read_max = UINT64_C(16) * 1024 * 1024 * 1024;
static constexpr size_t file_read_chunk = 1024 * 1024;

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file) {
        assert(ret_file);

        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
        EFI_STATUS err = handle_protocol(device, &volume);
        if (err != EFI_SUCCESS)
                return err;

        EFI_FILE_PROTOCOL *root = nullptr;
        err = volume->OpenVolume(volume, &root);
        if (err == EFI_SUCCESS)
                *ret_file = root;
        return err;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const char16_t *path, EFI_FILE_PROTOCOL **ret) {
        assert(root);

        /* The firmware may leave a handle behind even when Open fails; the owner closes it. */
        file_ptr dir;
        EFI_STATUS err = root->Open(root, dir.out(), path, EFI_FILE_MODE_READ, 0);
        if (err != EFI_SUCCESS)
                return err;

        pool_ptr<EFI_FILE_INFO> info;
        err = get_file_info(dir.get(), info.out());
        if (err != EFI_SUCCESS)
                return err;
        // Open also succeeds on an ordinary file, so the attribute decides. On this refusal dir
        // closes the handle and *ret stays untouched.
        if (!(info->Attribute & EFI_FILE_DIRECTORY))
                return EFI_LOAD_ERROR;

        *ret = dir.release();
        return EFI_SUCCESS;
}

// Meant to be called repeatedly with the same buffer pair, starting from a null *buffer. The end
// of the directory is reported as EFI_SUCCESS with *buffer null; after an error the buffer still
// belongs to the caller. *buffer_size is the allocated capacity, not the length of the entry just
// read.
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size) {
        assert(handle);
        assert(buffer);
        assert(buffer_size);

        if (!*buffer) {
                *buffer = (EFI_FILE_INFO *) xmalloc(file_info_initial_size);
                *buffer_size = file_info_initial_size;
        }

        UINTN size = *buffer_size;
        EFI_STATUS err = handle->Read(handle, &size, *buffer);
        if (err == EFI_BUFFER_TOO_SMALL) {
                /* The firmware has put the size this entry needs into size. */
                BS->FreePool(*buffer);
                *buffer = (EFI_FILE_INFO *) xmalloc(size);
                *buffer_size = size;
                // A read refused for lack of room does not advance the directory position, so this
                // fetches the same entry.
                err = handle->Read(handle, &size, *buffer);
        }

        if (err == EFI_SUCCESS && size == 0) {
                BS->FreePool(*buffer);
                *buffer = nullptr;
                *buffer_size = 0;
        }
        return err;
}

EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret) {
        assert(handle);
        assert(ret);

        static constexpr EFI_GUID file_info_id = EFI_FILE_INFO_ID;
        UINTN size = file_info_initial_size;
        pool_ptr<EFI_FILE_INFO> info((EFI_FILE_INFO *) xmalloc(size));
        EFI_STATUS err = handle->GetInfo(handle, &file_info_id, &size, info.get());
        if (err == EFI_BUFFER_TOO_SMALL) {
                // The old buffer is freed before the larger one is requested, so the two never
                // exist together; size already holds what the firmware asked for.
                info.reset();
                info.reset((EFI_FILE_INFO *) xmalloc(size));
                err = handle->GetInfo(handle, &file_info_id, &size, info.get());
        }
        if (err != EFI_SUCCESS)
                return err;

        *ret = info.release();
        return EFI_SUCCESS;
}

/* Reads up to *size bytes in bounded firmware calls; *size becomes the number actually read. A
 * firmware that delivers nothing before the end ends the read early. */
static EFI_STATUS chunked_read(EFI_FILE_PROTOCOL *handle, size_t *size, void *buf) {
        assert(handle);

        size_t position = 0, remaining = *size;
        while (remaining > 0) {
                // A file of 2.5 MiB takes three calls, of 1 MiB, 1 MiB and 0.5 MiB.
                UINTN requested = min_u(remaining, file_read_chunk);
                // Read overwrites chunk with the delivered count, so requested keeps the offered
                // size for the check below.
                UINTN chunk = requested;
                EFI_STATUS err = handle->Read(handle, &chunk, (uint8_t *) buf + position);
                if (err != EFI_SUCCESS)
                        return err;
                if (chunk == 0)
                        break;
                /* A firmware that claims more than it was offered may have written past the
                 * chunk; nothing read after that can be trusted. */
                if (chunk > requested)
                        efi_assert("chunk <= remaining", KV_MODULE, __LINE__, __func__);
                position += chunk;
                remaining -= chunk;
        }

        *size = position;
        return EFI_SUCCESS;
}

static EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, char **ret, size_t *ret_size) {
        assert(handle);

        // Copied out so that the info buffer is freed at the end of the block, before the contents
        // are allocated.
        uint64_t file_size;
        {
                pool_ptr<EFI_FILE_INFO> info;
                EFI_STATUS err = get_file_info(handle, info.out());
                if (err != EFI_SUCCESS)
                        return err;
                file_size = info->FileSize;
        }
        // This also keeps the addition of extra below from wrapping around.
        if (file_size > file_read_max)
                return EFI_BAD_BUFFER_SIZE;

        /* Room for a NUL byte and a whole NUL unit at an even offset behind the contents. The
         * file comes from a volume anyone may write: one the pool cannot hold is refused, not
         * allowed to halt the boot. */
        size_t extra = 2 + file_size % 2;
        pool_ptr<char> buf;
        if (BS->AllocatePool(EfiLoaderData, file_size + extra, (void **) buf.out()) != EFI_SUCCESS)
                return EFI_OUT_OF_RESOURCES;

        // From here n is the count actually read, which is what *ret_size reports, without the
        // padding.
        size_t n = file_size;
        if (n > 0) {
                EFI_STATUS err = chunked_read(handle, &n, buf.get());
                if (err != EFI_SUCCESS)
                        return err;
        }
        // With 5 bytes read in full, extra is 3 and bytes 5 to 7 become zero: byte 5 ends a char
        // string, and bytes 6 and 7 form the aligned char16_t terminator. An empty file still
        // yields a valid two-byte buffer.
        memset(buf.get() + n, 0, extra);

        *ret = buf.release();
        if (ret_size)
                *ret_size = n;
        return EFI_SUCCESS;
}

// The caller owns *ret and must free it to the pool; ret_size may be null. On failure neither
// output is written.
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const char16_t *name, char **ret, size_t *ret_size) {
        assert(dir);
        assert(name);
        assert(ret);

        file_ptr handle;
        EFI_STATUS err = dir->Open(dir, handle.out(), name, EFI_FILE_MODE_READ, 0);
        if (err != EFI_SUCCESS)
                return err;

        return file_handle_read(handle.get(), ret, ret_size);
}

// Accepts a directory entry only if it is not a directory and its name is pure ASCII, does not
// start with a dot and has at most max_units units, not counting the NUL.
bool dirent_is_plain_file(const EFI_FILE_INFO *entry, size_t entry_size, size_t max_units) {
        if (!entry || entry_size < offsetof(EFI_FILE_INFO, FileName) + sizeof(char16_t))
                return false;
        if (entry->FileName[0] == u'.')
                return false;
        if (entry->Attribute & EFI_FILE_DIRECTORY)
                return false;

        // The scan is bounded by the entry's own size and not by trust in a terminator. With 12
        // bytes behind the fixed part, room is 6: five units and a NUL pass, six units without one
        // are refused.
        size_t room = (entry_size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(char16_t);
        size_t n = 0;
        while (n < room && entry->FileName[n] != u'\0')
                n++;
        if (n == room)
                return false;
        for (size_t i = 0; i < n; i++)
                if (entry->FileName[i] > 0x7F)
                        return false;
        return n <= max_units;
}
