/* Directory entries as the firmware hands them out: readdir with its reusable entry block, the
 * add-on name filter of load_addons_from_dir and the side-car filters of pack_cpio (credentials,
 * system and configuration extensions), on a small file system of the harness's own whose
 * directories all list the fuzzed entries. The input's first byte can make that firmware ask for
 * a block of exactly each entry's size, so that nothing lies behind an entry in its block. Every
 * handle it gives out must come back closed. */
#include <cstring>
#include <memory>

#include "boot/cpio.h"
#include "boot/efi-string.h"
#include "boot/efi/protocol/loaded-image.h"
#include "boot/efi/protocol/simple-file-system.h"
#include "boot/stub.h"
#include "fundamental/string-util-fundamental.h"
#include "boot/util.h"
#include "harness.h"

namespace {

// Serves fuzzed directory entries through a small file system and runs the stub's add-on and
// side-car searches over it. Each handle given out is a Node owned by a shared list; the protocol
// callbacks find their Node by its address and report any use after closing. Nodes stay in the
// list until the run is over, while a counter follows how many are still open. Every directory
// reads from the same entry list, which the entry point must set, along with clearing the nodes
// and the counter, before the stub code runs.
struct Node {
        EFI_FILE_PROTOCOL proto;
        bool directory;
        size_t next = 0; /* the next entry of a directory, or the file position */
        bool open = true;
};

// Points to the entry point's local list, so it is valid only while that call runs.
const std::vector<fuzz::Bytes> *entries;
bool exact_blocks; /* the firmware asks for a block of exactly each entry's size */
// Held by pointer so that a handle's address stays the same when the vector grows; the stub keeps
// these addresses.
std::vector<std::unique_ptr<Node>> nodes;
size_t open_handles;
const uint8_t file_contents[] = { 'c', 'o', 'n', 't', 'e', 'n', 't' };

// Compares addresses only and never reads through p, so a pointer that was not handed out here is
// reported instead of being followed.
Node *node_of(EFI_FILE_PROTOCOL *p) {
        for (auto &n : nodes)
                if (&n->proto == p)
                        return n.get();
        fuzz::finding(fake::Firmware::current, "unknown file handle");
}

// Needed ahead of its definition because fs_open creates nodes and new_node stores fs_open.
EFI_FILE_PROTOCOL *new_node(bool directory);

// Opening succeeds for whatever name is asked, so a fuzzed entry name never ends in "not found"
// and the stub goes on to read it.
EFI_STATUS EFIAPI fs_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **ret, const CHAR16 *name, UINT64, UINT64) {
        Node *n = node_of(self);
        if (!n->open || !n->directory || !ret || !name)
                fuzz::finding(fake::Firmware::current, "Open on a closed or non-directory handle");
        std::u16string s(name);
        /* Paths from the root name directories; names inside a directory are its files. */
        bool dir = s.find(u'\\') != std::u16string::npos;
        *ret = new_node(dir);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fs_close(EFI_FILE_PROTOCOL *self) {
        Node *n = node_of(self);
        if (!n->open)
                fuzz::finding(fake::Firmware::current, "handle closed twice");
        // The node is marked, not freed, so that a second close still finds it and is reported.
        n->open = false;
        open_handles--;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fs_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
        Node *n = node_of(self);
        if (!n->open)
                fuzz::finding(fake::Firmware::current, "Read on a closed handle");
        if (!n->directory) {
                // Hands out the 7 bytes from the current position: reads of 4 bytes return 4, then
                // 3, then 0 for the end of the file.
                size_t left = sizeof(file_contents) - n->next, k = std::min<size_t>(left, *size);
                memcpy(buffer, file_contents + n->next, k);
                n->next += k;
                *size = k;
                return EFI_SUCCESS;
        }
        // A size of zero with success is how a directory read signals its end.
        if (n->next >= entries->size()) {
                *size = 0;
                return EFI_SUCCESS;
        }
        const fuzz::Bytes &e = (*entries)[n->next];
        // The position does not move here, so the retry gets the same entry. With exact_blocks
        // even a larger buffer is refused: for an entry of 104 bytes a caller offering 1024 is
        // told 104 and has to come back with just that.
        if (*size < e.size() || (exact_blocks && *size != e.size())) {
                *size = e.size();
                return EFI_BUFFER_TOO_SMALL;
        }
        // The bytes are copied unchecked, so the entry's own Size field and the NUL of its name
        // may be missing or wrong. That is the input under test.
        memcpy(buffer, e.data(), e.size());
        *size = e.size();
        n->next++;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fs_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *, UINTN *size, void *buffer) {
        Node *n = node_of(self);
        if (!n->open)
                fuzz::finding(fake::Firmware::current, "GetInfo on a closed handle");
        // Room for the fixed part and a name of two units, "x" and its NUL: 80 + 4 = 84 bytes.
        size_t need = offsetof(EFI_FILE_INFO, FileName) + 2 * sizeof(char16_t);
        if (*size < need) {
                *size = need;
                return EFI_BUFFER_TOO_SMALL;
        }
        auto *info = (EFI_FILE_INFO *) buffer;
        // Also supplies the NUL after the one-letter name set below.
        memset(info, 0, need);
        info->Size = need;
        // Has to agree with what fs_read delivers, or a caller sizing its buffer from here would
        // see a short file.
        info->FileSize = n->directory ? 0 : sizeof(file_contents);
        info->Attribute = n->directory ? EFI_FILE_DIRECTORY : 0;
        info->FileName[0] = u'x';
        *size = need;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fs_unsupported() {
        return EFI_UNSUPPORTED;
}

EFI_FILE_PROTOCOL *new_node(bool directory) {
        auto n = std::make_unique<Node>();
        n->directory = directory;
        // Fills each function slot from Open to the end of the protocol; the UINT64 taken off the
        // size is the Revision in front of them. A call not provided here then returns
        // EFI_UNSUPPORTED instead of jumping through null. The real functions go in afterwards, as
        // this loop would overwrite them.
        auto **slots = (void **) &n->proto.Open;
        for (size_t i = 0; i < (sizeof(EFI_FILE_PROTOCOL) - sizeof(UINT64)) / sizeof(void *); i++)
                slots[i] = (void *) fs_unsupported;
        n->proto.Revision = 0x00010000;
        n->proto.Open = fs_open;
        n->proto.Close = fs_close;
        n->proto.Read = fs_read;
        n->proto.GetInfo = fs_get_info;
        nodes.push_back(std::move(n));
        open_handles++;
        // n was moved from above, so the address is taken from the list's copy of the pointer.
        return &nodes.back()->proto;
}

// Gives out a new root handle on each call, counted like the others, so the caller has to close
// each one.
EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
        *root = new_node(true);
        return EFI_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        exact_blocks = in.u8() & 1;
        std::vector<fuzz::Bytes> list;
        while (in.remaining() > 0 && list.size() < 64) {
                auto e = in.part();
                list.emplace_back(e.data(), e.size());
        }
        entries = &list;
        // Nodes and counter are shared between runs, so what an earlier input left must not count
        // against this one.
        nodes.clear();
        open_handles = 0;

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL sfs{};
        sfs.Revision = 0x00010000;
        sfs.OpenVolume = open_volume;
        EFI_HANDLE device = fw.new_handle();
        fw.install(device, &sfs);

        // The path the searches see as the image's own; it is kept in a local because loaded only
        // points to it.
        auto path = fake::device_path_file(u"\\EFI\\Linux\\uki.efi");
        EFI_LOADED_IMAGE_PROTOCOL loaded{};
        loaded.DeviceHandle = device;
        loaded.FilePath = (EFI_DEVICE_PATH_PROTOCOL *) path.data();

        bool returned = fuzz::run_guarded(
                fw,
                [&] {
                        // Created directly, not through OpenVolume, so the body itself closes it
                        // below.
                        EFI_FILE_PROTOCOL *root = new_node(true);
                        char16_t **items = nullptr;
                        size_t n = 0;
                        if (load_addons_from_dir(root, u"\\loader\\addons", &items, &n) == EFI_SUCCESS) {
                                // Whatever the entries hold, a returned name must end in the
                                // add-on suffix, in either case of letters.
                                for (size_t i = 0; i < n; i++)
                                        if (!endswith_no_case(items[i], u".addon.efi"))
                                                fuzz::finding(&fw, "add-on name without its suffix taken");
                                string_array_free(items);
                        }
                        root->Close(root);

                        // A name such as "d.confext.raw" also ends in ".raw", so the third search
                        // has to exclude it and the fourth picks it up.
                        static const struct {
                                const char16_t *dir, *match, *exclude;
                        } archives[] = {
                                { nullptr, u".cred", nullptr },
                                { u"\\loader\\credentials", u".cred", nullptr },
                                { nullptr, u".raw", u".confext.raw" },
                                { nullptr, u".confext.raw", nullptr },
                        };
                        for (auto &a : archives) {
                                iovec cpio = {};
                                bool measured = false;
                                // A success may come without an archive, so the base is checked
                                // before it is freed. cpio starts out zeroed for each search.
                                if (pack_cpio(&loaded, a.dir, a.match, a.exclude, ".extra/x", 0500, 0400, 12, u"x",
                                              &cpio, &measured) == EFI_SUCCESS &&
                                    cpio.iov_base)
                                        BS->FreePool(cpio.iov_base);
                        }
                },
                fuzz::allocation_halts);
        if (returned)
                fuzz::expect_clean(fw, open_handles);
        nodes.clear();
        return 0;
}

/* A directory entry as firmware writes it: the fixed part, then the name and its NUL. */
static std::vector<uint8_t> entry(const std::u16string &name, uint64_t attribute = 0, size_t cut = 0) {
        // For "a.addon.efi", 11 units and a NUL: 80 + 24 = 104 bytes.
        size_t n = offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * sizeof(char16_t);
        std::vector<uint8_t> v(n, 0);
        auto *info = (EFI_FILE_INFO *) v.data();
        // Keeps the full length even when cut shortens the block: with a cut of 2 the entry above
        // claims 104 bytes but holds 102, its NUL gone.
        info->Size = n;
        info->FileSize = 7;
        info->Attribute = attribute;
        memcpy(v.data() + offsetof(EFI_FILE_INFO, FileName), name.c_str(), (name.size() + 1) * sizeof(char16_t));
        v.resize(n - cut);
        return v;
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        std::vector<std::vector<uint8_t>> out;
        auto add = [&](const std::vector<std::vector<uint8_t>> &list) {
                // Each list is written twice, once per block mode, since the first byte decides
                // how fs_read treats buffer sizes.
                for (uint8_t exact : { 0, 1 }) {
                        InputWriter w;
                        w.u8(exact);
                        for (auto &e : list)
                                w.part(e);
                        out.push_back(w.bytes);
                }
        };
        add({ entry(u"a.addon.efi"), entry(u"b.cred"), entry(u"c.raw"), entry(u"d.confext.raw") });
        // Dot entries, a directory and a hidden file next to a suffix in capitals.
        add({ entry(u"."), entry(u".."), entry(u"sub", EFI_FILE_DIRECTORY), entry(u".hidden.cred"),
              entry(u"Z.ADDON.EFI") });
        // A name outside ASCII, one of 305 units (692 bytes with the fixed part), and one without
        // its NUL.
        add({ entry(u"caf\u00e9.cred"), entry(std::u16string(300, u'n') + u".cred"), entry(u"x.addon.efi", 0, 2) });
        // The order matters when the block is reused: "s.cred" comes without its NUL after a
        // longer name, so a reader that trusts the NUL could run on into the old text and see
        // "s.credame-first.addon.efi".
        add({ entry(u"long-name-first.addon.efi"), entry(u"s.cred", 0, 2), entry(u"k.raw") });
        return out;
}
