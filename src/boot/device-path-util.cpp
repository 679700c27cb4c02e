/*
 * Walks, builds and prints UEFI device paths, which are packed runs of variable-length nodes
 * closed by an end node. The walks look for the end first, then check the node's length, and only
 * then use its data or step past it. The two builders copy into a fresh allocation and leave their
 * input untouched. The drop-in directory name comes from a chain: device_path_to_str makes the
 * text, remove_boot_counter edits it in place, and a suffix is appended. Returned paths and
 * strings belong to the caller.
 */
#include "device-path-util.h"

#include "efi-string.h"
#include "efi/protocol/device-path-to-text.h"
#include "util.h"

static constexpr size_t NODE_HEADER_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL);
/* The longest path name, with its NUL, that a 16-bit node length can carry. */
static constexpr size_t FILE_PATH_NAME_MAX = (UINT16_MAX - NODE_HEADER_SIZE) / sizeof(char16_t) - 1;

// Copied with memcpy because p may be an odd address: the nodes before it are packed and can have
// odd lengths.
static void write_end_node(void *p) {
        static constexpr EFI_DEVICE_PATH_PROTOCOL end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                          NODE_HEADER_SIZE };
        memcpy(p, &end, sizeof(end));
}

// Keeps the bytes before `node`, adds `new_node` if there is one, and closes the path; whatever
// followed `node` is dropped. With `node` at the end node this appends, and with a null `new_node`
// it truncates. `node` must point into `path`, since their distance is the number of bytes copied.
EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *new_node) {
        assert(path);
        assert(node);
        assert(node >= path);

        size_t n = (const uint8_t *) node - (const uint8_t *) path;
        size_t new_len = new_node ? new_node->Length : 0;
        uint8_t *ret = (uint8_t *) xmalloc(n + new_len + NODE_HEADER_SIZE);

        memcpy(ret, path, n);
        if (new_node)
                memcpy(ret + n, new_node, new_len);
        write_end_node(ret + n + new_len);
        return (EFI_DEVICE_PATH_PROTOCOL *) ret;
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const char16_t *file, EFI_DEVICE_PATH_PROTOCOL **ret_dp) {
        assert(file);
        assert(ret_dp);

        EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
        EFI_STATUS err = handle_protocol(device, &dp);
        if (err != EFI_SUCCESS)
                return err;

        const EFI_DEVICE_PATH_PROTOCOL *end = dp;
        while (!device_path_is_end(end)) {
                if (!device_path_node_is_valid(end))
                        return EFI_INVALID_PARAMETER;
                end = device_path_next_node(end);
        }

        size_t units = strlen16(file);
        // The limit counts units without the NUL: 32764 units give f = 65530 and a node length of
        // 65534, which still fits the 16-bit field. A longer name could wrap the cast below.
        if (units > FILE_PATH_NAME_MAX)
                return EFI_INVALID_PARAMETER;

        // `end` rests on the terminator, so d leaves it out and the file node takes its place. The
        // allocation has room for two headers, the file node's and the new end node's.
        size_t d = (const uint8_t *) end - (const uint8_t *) dp;
        size_t f = (units + 1) * sizeof(char16_t);
        uint8_t *ret = (uint8_t *) xmalloc(d + f + 2 * NODE_HEADER_SIZE);

        memcpy(ret, dp, d);
        EFI_DEVICE_PATH_PROTOCOL file_node = { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (UINT16) (NODE_HEADER_SIZE + f) };
        memcpy(ret + d, &file_node, NODE_HEADER_SIZE);
        memcpy(ret + d + NODE_HEADER_SIZE, file, f);
        write_end_node(ret + d + NODE_HEADER_SIZE + f);

        *ret_dp = (EFI_DEVICE_PATH_PROTOCOL *) ret;
        return EFI_SUCCESS;
}

/* The path name of a file-path node, bounded by the node even when the firmware left out the
 * NUL. Nodes are packed, so the name may start on any byte: it is copied out bytewise before it
 * is read as units. */
static char16_t *file_path_node_name(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        // The length must already be checked, or the subtraction would wrap. An odd trailing byte
        // is dropped: Length 11 leaves 7 bytes, hence 3 units.
        size_t n = (dp->Length - NODE_HEADER_SIZE) / sizeof(char16_t);
        char16_t *name = xnew<char16_t>(n + 1);
        memcpy(name, (const uint8_t *) dp + NODE_HEADER_SIZE, n * sizeof(char16_t));
        name[n] = u'\0';
        return name;
}

// Two digits per byte, high nibble first, so 0xA5 becomes "a5"; a node with a bare header gives an
// empty string. Needs a valid node, as the subtraction would wrap otherwise.
static char16_t *node_data_to_hex(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        static constexpr char16_t hex[] = u"0123456789abcdef";
        size_t n = dp->Length - NODE_HEADER_SIZE;
        const uint8_t *data = (const uint8_t *) dp + NODE_HEADER_SIZE;

        char16_t *s = (char16_t *) xmalloc_multiply(2 * n + 1, sizeof(char16_t));
        for (size_t i = 0; i < n; i++) {
                s[2 * i] = hex[data[i] >> 4];
                s[2 * i + 1] = hex[data[i] & 0xF];
        }
        s[2 * n] = u'\0';
        return s;
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, char16_t **ret) {
        assert(dp);
        assert(ret);

        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *dp_to_text = nullptr;
        if (locate_protocol(&dp_to_text) == EFI_SUCCESS && dp_to_text) {
                // Both flags false ask for the full text, neither the display-only form nor
                // shortcuts.
                char16_t *text = dp_to_text->ConvertDevicePathToText(dp, false, false);
                if (!text)
                        return EFI_OUT_OF_RESOURCES;
                *ret = text;
                return EFI_SUCCESS;
        }

        /* Without the firmware's help: file names joined by backslashes, anything else as its
         * raw type, subtype and bytes. */
        pool_ptr<char16_t> str;
        for (const EFI_DEVICE_PATH_PROTOCOL *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
                if (!device_path_node_is_valid(node))
                        return EFI_INVALID_PARAMETER;

                char16_t *next;
                if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
                        pool_ptr<char16_t> name(file_path_node_name(node));
                        next = xformat_str16("%ls%s%ls", str ? str.get() : u"", str ? "\\" : "", name.get());
                } else if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE)
                        next = xformat_str16("%ls%s,", str ? str.get() : u"", str ? "\\" : "");
                else {
                        pool_ptr<char16_t> hex(node_data_to_hex(node));
                        // Type 1, subtype 1 with data bytes 00 1f prints as Path(1,1,001f);
                        // without data the last comma goes too, leaving Path(1,1).
                        next = xformat_str16("%ls%sPath(%u,%u%s%ls)", str ? str.get() : u"", str ? "/" : "",
                                             (unsigned) node->Type, (unsigned) node->SubType,
                                             node->Length > NODE_HEADER_SIZE ? "," : "", hex.get());
                }
                // Replaced only now, because `next` was formatted from the old text.
                str.reset(next);
        }

        *ret = str.release();
        // A path that is only an end node succeeds with a null string, so callers must test the
        // text as well as the status.
        return EFI_SUCCESS;
}

// Gives the GUID signature of the first hard-drive node that has one; nodes with another signature
// type are passed over. Null stands for a missing path, a malformed one and no match alike.
char16_t *partition_uuid_of_handle(EFI_HANDLE handle) {
        if (!handle)
                return nullptr;

        EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
        if (handle_protocol(handle, &dp) != EFI_SUCCESS)
                return nullptr;

        for (const EFI_DEVICE_PATH_PROTOCOL *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
                if (!device_path_node_is_valid(node))
                        return nullptr;
                if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP)
                        continue;
                /* A hard-drive node too short for its own fields is as malformed as one too
                 * short for its header. */
                if (node->Length < sizeof(HARDDRIVE_DEVICE_PATH))
                        return nullptr;

                const HARDDRIVE_DEVICE_PATH *hd = (const HARDDRIVE_DEVICE_PATH *) node;
                if (hd->SignatureType != SIGNATURE_TYPE_GUID)
                        continue;

                const uint8_t *g = hd->Signature;
                // The first three GUID fields are stored little-endian and the last eight bytes in
                // print order: bytes 78 56 34 12 print as 12345678. Assembling from bytes needs no
                // alignment, and the casts keep the shift by 24 out of signed int.
                uint32_t d1 = g[0] | (uint32_t) g[1] << 8 | (uint32_t) g[2] << 16 | (uint32_t) g[3] << 24;
                unsigned d2 = g[4] | g[5] << 8, d3 = g[6] | g[7] << 8;
                return xformat_str16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", d1, d2, d3, g[8], g[9], g[10],
                                     g[11], g[12], g[13], g[14], g[15]);
        }

        return nullptr;
}

// Needs at least one digit and refuses a value beyond 64 bits; *p moves past the digits only on
// success.
static bool parse_counter(const char16_t **p) {
        const char16_t *q = *p;
        uint64_t v = 0;
        if (*q < u'0' || *q > u'9')
                return false;
        for (; *q >= u'0' && *q <= u'9'; q++)
                if (MUL_OVERFLOW(v, (uint64_t) 10, &v) || ADD_OVERFLOW(v, (uint64_t) (*q - u'0'), &v))
                        return false;
        *p = q;
        return true;
}

/* A boot counter ("+3" or "+3-1" before the extension) changes as the image is tried; the
 * drop-in directory must not move with it. */
static void remove_boot_counter(char16_t *s) {
        // Only the first '+' is considered, and the text stays unchanged unless a well-formed
        // counter runs up to a dot or the end. "linux+3-1.efi" becomes "linux.efi", while
        // "linux+rc1.efi" is kept.
        char16_t *plus = s;
        while (*plus != u'\0' && *plus != u'+')
                plus++;
        if (*plus != u'+')
                return;

        const char16_t *p = plus + 1;
        if (!parse_counter(&p))
                return;
        if (*p == u'-') {
                p++;
                if (!parse_counter(&p))
                        return;
        }
        if (*p != u'\0' && *p != u'.')
                return;

        // Shifts the tail left over the counter; `to` stays behind `p`, so nothing is overwritten
        // before it is read.
        char16_t *to = plus;
        while (*p != u'\0')
                *to++ = *p++;
        *to = u'\0';
}

char16_t *extra_dir_for_image(const EFI_DEVICE_PATH_PROTOCOL *file_path) {
        if (!file_path)
                return nullptr;

        /* Only a plain chain of file-path nodes names a file we can find a directory beside. */
        const EFI_DEVICE_PATH_PROTOCOL *node = file_path;
        for (; node->Type != END_DEVICE_PATH_TYPE; node = device_path_next_node(node))
                if (!device_path_node_is_valid(node) || node->Type != MEDIA_DEVICE_PATH ||
                    node->SubType != MEDIA_FILEPATH_DP)
                        return nullptr;
        // The loop stops at either kind of end node; one that only ends an instance means more
        // paths follow, and is refused.
        if (!device_path_is_end(node))
                return nullptr;

        pool_ptr<char16_t> text;
        if (device_path_to_str(file_path, text.out()) != EFI_SUCCESS || !text)
                return nullptr;

        convert_efi_path(text.get());
        remove_boot_counter(text.get());

        // The extension stays in the name: "linux.efi" gives "linux.efi.extra.d".
        return xformat_str16("%ls.extra.d", text.get());
}
