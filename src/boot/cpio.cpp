/*
 * Builds cpio archives in pool memory, from one block of data or from the files of a directory.
 * Both entry points, pack_cpio_literal and pack_cpio, go through the same steps: directory members
 * first, then file members, then the trailer. The steps share an inode counter, a buffer pointer
 * and a size. Each step moves the archive into a larger block, so a pointer into it does not
 * survive the next call. The size stays a multiple of 4 between members, and the padding depends
 * on that. pack_cpio also measures the finished archive before handing it over.
 */
#include "cpio.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "log.h"
#include "measure.h"
#include "../fundamental/string-util-fundamental.h"

/* Header fields up to and including "check"; the name starts right after. */
static constexpr size_t CPIO_HEADER_SIZE = 110;
// The "newc" format: 6 magic digits and 13 words of 8 hex digits make the 110 header bytes.
static constexpr char CPIO_MAGIC[] = "070701";

/* The trailer is a fixed member; its namesize is written with an upper-case digit. */
static constexpr char cpio_trailer[] = "070701"
                                       "00000000"
                                       "00000000"
                                       "00000000"
                                       "00000000"
                                       "00000001"
                                       "00000000"
                                       "00000000"
                                       "00000000"
                                       "00000000"
                                       "00000000"
                                       "00000000"
                                       "0000000B"
                                       "00000000"
                                       "TRAILER!!!\0\0\0";
// 110 header bytes, 11 for the name with its NUL (the 0000000B above) and 3 of padding. The
// literal spells out three zeros and its implicit terminator is the fourth.
static_assert(sizeof(cpio_trailer) == 124, "the trailer is 124 bytes with its padding");

// Fills eight digits from the right, lowest four bits last: 0x1A4 becomes "000001a4". No NUL is
// written; the return value is where the next field goes.
char *write_cpio_word(char *p, uint32_t v) {
        static constexpr char hex[] = "0123456789abcdef";
        assert(p);

        for (int i = 0; i < 8; i++)
                p[7 - i] = hex[(v >> (4 * i)) & 0xF];
        return p + 8;
}

// Pads by the distance from start, not by the address: offset 121 gets three zeros, offset 124
// none. The caller must have reserved the room.
char *pad4(char *p, const char *start) {
        assert(p);
        assert(start);
        assert(p >= start);

        while ((p - start) % 4 != 0)
                *p++ = 0;
        return p;
}

// Adding 3 and clearing the low two bits turns 5 into 8 and leaves 8 as it is. Returns false, with
// *ret unset, when the addition would wrap.
static bool round_up4(size_t n, size_t *ret) {
        if (ADD_OVERFLOW(n, (size_t) 3, &n))
                return false;
        *ret = n & ~(size_t) 3;
        return true;
}

/* Moves the archive into a block that has room for `grow` more bytes and returns where those
 * bytes start. */
static char *cpio_grow(void **cpio_buffer, size_t cpio_buffer_size, size_t grow) {
        // The sum is not checked here, so callers test it for overflow first. They also update the
        // size themselves once the new bytes are written.
        char *n = (char *) xmalloc(cpio_buffer_size + grow);
        if (*cpio_buffer) {
                memcpy(n, *cpio_buffer, cpio_buffer_size);
                BS->FreePool(*cpio_buffer);
        }
        *cpio_buffer = n;
        return n + cpio_buffer_size;
}

// Writes exactly 110 bytes without a terminator. namesize counts the name's NUL; filesize is the
// unpadded length.
static char *write_cpio_header(char *p, uint32_t ino, uint32_t mode, uint32_t filesize, uint32_t namesize) {
        memcpy(p, CPIO_MAGIC, 6);
        p += 6;
        p = write_cpio_word(p, ino);
        p = write_cpio_word(p, mode);
        p = write_cpio_word(p, 0); /* uid */
        p = write_cpio_word(p, 0); /* gid */
        p = write_cpio_word(p, 1); /* nlink */
        p = write_cpio_word(p, 0); /* mtime */
        p = write_cpio_word(p, filesize);
        p = write_cpio_word(p, 0); /* devmajor */
        p = write_cpio_word(p, 0); /* devminor */
        p = write_cpio_word(p, 0); /* rdevmajor */
        p = write_cpio_word(p, 0); /* rdevminor */
        p = write_cpio_word(p, namesize);
        return write_cpio_word(p, 0); /* check */
}

/* The kernel takes names as bytes; ours must be plain ASCII so that narrowing keeps them. */
static char *mangle_filename(char *p, const char16_t *f) {
        for (; *f != u'\0'; f++) {
                // pack_cpio_one passes its name straight on, so a caller has to filter out
                // non-ASCII names beforehand or end up in this assertion.
                assert(*f <= 0x7fu);
                *p++ = (char) *f;
        }
        *p++ = '\0';
        return p;
}

EFI_STATUS pack_cpio_one(const char16_t *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, uint32_t *inode_counter,
                         void **cpio_buffer, size_t *cpio_buffer_size) {
        assert(fname);
        assert(contents || contents_size == 0);
        assert(inode_counter);
        assert(cpio_buffer);
        assert(cpio_buffer_size);

        // The header's size field holds 32 bits. This check and those below run before the buffer
        // is touched, so an error leaves the archive, its size and the counter as they were.
        if (contents_size > UINT32_MAX)
                return EFI_LOAD_ERROR;
        // The counter is incremented after use and would wrap to 0 here.
        if (*inode_counter == UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        size_t namesize, l, c;
        // Prefix, "/", name and NUL: "a/b" with "x.cred" gives 3 + 1 + 6 + 1 = 11.
        if (ADD_OVERFLOW(strlen8(target_dir_prefix), (size_t) 1, &namesize) ||
            ADD_OVERFLOW(namesize, strlen16(fname), &namesize) || ADD_OVERFLOW(namesize, (size_t) 1, &namesize) ||
            namesize > UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;
        // Header with name and contents are rounded separately, because the data must itself start
        // on a multiple of 4. With namesize 11 and 5 bytes of data, 121 becomes 124, 5 becomes 8,
        // and l is 132.
        if (ADD_OVERFLOW(CPIO_HEADER_SIZE, namesize, &l) || !round_up4(l, &l) || !round_up4(contents_size, &c) ||
            ADD_OVERFLOW(l, c, &l))
                return EFI_OUT_OF_RESOURCES;
        size_t total;
        if (ADD_OVERFLOW(*cpio_buffer_size, l, &total))
                return EFI_OUT_OF_RESOURCES;

        char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, l);

        // 0x8000 is the file type bit of a regular file; access_mode supplies the permissions, so
        // 0444 gives 0x8124.
        a = write_cpio_header(a, *inode_counter, access_mode | 0x8000, (uint32_t) contents_size, (uint32_t) namesize);
        (*inode_counter)++;

        size_t dl = strlen8(target_dir_prefix);
        // Copied without its NUL, since the slash and the file name continue the same string;
        // mangle_filename ends it.
        memcpy(a, target_dir_prefix, dl);
        a += dl;
        *a++ = '/';
        a = mangle_filename(a, fname);

        // Measuring from the start of the archive is the same as measuring from this member only
        // because the size before it was a multiple of 4.
        a = pad4(a, (const char *) *cpio_buffer);

        if (contents && contents_size > 0) {
                memcpy(a, contents, contents_size);
                a += contents_size;
        }

        a = pad4(a, (const char *) *cpio_buffer);

        // Ties the bytes written to the size computed above. A change to the layout has to be made
        // in both places.
        assert(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
        *cpio_buffer_size += l;
        return EFI_SUCCESS;
}

// Appends a directory member, which is a header and a name with no data. As in pack_cpio_one,
// errors are returned before anything changes.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size) {
        assert(inode_counter);
        assert(cpio_buffer);
        assert(cpio_buffer_size);

        if (*inode_counter == UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        size_t namesize, l, total;
        if (ADD_OVERFLOW(strlen8(path), (size_t) 1, &namesize) || namesize > UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;
        if (ADD_OVERFLOW(CPIO_HEADER_SIZE, namesize, &l) || !round_up4(l, &l) ||
            ADD_OVERFLOW(*cpio_buffer_size, l, &total))
                return EFI_OUT_OF_RESOURCES;

        char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, l);

        // 0x4000 marks a directory: mode 0555 gives 0x416D.
        a = write_cpio_header(a, *inode_counter, access_mode | 0x4000, 0, (uint32_t) namesize);
        (*inode_counter)++;

        // namesize includes the terminator, so this copy brings the NUL along.
        memcpy(a, path, namesize);
        a += namesize;

        a = pad4(a, (const char *) *cpio_buffer);

        assert(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
        *cpio_buffer_size += l;
        return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size) {
        assert(inode_counter);
        assert(cpio_buffer);
        assert(cpio_buffer_size);

        /* Every leading component needs its own directory member before anything below it. */
        for (const char *p = path; *p != '\0'; p++) {
                // Cuts at each slash that ends a component; a leading slash and repeated ones are
                // passed over. "a/b/c" yields "a" and "a/b" here with mode 0555, and the full path
                // below with dir_mode.
                if (*p != '/' || p == path || p[-1] == '/')
                        continue;

                pool_ptr<char> t(xdup_str8_n(path, p - path));
                // Members packed before a failure stay in the buffer, which remains the caller's
                // to free.
                if (pack_cpio_dir(t.get(), 0555, inode_counter, cpio_buffer, cpio_buffer_size) != EFI_SUCCESS)
                        return EFI_OUT_OF_RESOURCES;
        }

        return pack_cpio_dir(path, dir_mode, inode_counter, cpio_buffer, cpio_buffer_size);
}

// Closes the archive, so it comes after the last member. There is no status to return: a size
// overflow ends in the assertion.
void pack_cpio_trailer(void **cpio_buffer, size_t *cpio_buffer_size) {
        assert(cpio_buffer);
        assert(cpio_buffer_size);

        size_t total;
        if (ADD_OVERFLOW(*cpio_buffer_size, sizeof(cpio_trailer), &total))
                assert_not_reached();

        char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, sizeof(cpio_trailer));
        memcpy(a, cpio_trailer, sizeof(cpio_trailer));
        *cpio_buffer_size = total;
}

EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const char16_t *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             struct iovec *ret_buffer) {
        assert(data || data_size == 0);
        assert(target_filename);

        // Numbering starts at 1 and each member takes the next value, so no two members of an
        // archive share an inode number.
        uint32_t inode = 1;
        void *buffer = nullptr;
        size_t buffer_size = 0;
        EFI_STATUS err;

        err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, &buffer, &buffer_size);
        if (err != EFI_SUCCESS) {
                // The buffer is still null if the very first directory member failed.
                if (buffer)
                        BS->FreePool(buffer);
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");
        }

        err = pack_cpio_one(target_filename, data, data_size, target_dir_prefix, access_mode, &inode, &buffer,
                            &buffer_size);
        if (err != EFI_SUCCESS) {
                // No null test is needed: a successful prefix has added at least one directory
                // member.
                BS->FreePool(buffer);
                return log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);
        }

        pack_cpio_trailer(&buffer, &buffer_size);

        *ret_buffer = iovec{ buffer, buffer_size };
        return EFI_SUCCESS;
}

/* ---- archives of the files of one directory ---- */

/* The longest file name packed, in code units. */
static constexpr size_t CPIO_FILENAME_MAX = 255;

/* Whether a directory entry is one of the files to pack: member names are narrowed to one byte
 * per unit, so only ASCII names pass. */
static bool cpio_entry_wanted(const EFI_FILE_INFO *entry, size_t entry_size, const char16_t *match_suffix,
                              const char16_t *exclude_suffix) {
        // Comes first because the suffix tests read FileName as a terminated string. A null suffix
        // switches its test off, and exclusion wins: with match ".raw" and exclude ".sys.raw",
        // "b.raw" is packed and "a.sys.raw" is not.
        if (!dirent_is_plain_file(entry, entry_size, CPIO_FILENAME_MAX))
                return false;
        if (match_suffix && !endswith_no_case(entry->FileName, match_suffix))
                return false;
        return !exclude_suffix || !endswith_no_case(entry->FileName, exclude_suffix);
}

EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *dropin_dir, const char16_t *match_suffix,
                     const char16_t *exclude_suffix, const char *target_dir_prefix, uint32_t dir_mode,
                     uint32_t access_mode, uint32_t tpm_pcr, const char16_t *tpm_description,
                     struct iovec *ret_buffer, bool *ret_measured) {
        assert(loaded_image);
        assert(ret_buffer);

        // Having nothing to pack is a success with an empty buffer, so callers must look at the
        // buffer and not only at the status.
        auto nothing_to_pack = [&] {
                *ret_buffer = {};
                if (ret_measured)
                        *ret_measured = false;
                return EFI_SUCCESS;
        };

        if (!loaded_image->DeviceHandle)
                return nothing_to_pack();

        file_ptr root;
        EFI_STATUS err = open_volume(loaded_image->DeviceHandle, root.out());
        // A device that cannot be opened as a volume counts as one without files.
        if (err == EFI_UNSUPPORTED)
                return nothing_to_pack();
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to open root directory: %m");

        pool_ptr<char16_t> own_dir;
        // A null dropin_dir selects the directory that belongs to the image. own_dir is declared
        // outside this block because dropin_dir points into it until the directory is opened.
        if (!dropin_dir) {
                own_dir.reset(extra_dir_for_image(loaded_image->FilePath));
                if (!own_dir)
                        return nothing_to_pack();
                dropin_dir = own_dir.get();
        }

        file_ptr extra_dir;
        err = open_directory(root.get(), dropin_dir, extra_dir.out());
        if (err == EFI_NOT_FOUND)
                return nothing_to_pack();
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open extra directory of loaded image: %m");

        string_array_owner items;
        size_t n_items = 0, n_allocated = 0;
        pool_ptr<EFI_FILE_INFO> dirent;
        size_t dirent_size = 0;

        for (;;) {
                err = readdir(extra_dir.get(), &dirent.p, &dirent_size);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to read extra directory of loaded image: %m");
                // The end of the directory is a successful read that leaves no entry.
                if (!dirent)
                        break;

                if (!cpio_entry_wanted(dirent.get(), dirent_size, match_suffix, exclude_suffix))
                        continue;

                if (string_array_append(&items.p, &n_items, &n_allocated, dirent->FileName) != EFI_SUCCESS)
                        return log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
        }

        // Tested before any packing, so a directory without matching files gives no archive at
        // all, not one that holds only directory members.
        if (n_items == 0)
                return nothing_to_pack();

        /* A fixed order, so that the measurement does not depend on the directory's. */
        sort_pointer_array((void **) items.p, n_items, compare_str16_entries);

        uint32_t inode = 1;
        pool_ptr<void> buffer;
        size_t buffer_size = 0;

        err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, &buffer.p, &buffer_size);
        if (err != EFI_SUCCESS)
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

        for (size_t i = 0; i < n_items; i++) {
                pool_ptr<char> content;
                size_t content_size = 0;

                err = file_read(extra_dir.get(), items.p[i], content.out(), &content_size);
                // An unreadable file is logged and left out, and the rest are still packed. A
                // failure to pack, below, gives up the whole archive instead.
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read %ls, ignoring: %m", items.p[i]);
                        continue;
                }

                err = pack_cpio_one(items.p[i], content.get(), content_size, target_dir_prefix, access_mode, &inode,
                                    &buffer.p, &buffer_size);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to pack cpio file %ls: %m", items.p[i]);
        }

        pack_cpio_trailer(&buffer.p, &buffer_size);

        bool measured = false;
        // Measured with the trailer in place, so the measurement covers exactly the bytes the
        // caller receives. *ret_buffer is set only after this succeeds; until then the pool_ptr
        // owns the archive and frees it on an error return.
        err = tpm_log_ipl_event(tpm_pcr, buffer.get(), buffer_size, tpm_description, &measured);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m",
                                        tpm_pcr, tpm_description);

        *ret_buffer = iovec{ buffer.release(), buffer_size };
        // Reported separately because the status alone does not say whether a measurement was
        // made.
        if (ret_measured)
                *ret_measured = measured;
        return EFI_SUCCESS;
}
