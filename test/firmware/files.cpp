/*
 * Keeps volumes, file handles and disks in memory and answers the firmware's file and block calls
 * from them. Setup calls build FileNode trees and disk images and install the protocol structures
 * on firmware handles. A later call arrives with just a protocol pointer, which is matched by
 * address to its Volume, OpenFile or Disk before any work is done. Many calls first ask fw.enter
 * whether to answer an injected status. Reads, writes and flushes leave records for tests to
 * inspect. The free functions at the end build device paths and GPT images as raw little-endian
 * bytes.
 */
#include "firmware/files.h"

#include <cstring>
#include <stdexcept>

#include "boot/efi/protocol/device-path.h"

namespace fake {

// The one live instance: set by the constructor, cleared by the destructor, null in between.
Files *Files::current = nullptr;

// Folds ASCII letters only, so u'Q' becomes u'q' while an accented letter compares by its exact
// code unit.
static char16_t fold(char16_t c) {
        return c >= u'A' && c <= u'Z' ? (char16_t) (c - u'A' + u'a') : c;
}

static bool same_name(const std::u16string &a, const std::u16string &b) {
        // Unequal lengths settle the answer early and keep b[i] in range in the loop below.
        if (a.size() != b.size())
                return false;
        for (size_t i = 0; i < a.size(); i++)
                if (fold(a[i]) != fold(b[i]))
                        return false;
        return true;
}

// Linear search in directory order; the first match wins. The callers add a node only after this
// returned null, which keeps names unique within a directory even when they differ only in case.
FileNode *FileNode::child(const std::u16string &n) const {
        for (auto &c : children)
                if (same_name(c->name, n))
                        return c.get();
        return nullptr;
}

// Cuts at backslashes and drops empty parts, so "\EFI\\BOOT\" gives EFI and BOOT, and "\" or an
// empty path gives no parts at all. "." and ".." come out as ordinary parts; only Open gives them
// a meaning.
static std::vector<std::u16string> split_path(const std::u16string &path) {
        std::vector<std::u16string> parts;
        std::u16string cur;
        for (char16_t c : path) {
                if (c == u'\\') {
                        if (!cur.empty())
                                parts.push_back(cur);
                        cur.clear();
                } else
                        cur += c;
        }
        // The last part has no backslash behind it to push it, so it is added here.
        if (!cur.empty())
                parts.push_back(cur);
        return parts;
}

Files::Files(Firmware &fw) : fw(fw) {
        // Throws before current is touched, so the instance that already exists stays registered.
        if (current)
                throw std::logic_error("only one file layer at a time");
        current = this;
}

Files::~Files() {
        current = nullptr;
}

Volume &Files::add_volume(EFI_HANDLE handle) {
        // A std::list never moves its elements. That matters because the firmware, the open
        // handles and the callers all keep pointers or references into this Volume.
        Volume &v = volumes.emplace_back();
        v.handle = handle ? handle : fw.new_handle();
        // The root has no name and a null parent; the null parent is what stops ".." in Open.
        v.root.attribute = EFI_FILE_DIRECTORY;
        v.protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
        v.protocol.OpenVolume = Wrap<&Files::OpenVolume>::call;
        // The firmware is given the address of the protocol inside the Volume, and volume_of later
        // compares against that same address.
        fw.install(v.handle, &v.protocol);
        return v;
}

// Walks from the root and creates what is missing. A node that already exists is returned as it
// is, whatever its kind, so directory matters only for a newly created last part.
FileNode &Files::make_path(Volume &v, const std::u16string &path, bool directory) {
        auto parts = split_path(path);
        if (parts.empty())
                return v.root;
        FileNode *dir = &v.root;
        for (size_t i = 0; i < parts.size(); i++) {
                bool last = i + 1 == parts.size();
                FileNode *next = dir->child(parts[i]);
                if (!next) {
                        auto n = std::make_unique<FileNode>();
                        n->name = parts[i];
                        n->parent = dir;
                        // Parts on the way are made directories in any case; only the last one
                        // follows the directory argument.
                        n->attribute = (!last || directory) ? EFI_FILE_DIRECTORY : 0;
                        next = n.get();
                        dir->children.push_back(std::move(n));
                }
                // Checks only the parts that must be descended into. For "\a\b" with a regular
                // file a, this throws before b could be hung below it.
                if (!last && !next->is_directory())
                        throw std::logic_error("a file stands where a directory is wanted");
                dir = next;
        }
        return *dir;
}

FileNode &Files::add_file(Volume &v, const std::u16string &path, std::vector<uint8_t> data, uint64_t attribute) {
        FileNode &f = make_path(v, path, false);
        // Attributes and contents are replaced, not merged, so adding the same path twice leaves
        // the second version in the same node.
        f.attribute = attribute;
        f.data = std::move(data);
        return f;
}

FileNode &Files::add_directory(Volume &v, const std::u16string &path) {
        FileNode &d = make_path(v, path, true);
        // Sets the bit with |= so that an existing node keeps its other attributes.
        d.attribute |= EFI_FILE_DIRECTORY;
        return d;
}

// Matches names as child does, without regard to ASCII case. An empty path yields the root, and
// "." or ".." are looked up as literal names.
FileNode *Files::lookup(Volume &v, const std::u16string &path) {
        FileNode *n = &v.root;
        for (auto &p : split_path(path)) {
                n = n->child(p);
                if (!n)
                        return nullptr;
        }
        return n;
}

EFI_HANDLE Files::add_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path) {
        if (!handle)
                handle = fw.new_handle();
        // The copy lives in a std::list and is not altered afterwards, so the data pointer
        // installed on the handle stays valid as long as this object does.
        auto &p = paths.emplace_back(path);
        fw.install(handle, (EFI_DEVICE_PATH_PROTOCOL *) p.data());
        return handle;
}

Disk &Files::add_disk(const std::vector<uint8_t> &path, std::vector<uint8_t> image, uint32_t block_size,
                      bool logical_partition) {
        // An empty image is refused because LastBlock below is the block count less one, which
        // would wrap around for zero blocks.
        if (image.size() % block_size != 0 || image.empty())
                throw std::logic_error("a disk image is a whole number of blocks");
        Disk &d = disks.emplace_back();
        d.image = std::move(image);
        // ReadBlocks answers EFI_MEDIA_CHANGED to a caller that passes any other id. A test can
        // change this field to simulate swapped media.
        d.media.MediaId = 7;
        d.media.MediaPresent = TRUE;
        d.media.LogicalPartition = logical_partition;
        d.media.BlockSize = block_size;
        // LBAs count from zero: an image of 4096 bytes in blocks of 512 has 8 blocks and a
        // LastBlock of 7.
        d.media.LastBlock = d.image.size() / block_size - 1;
        d.protocol.Revision = 0x00010000;
        d.protocol.Media = &d.media;
        d.protocol.Reset = Wrap<&Files::ResetBlocks>::call;
        d.protocol.ReadBlocks = Wrap<&Files::ReadBlocks>::call;
        d.protocol.WriteBlocks = Wrap<&Files::WriteBlocks>::call;
        d.protocol.FlushBlocks = Wrap<&Files::FlushBlocks>::call;
        // Makes the new handle with its device path first; the Block I/O protocol then joins it on
        // the same handle.
        d.handle = add_device_path(nullptr, path);
        fw.install(d.handle, &d.protocol);
        return d;
}

// The partitions come from the argument and are not parsed from the image, so the handles can be
// made to disagree with the table on the disk.
GptSetup Files::add_gpt_disk(const std::vector<uint8_t> &disk_nodes, std::vector<uint8_t> image,
                             const std::vector<GptPartition> &partitions, uint32_t block_size) {
        GptSetup g;
        // The pointer stays good while the partitions are added below, since disks is a list and
        // its elements do not move.
        g.disk = &add_disk(dp_join({ disk_nodes }), std::move(image), block_size);
        for (size_t i = 0; i < partitions.size(); i++) {
                auto &p = partitions[i];
                // Partition numbers start at 1, and end is inclusive, hence the + 1: start 34 and
                // end 2081 make a size of 2048 blocks.
                auto path = dp_join({ disk_nodes, dp_hard_drive((uint32_t) (i + 1), p.start, p.end - p.start + 1, p.unique) });
                // A partition's medium is a single zeroed block, not a window onto the disk's
                // image, so only LBA 0 can be read through it.
                g.partitions.push_back(add_disk(path, std::vector<uint8_t>(block_size, 0), block_size, true).handle);
        }
        return g;
}

// The first volume whose device path is a prefix of the given one decides the result; if the file
// is not found there, no further volume is tried.
FileNode *Files::find_by_device_path(const EFI_DEVICE_PATH_PROTOCOL *path) {
        static constexpr EFI_GUID dp_guid = efi_protocol_guid<EFI_DEVICE_PATH_PROTOCOL>::guid;
        const uint8_t *bytes = (const uint8_t *) path;
        size_t total = device_path_size(path);

        for (Volume &v : volumes) {
                auto *vdp = (const EFI_DEVICE_PATH_PROTOCOL *) fw.find(v.handle, dp_guid);
                if (!vdp)
                        continue;
                // Leaves out the 4-byte End node, since the longer path continues at that point. A
                // volume path of one 42-byte hard-drive node plus End is 46 bytes long, and 42 of
                // them are compared.
                size_t len = device_path_size(vdp) - 4;
                // The length test comes first so that memcmp does not run past the end of a
                // shorter path.
                if (len > total - 4 || std::memcmp(vdp, bytes, len) != 0)
                        continue;

                std::u16string name;
                size_t off = len;
                for (;;) {
                        auto *node = (const EFI_DEVICE_PATH_PROTOCOL *) (bytes + off);
                        if (node->Type == END_DEVICE_PATH_TYPE)
                                break;
                        // Behind the volume's own path only file-path nodes are accepted; any
                        // other kind ends the whole search.
                        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP)
                                return nullptr;
                        std::u16string part;
                        // Length includes the 4-byte node header, so the text starts at byte 4.
                        // Characters are put together from two bytes, low byte first, which needs
                        // no alignment of the node.
                        for (size_t i = 4; i + 1 < node->Length; i += 2) {
                                char16_t c = (char16_t) (bytes[off + i] | bytes[off + i + 1] << 8);
                                if (c == u'\0')
                                        break;
                                part += c;
                        }
                        // Adds a separator only where the next node does not bring its own: "\EFI"
                        // and "BOOT.EFI" join to "\EFI\BOOT.EFI". Doubled backslashes would do no
                        // harm, as split_path drops empty parts.
                        if (!name.empty() && !part.empty() && part[0] != u'\\')
                                name += u'\\';
                        name += part;
                        off += node->Length;
                }
                FileNode *f = lookup(v, name);
                return f && !f->is_directory() ? f : nullptr;
        }
        return nullptr;
}

// Closed handles stay in the list with open false, so summing the flags counts just those not yet
// closed.
size_t Files::open_handles() const {
        size_t n = 0;
        for (auto &h : handles)
                n += h->open;
        return n;
}

// Each call makes a separate OpenFile with its own position, starting at 0, even for a node that
// is already open. The unique_ptr keeps the protocol's address fixed when the vector grows, and
// that address is what handle_of searches for.
OpenFile *Files::new_handle(Volume *v, FileNode *node, uint64_t mode) {
        auto h = std::make_unique<OpenFile>();
        h->volume = v;
        h->node = node;
        h->mode = mode;
        h->protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
        h->protocol.Open = Wrap<&Files::Open>::call;
        h->protocol.Close = Wrap<&Files::Close>::call;
        h->protocol.Delete = Wrap<&Files::Delete>::call;
        h->protocol.Read = Wrap<&Files::Read>::call;
        h->protocol.Write = Wrap<&Files::WriteFile>::call;
        h->protocol.GetPosition = Wrap<&Files::GetPosition>::call;
        h->protocol.SetPosition = Wrap<&Files::SetPosition>::call;
        h->protocol.GetInfo = Wrap<&Files::GetInfo>::call;
        h->protocol.SetInfo = Wrap<&Files::SetInfo>::call;
        h->protocol.Flush = Wrap<&Files::Flush>::call;
        handles.push_back(std::move(h));
        return handles.back().get();
}

// Finds the OpenFile by the address of its protocol. Since closed ones are kept, a stale pointer
// can be told from one that was never handed out. Both are logged in fw.errors and yield null,
// which the callers turn into EFI_INVALID_PARAMETER.
OpenFile *Files::handle_of(EFI_FILE_PROTOCOL *self) {
        for (auto &h : handles)
                if (&h->protocol == self) {
                        if (!h->open) {
                                fw.errors.push_back("use of a closed file handle");
                                return nullptr;
                        }
                        return h.get();
                }
        fw.errors.push_back("use of an unknown file handle");
        return nullptr;
}

Volume *Files::volume_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self) {
        for (auto &v : volumes)
                if (&v.protocol == self)
                        return &v;
        fw.errors.push_back("OpenVolume on an unknown volume");
        return nullptr;
}

Disk *Files::disk_of(EFI_BLOCK_IO_PROTOCOL *self) {
        for (auto &d : disks)
                if (&d.protocol == self)
                        return &d;
        fw.errors.push_back("block I/O on an unknown device");
        return nullptr;
}

std::vector<uint8_t> Files::file_info(const FileNode &node) const {
        // Counts from the offset of FileName, plus the name and its NUL, so no tail padding of the
        // structure gets in. With FileName at byte 80, "a.txt" takes 80 + 6 * 2 = 92 bytes.
        size_t size = offsetof(EFI_FILE_INFO, FileName) + (node.name.size() + 1) * sizeof(char16_t);
        std::vector<uint8_t> buf(size, 0);
        auto *info = (EFI_FILE_INFO *) buf.data();
        info->Size = size;
        info->FileSize = node.reported_size ? *node.reported_size : node.data.size();
        // Rounds up to whole 512-byte units: 1000 becomes 1024, and 0 stays 0.
        info->PhysicalSize = (info->FileSize + 511) / 512 * 512;
        info->CreateTime = info->LastAccessTime = info->ModificationTime = fw.time;
        info->Attribute = node.attribute;
        // Copies the name without a terminator; the zero-filled buffer already supplies the NUL.
        std::memcpy(info->FileName, node.name.data(), node.name.size() * sizeof(char16_t));
        return buf;
}

/* --- Simple File System and File --- */

EFI_STATUS Files::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
        // An injected status returns before self is looked at, so a bad pointer is not logged in
        // that case.
        if (auto e = fw.enter(Call::OpenVolume))
                return *e;
        Volume *v = volume_of(self);
        if (!v || !root)
                return EFI_INVALID_PARAMETER;
        *root = &new_handle(v, &v->root, EFI_FILE_MODE_READ)->protocol;
        return EFI_SUCCESS;
}

EFI_STATUS Files::Open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **ret, const CHAR16 *name, UINT64 mode,
                       UINT64 attributes) {
        // Resolved ahead of the injection check, because a failed Open may still have to hand out
        // a handle on the same volume and node.
        OpenFile *h = handle_of(self);
        if (auto e = fw.enter(Call::FileOpen)) {
                if (leave_handle_on_failed_open && h && ret)
                        *ret = &new_handle(h->volume, h->node, EFI_FILE_MODE_READ)->protocol;
                return *e;
        }
        if (!h || !ret || !name)
                return EFI_INVALID_PARAMETER;
        // Only read, read-write and read-write-create are accepted; create without write, for
        // instance, is refused.
        if (mode != EFI_FILE_MODE_READ && mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
            mode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
                return EFI_INVALID_PARAMETER;
        if (!h->node->is_directory())
                return EFI_INVALID_PARAMETER;
        // Comes before the path walk, so a write open on a protected volume gets this answer even
        // for a name that does not exist.
        if ((mode & EFI_FILE_MODE_WRITE) && h->volume->write_protected)
                return EFI_WRITE_PROTECTED;

        std::u16string path(name);
        // A leading backslash makes the path start at the volume's root; otherwise it is relative
        // to the directory that self stands for.
        FileNode *n = (!path.empty() && path[0] == u'\\') ? &h->volume->root : h->node;
        auto parts = split_path(path);
        for (size_t i = 0; i < parts.size(); i++) {
                bool last = i + 1 == parts.size();
                // Tested before every part, so a path that goes on behind a regular file is not
                // found, even if the rest is only "." or "..".
                if (!n->is_directory())
                        return EFI_NOT_FOUND;
                if (parts[i] == u".")
                        continue;
                if (parts[i] == u"..") {
                        if (!n->parent)
                                return EFI_NOT_FOUND;
                        n = n->parent;
                        continue;
                }
                FileNode *next = n->child(parts[i]);
                if (!next) {
                        // Create applies to the last part alone; missing directories on the way
                        // are not made, unlike in make_path.
                        if (!last || !(mode & EFI_FILE_MODE_CREATE))
                                return EFI_NOT_FOUND;
                        auto c = std::make_unique<FileNode>();
                        c->name = parts[i];
                        c->parent = n;
                        // The attributes argument counts only for a new node. An existing one
                        // keeps its own.
                        c->attribute = attributes;
                        next = c.get();
                        n->children.push_back(std::move(c));
                }
                // With no parts, as for "\", the loop does not run and the new handle refers to
                // the starting directory itself.
                n = next;
        }
        if ((mode & EFI_FILE_MODE_WRITE) && (n->attribute & EFI_FILE_READ_ONLY))
                return EFI_ACCESS_DENIED;

        *ret = &new_handle(h->volume, n, mode)->protocol;
        return EFI_SUCCESS;
}

EFI_STATUS Files::Close(EFI_FILE_PROTOCOL *self) {
        // The status is fetched but held back, so the handle is still looked up and marked closed.
        // A second Close answers EFI_INVALID_PARAMETER even if a status was injected.
        auto e = fw.enter(Call::FileClose);
        OpenFile *h = handle_of(self);
        if (!h)
                return EFI_INVALID_PARAMETER;
        /* Close cannot fail to close; an injected status is only what it answers. */
        h->open = false;
        return e ? *e : EFI_SUCCESS;
}

EFI_STATUS Files::Delete(EFI_FILE_PROTOCOL *self) {
        OpenFile *h = handle_of(self);
        if (!h)
                return EFI_INVALID_PARAMETER;
        // The handle is closed as the protocol demands of Delete, but the node stays in the tree,
        // which the warning status reports.
        h->open = false;
        return EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS Files::Read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
        if (auto e = fw.enter(Call::FileRead))
                return *e;
        OpenFile *h = handle_of(self);
        if (!h || !size)
                return EFI_INVALID_PARAMETER;
        FileNode *n = h->node;

        // For a directory each successful call delivers one entry and position is an index into
        // children. A size of 0 with success marks the end.
        if (n->is_directory()) {
                if (h->position >= n->children.size()) {
                        *size = 0;
                        return EFI_SUCCESS;
                }
                const FileNode &child = *n->children[h->position];
                auto info = file_info(child);
                // Drops the 2 bytes of the NUL and corrects Size to match. A five-letter name then
                // needs exactly 90 bytes, and an offer of 512 is refused below with 90 as the
                // wanted size.
                if (child.entry_fills_block) {
                        info.resize(info.size() - sizeof(char16_t));
                        ((EFI_FILE_INFO *) info.data())->Size = info.size();
                }
                // The position does not advance here, so a retry with the stated size gets the
                // same entry. The buffer is checked only afterwards, which lets a caller ask for
                // the size with a null buffer.
                if (*size < info.size() || (child.entry_fills_block && *size != info.size())) {
                        *size = info.size();
                        return EFI_BUFFER_TOO_SMALL;
                }
                if (!buffer)
                        return EFI_INVALID_PARAMETER;
                std::memcpy(buffer, info.data(), info.size());
                *size = info.size();
                h->position++;
                return EFI_SUCCESS;
        }

        // Logs the size as requested, before it is cut to what is left. Directory reads have
        // returned above and are not logged.
        read_sizes.push_back(*size);
        uint64_t end = n->data.size();
        // Only the data delivered is cut short; file_info still states the full length, or
        // reported_size if that is set.
        if (n->readable && *n->readable < end)
                end = *n->readable;
        // SetPosition may put the position behind the end, where the plain subtraction would wrap.
        // With 1000 bytes of data, readable at 600, position 500 and a request for 4096, avail and
        // count are 100, and the next read gets 0.
        uint64_t avail = h->position < end ? end - h->position : 0;
        uint64_t count = *size < avail ? *size : avail;
        if (count > 0 && !buffer)
                return EFI_INVALID_PARAMETER;
        if (count > 0)
                std::memcpy(buffer, n->data.data() + h->position, count);
        h->position += count;
        *size = count;
        return EFI_SUCCESS;
}

// Named apart from the Write record type; new_handle connects it to the protocol's Write.
EFI_STATUS Files::WriteFile(EFI_FILE_PROTOCOL *self, UINTN *size, const void *buffer) {
        if (auto e = fw.enter(Call::FileWrite))
                return *e;
        OpenFile *h = handle_of(self);
        if (!h || !size || (*size > 0 && !buffer))
                return EFI_INVALID_PARAMETER;
        if (h->node->is_directory())
                return EFI_UNSUPPORTED;
        if (h->volume->write_protected)
                return EFI_WRITE_PROTECTED;
        if (!(h->mode & EFI_FILE_MODE_WRITE))
                return EFI_ACCESS_DENIED;

        uint64_t count = *size;
        // A shortened write still succeeds and shows only in *size. With a limit of 4, a request
        // for 10 bytes at offset 8 stores bytes 8 to 11 and returns 4.
        if (write_limit && *write_limit < count)
                count = *write_limit;
        auto &data = h->node->data;
        // Grows the file when the write ends behind its end. A gap left by SetPosition is filled
        // with zeros.
        if (h->position + count > data.size())
                data.resize(h->position + count);
        if (count > 0)
                std::memcpy(data.data() + h->position, buffer, count);
        // Logged before the position moves, so the record holds the offset where the write began
        // and the count really stored.
        writes.push_back({ h->node->name, h->position, count });
        h->position += count;
        *size = count;
        return EFI_SUCCESS;
}

EFI_STATUS Files::GetPosition(EFI_FILE_PROTOCOL *self, UINT64 *position) {
        OpenFile *h = handle_of(self);
        if (!h || !position)
                return EFI_INVALID_PARAMETER;
        // A directory's position is an entry index, not a byte offset, so it is not given out.
        if (h->node->is_directory())
                return EFI_UNSUPPORTED;
        *position = h->position;
        return EFI_SUCCESS;
}

EFI_STATUS Files::SetPosition(EFI_FILE_PROTOCOL *self, UINT64 position) {
        if (auto e = fw.enter(Call::FileSetPosition))
                return *e;
        OpenFile *h = handle_of(self);
        if (!h)
                return EFI_INVALID_PARAMETER;
        if (h->node->is_directory()) {
                /* Only a restart of the directory's enumeration. */
                if (position != 0)
                        return EFI_UNSUPPORTED;
                h->position = 0;
                return EFI_SUCCESS;
        }
        // UINT64_MAX means the end of the contents, as the protocol defines it. Other values are
        // taken without a limit; Read then returns 0 bytes behind the end and WriteFile extends
        // the file.
        h->position = position == UINT64_MAX ? h->node->data.size() : position;
        return EFI_SUCCESS;
}

EFI_STATUS Files::GetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
        if (auto e = fw.enter(Call::FileGetInfo))
                return *e;
        OpenFile *h = handle_of(self);
        if (!h || !type || !size)
                return EFI_INVALID_PARAMETER;
        static constexpr EFI_GUID file_info_id = EFI_FILE_INFO_ID;
        // File information is the only type served, so a request for volume information is
        // answered with EFI_UNSUPPORTED.
        if (!efi_guid_equal(type, &file_info_id))
                return EFI_UNSUPPORTED;
        auto info = file_info(*h->node);
        // The usual two-step call: a size of 0 gets the needed size back, and a second call with
        // that much room gets the data. The name keeps its NUL here even for a node with
        // entry_fills_block.
        if (*size < info.size()) {
                *size = info.size();
                return EFI_BUFFER_TOO_SMALL;
        }
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        std::memcpy(buffer, info.data(), info.size());
        *size = info.size();
        return EFI_SUCCESS;
}

EFI_STATUS Files::SetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *, UINTN, const void *) {
        // Nothing can be set, but the handle is looked up all the same so that use of a closed one
        // is recorded.
        return handle_of(self) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

EFI_STATUS Files::Flush(EFI_FILE_PROTOCOL *self) {
        if (auto e = fw.enter(Call::FileFlush))
                return *e;
        OpenFile *h = handle_of(self);
        if (!h)
                return EFI_INVALID_PARAMETER;
        if (h->volume->write_protected)
                return EFI_WRITE_PROTECTED;
        if (!(h->mode & EFI_FILE_MODE_WRITE))
                return EFI_ACCESS_DENIED;
        // Counts only flushes that passed all the checks, not injected failures or refused calls.
        flushes++;
        return EFI_SUCCESS;
}

/* --- Block I/O --- */

EFI_STATUS Files::ResetBlocks(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN) {
        return disk_of(self) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS Files::ReadBlocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN size, void *buffer) {
        Disk *d = disk_of(self);
        // Recorded before any check or injected status, so failed reads appear in the log too.
        if (d)
                d->reads.push_back(lba);
        if (auto e = fw.enter(Call::ReadBlocks))
                return *e;
        if (!d)
                return EFI_INVALID_PARAMETER;
        if (!d->media.MediaPresent)
                return EFI_NO_MEDIA;
        if (media_id != d->media.MediaId)
                return EFI_MEDIA_CHANGED;
        if (size % d->media.BlockSize != 0)
                return EFI_BAD_BUFFER_SIZE;
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        uint64_t n_blocks = size / d->media.BlockSize;
        // Testing lba first keeps the subtraction from wrapping, and no sum can overflow. With
        // LastBlock 7 and lba 6, 2 blocks pass because 8 - 6 = 2, and 3 are refused.
        if (lba > d->media.LastBlock || n_blocks > d->media.LastBlock + 1 - lba)
                return EFI_INVALID_PARAMETER;
        uint64_t offset = lba * d->media.BlockSize;
        // add_disk makes the image and the media description agree. This answers when a test has
        // since changed one of them, such as by shortening the image, and keeps the copy inside
        // the data.
        if (offset + size > d->image.size())
                return EFI_DEVICE_ERROR;
        std::memcpy(buffer, d->image.data() + offset, size);
        return EFI_SUCCESS;
}

EFI_STATUS Files::WriteBlocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32, EFI_LBA, UINTN, const void *) {
        // Disks are never written through the protocol; a test changes the image directly.
        return disk_of(self) ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
}

EFI_STATUS Files::FlushBlocks(EFI_BLOCK_IO_PROTOCOL *self) {
        return disk_of(self) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

/* --- device-path nodes --- */

std::vector<uint8_t> dp_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data) {
        // The length field covers the 4-byte header as well and is stored low byte first: 38 bytes
        // of data give 42, stored as 0x2A 0x00. It has 16 bits, so data can be at most 65531
        // bytes.
        size_t len = 4 + data.size();
        std::vector<uint8_t> v = { type, subtype, (uint8_t) len, (uint8_t) (len >> 8) };
        v.insert(v.end(), data.begin(), data.end());
        return v;
}

// Writes the n low bytes of v, lowest first, whatever the host's byte order and the alignment of
// p; n is at most 8. The value 0x00010000 in 4 bytes becomes 00 00 01 00.
static void put_le(uint8_t *p, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; i++)
                p[i] = (uint8_t) (v >> (8 * i));
}

// The inverse of put_le. Each byte is widened to 64 bits before the shift, since a shift by 32 or
// more would be undefined on an int.
static uint64_t get_le(const uint8_t *p, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++)
                v |= (uint64_t) p[i] << (8 * i);
        return v;
}

std::vector<uint8_t> dp_hard_drive(uint32_t number, uint64_t start, uint64_t size, const EFI_GUID &signature,
                                   uint8_t mbr_type, uint8_t signature_type) {
        // The fields lie packed without padding, 4 + 8 + 8 + 16 + 1 + 1 = 38 bytes, so they are
        // placed by offset. These offsets are 4 less than those within the finished node.
        std::vector<uint8_t> data(38, 0);
        put_le(&data[0], number, 4);
        put_le(&data[4], start, 8);
        put_le(&data[12], size, 8);
        std::memcpy(&data[20], &signature, 16);
        data[36] = mbr_type;
        data[37] = signature_type;
        return dp_node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, data);
}

// An element may hold several nodes in a row, as disk_nodes can in add_gpt_disk, but must not
// contain an End node, which would cut the path short there. An empty list gives a path of only
// the End node.
std::vector<uint8_t> dp_join(const std::vector<std::vector<uint8_t>> &nodes) {
        std::vector<uint8_t> v;
        for (auto &n : nodes)
                v.insert(v.end(), n.begin(), n.end());
        auto end = device_path_end();
        v.insert(v.end(), end.begin(), end.end());
        return v;
}

/* --- GPT --- */

uint32_t crc32(const void *data, size_t size) {
        // The common reflected CRC-32: it starts with all ones and is inverted at the end. The
        // text "123456789" gives 0xCBF43926, and empty input gives 0.
        uint32_t c = 0xFFFFFFFFu;
        const uint8_t *p = (const uint8_t *) data;
        for (size_t i = 0; i < size; i++) {
                c ^= p[i];
                // One step per bit, lowest first. 0 - (c & 1) is all ones when the bit shifted out
                // is set and zero otherwise, so the polynomial is applied without a branch.
                for (int k = 0; k < 8; k++)
                        c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
}

// The GPT helpers below count in blocks of this size, regardless of the block_size given to
// add_disk.
static constexpr size_t gpt_block = 512;

// Leaves the CRCs as they were, so the header no longer verifies until one of the fix functions is
// called. Offset 72 in the header at LBA 1 is byte 584 of the image; at() throws if the field
// starts outside it.
void gpt_put(std::vector<uint8_t> &image, uint64_t header_lba, size_t offset, uint64_t value, size_t width) {
        put_le(&image.at(header_lba * gpt_block + offset), value, width);
}

uint64_t gpt_get(const std::vector<uint8_t> &image, uint64_t header_lba, size_t offset, size_t width) {
        return get_le(&image.at(header_lba * gpt_block + offset), width);
}

void gpt_fix_header_crc(std::vector<uint8_t> &image, uint64_t header_lba) {
        uint8_t *h = &image.at(header_lba * gpt_block);
        // Takes the size from the header itself, so a header size changed with gpt_put is
        // honoured, but at most one block is summed.
        uint32_t header_size = (uint32_t) get_le(h + 12, 4);
        if (header_size > gpt_block)
                header_size = gpt_block;
        // The CRC is defined over the header with this field at zero, so the old value must be
        // cleared before the sum.
        put_le(h + 16, 0, 4);
        put_le(h + 16, crc32(h, header_size), 4);
}

void gpt_fix_array_crc(std::vector<uint8_t> &image, uint64_t header_lba) {
        uint8_t *h = &image.at(header_lba * gpt_block);
        // Follows the header's own pointer to its entries, so the same code serves the primary and
        // the backup.
        uint64_t array_lba = get_le(h + 72, 8);
        uint64_t size = get_le(h + 80, 4) * get_le(h + 84, 4);
        put_le(h + 88, crc32(&image.at(array_lba * gpt_block), size), 4);
        // Must come last: the array CRC just stored at offset 88 is itself covered by the header's
        // CRC.
        gpt_fix_header_crc(image, header_lba);
}

std::vector<uint8_t> gpt_disk(uint64_t n_blocks, const std::vector<GptPartition> &partitions, uint32_t n_entries,
                              uint32_t entry_size) {
        uint64_t array_size = (uint64_t) n_entries * entry_size;
        // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, or 32 blocks.
        uint64_t array_blocks = (array_size + gpt_block - 1) / gpt_block;
        // Room for block 0, two headers and two entry arrays; with 32 array blocks that is at
        // least 67. The partitions' start and end are not checked against the disk or each other.
        if (n_blocks < 3 + 2 * array_blocks || partitions.size() > n_entries)
                throw std::logic_error("disk too small for its GPT");
        std::vector<uint8_t> image(n_blocks * gpt_block, 0);

        std::vector<uint8_t> array(array_blocks * gpt_block, 0);
        for (size_t i = 0; i < partitions.size(); i++) {
                // The fields written reach up to byte 48 of an entry, so entry_size must be at
                // least that. The rest of the entry stays zero.
                uint8_t *e = &array[i * entry_size];
                std::memcpy(e, &partitions[i].type, 16);
                std::memcpy(e + 16, &partitions[i].unique, 16);
                put_le(e + 32, partitions[i].start, 8);
                put_le(e + 40, partitions[i].end, 8);
        }
        // Covers only the entries, not the zero padding up to the block's end, just as
        // gpt_fix_array_crc computes it.
        uint32_t array_crc = crc32(array.data(), array_size);

        uint64_t last = n_blocks - 1;
        // Where each header, its counterpart and its entries lie. With 100 blocks and 32 array
        // blocks, the primary header is at 1 with entries from 2 to 33, and the backup header is
        // at 99 with entries from 67 to 98.
        struct {
                uint64_t lba, alternate, entries;
        } copies[] = { { 1, last, 2 }, { last, 1, last - array_blocks } };
        for (auto &c : copies) {
                std::memcpy(&image[c.entries * gpt_block], array.data(), array.size());
                uint8_t *h = &image[c.lba * gpt_block];
                std::memcpy(h, "EFI PART", 8);
                put_le(h + 8, 0x00010000, 4);
                put_le(h + 12, 92, 4);
                put_le(h + 24, c.lba, 8);
                put_le(h + 32, c.alternate, 8);
                // The usable range lies between the two arrays: blocks 34 to 66 in the example of
                // 100 blocks. Both headers state the same range.
                put_le(h + 40, 2 + array_blocks, 8);            /* FirstUsableLBA */
                put_le(h + 48, last - array_blocks - 1, 8);     /* LastUsableLBA */
                std::memset(h + 56, 0x42, 16);                  /* DiskGUID */
                put_le(h + 72, c.entries, 8);
                put_le(h + 80, n_entries, 4);
                put_le(h + 84, entry_size, 4);
                put_le(h + 88, array_crc, 4);
                // Comes after all fields are written, because the CRC covers the 92 bytes that
                // they fill.
                gpt_fix_header_crc(image, c.lba);
        }
        return image;
}

} // namespace fake
