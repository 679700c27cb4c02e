/*
 * Plays the UEFI firmware for the stub inside the test process. The constructor fills the boot,
 * runtime and console tables with entries that lead to its methods and points the stub's globals
 * at them; run_entry then calls the stub, whose calls come back here. Entries that can be made to
 * fail ask enter first, which counts the call and may answer with an injected status. They then
 * work on shared state (allocation maps, handles, configuration tables, variables) and leave logs
 * for the test. One object may exist at a time; its destructor frees what is still allocated.
 */
#include "firmware/fake.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "boot/chid.h"
#include "boot/efi/protocol/device-path.h"
#include "boot/log.h"
#include "boot/secure-boot.h"
#include "boot/stub.h"
#include "boot/util.h"

namespace fake {

Firmware *Firmware::current = nullptr;

std::string to_utf8(const std::u16string &s) {
        std::string out;
        for (char16_t c : s) {
                if (c < 0x80)
                        out += (char) c;
                else if (c < 0x800) {
                        // Two bytes carry 5 and 6 bits: 0xE9 becomes 0xC3 0xA9.
                        out += (char) (0xC0 | (c >> 6));
                        out += (char) (0x80 | (c & 0x3F));
                } else {
                        // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes 0xE2 0x82 0xAC.
                        out += (char) (0xE0 | (c >> 12));
                        out += (char) (0x80 | ((c >> 6) & 0x3F));
                        out += (char) (0x80 | (c & 0x3F));
                }
        }
        return out;
}

std::u16string to_u16(const std::string &s) {
        /* Tests pass ASCII, plus the odd Latin-1 byte: one unit per byte. */
        std::u16string out;
        // The unsigned type matters: a signed byte 0xE9 would widen to 0xFFE9 instead of 0x00E9.
        for (unsigned char c : s)
                out += (char16_t) c;
        return out;
}

std::string guid_to_string(const EFI_GUID &g) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                 g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        return buf;
}

/* The variadic entries cannot go through Wrap: their (GUID, interface) pairs end at a null GUID. */
static std::vector<std::pair<const EFI_GUID *, void *>> read_protocol_pairs(__builtin_ms_va_list ap) {
        std::vector<std::pair<const EFI_GUID *, void *>> list;
        for (;;) {
                const EFI_GUID *guid = __builtin_va_arg(ap, const EFI_GUID *);
                // The closing null stands alone, so it must be tested before an interface is read;
                // no argument follows it.
                if (!guid)
                        return list;
                void *iface = __builtin_va_arg(ap, void *);
                list.emplace_back(guid, iface);
        }
}

static EFI_STATUS EFIAPI install_multiple_thunk(EFI_HANDLE *handle, ...) {
        // EFIAPI functions receive their arguments by the Microsoft convention, and an ordinary
        // va_list would look for them in the host convention's places.
        __builtin_ms_va_list ap;
        __builtin_ms_va_start(ap, handle);
        auto list = read_protocol_pairs(ap);
        __builtin_ms_va_end(ap);
        return Firmware::current->install_multiple(handle, list);
}

static EFI_STATUS EFIAPI uninstall_multiple_thunk(EFI_HANDLE handle, ...) {
        __builtin_ms_va_list ap;
        __builtin_ms_va_start(ap, handle);
        auto list = read_protocol_pairs(ap);
        __builtin_ms_va_end(ap);
        return Firmware::current->uninstall_multiple(handle, list);
}

// Takes no parameters so that it can stand in slots of any signature; the arguments a caller
// passes are ignored.
static EFI_STATUS EFIAPI unsupported_entry() {
        return EFI_UNSUPPORTED;
}

Firmware::Firmware() {
        // Checked before current is assigned: a constructor that throws runs no destructor, so the
        // first firmware stays in place.
        if (current)
                throw std::logic_error("only one fake firmware at a time");
        current = this;

        /* Entries that no test has asked for answer "unsupported" rather than crash. */
        auto *slots = reinterpret_cast<void **>(&bs.RaiseTPL);
        auto *end = reinterpret_cast<void **>(&bs.CreateEventEx + 1);
        // Treats the entries as an array of pointers and overwrites them all, so it has to run
        // before the real methods are assigned below.
        for (auto *p = slots; p < end; p++)
                *p = (void *) &unsupported_entry;
        auto *rslots = reinterpret_cast<void **>(&rt.GetTime);
        auto *rend = reinterpret_cast<void **>(&rt.QueryVariableInfo + 1);
        for (auto *p = rslots; p < rend; p++)
                *p = (void *) &unsupported_entry;

        bs.Hdr.Signature = UINT64_C(0x56524553544f4f42);
        bs.Hdr.Revision = (2 << 16) | 90;
        bs.AllocatePages = Wrap<&Firmware::AllocatePages>::call;
        bs.FreePages = Wrap<&Firmware::FreePages>::call;
        bs.AllocatePool = Wrap<&Firmware::AllocatePool>::call;
        bs.FreePool = Wrap<&Firmware::FreePool>::call;
        bs.HandleProtocol = Wrap<&Firmware::HandleProtocol>::call;
        bs.LocateProtocol = Wrap<&Firmware::LocateProtocol>::call;
        bs.LocateDevicePath = Wrap<&Firmware::LocateDevicePath>::call;
        bs.InstallConfigurationTable = Wrap<&Firmware::InstallConfigurationTable>::call;
        bs.GetNextMonotonicCount = Wrap<&Firmware::GetNextMonotonicCount>::call;
        bs.Stall = Wrap<&Firmware::Stall>::call;
        bs.CalculateCrc32 = Wrap<&Firmware::CalculateCrc32>::call;
        bs.CopyMem = Wrap<&Firmware::CopyMem>::call;
        bs.SetMem = Wrap<&Firmware::SetMem>::call;
        bs.OpenProtocol = Wrap<&Firmware::OpenProtocol>::call;
        bs.ConnectController = Wrap<&Firmware::ConnectController>::call;
        bs.InstallMultipleProtocolInterfaces = install_multiple_thunk;
        bs.UninstallMultipleProtocolInterfaces = uninstall_multiple_thunk;

        rt.Hdr.Signature = UINT64_C(0x56524553544e5552);
        rt.GetVariable = Wrap<&Firmware::GetVariable>::call;
        rt.SetVariable = Wrap<&Firmware::SetVariable>::call;
        rt.GetTime = Wrap<&Firmware::GetTime>::call;

        conout.OutputString = Wrap<&Firmware::OutputString>::call;
        conout.SetAttribute = Wrap<&Firmware::SetAttribute>::call;
        conout.EnableCursor = Wrap<&Firmware::EnableCursor>::call;
        conout.Mode = &conout_mode;
        conout_mode.MaxMode = 1;
        conout_mode.Attribute = EFI_LIGHTGRAY;
        conout_mode.CursorVisible = TRUE;

        st.Hdr.Signature = UINT64_C(0x5453595320494249);
        st.Hdr.Revision = (2 << 16) | 90;
        st.FirmwareVendor = firmware_vendor.data();
        st.FirmwareRevision = 0x00010000;
        st.ConOut = &conout;
        // Both streams share one console object, so error text lands in the same log as normal
        // output, in the order it was written.
        st.StdErr = &conout;
        st.BootServices = &bs;
        st.RuntimeServices = &rt;
        sync_config_tables();

        image_handle = new_handle();

        /* The stub's globals, as a freshly loaded image has them. */
        ST = &st;
        BS = &bs;
        RT = &rt;
        log_pending_count = 0;
        assert_in_progress = false;
        /* Each fake firmware is a new boot, with SMBIOS texts of its own. */
        chid_smbios_fields = {};
        /* The override record of an earlier boot points into that boot's protocol instances. */
        security_override = {};
}

Firmware::~Firmware() {
        // FreePool and FreePages erase their entries, so these maps hold just the blocks that the
        // stub has not given back, and nothing is released twice.
        for (auto &[addr, a] : pool)
                free((void *) addr);
        for (auto &[addr, a] : pages)
                munmap((void *) addr, a.n_pages * EFI_PAGE_SIZE);
        for (Handle *h : handles)
                delete h;
        ST = nullptr;
        BS = nullptr;
        RT = nullptr;
        current = nullptr;
}

/* --- failure injection --- */

void Firmware::fail_next(Call c, EFI_STATUS status, unsigned skip) {
        failures.push_back({ c, status, skip, false });
}

void Firmware::fail_always(Call c, EFI_STATUS status) {
        failures.push_back({ c, status, 0, true });
}

void Firmware::clear_failures() {
        failures.clear();
}

// Gives the status to fail with, or nothing when the call should go ahead. The first rule for this
// call, in the order added, decides alone; later ones wait until it is used up. With skip 2, two
// calls pass, the third fails and the rule is removed. Two rules with skip 1 each give pass, fail,
// pass, fail. A fail_always rule is never used up, so it hides later rules for the same call until
// clear_failures.
std::optional<EFI_STATUS> Firmware::enter(Call c) {
        // Counted before the rules are consulted, so failed calls are included.
        call_count[(size_t) c]++;
        for (auto it = failures.begin(); it != failures.end(); ++it) {
                if (it->call != c)
                        continue;
                if (it->always)
                        return it->status;
                if (it->skip > 0) {
                        it->skip--;
                        return std::nullopt;
                }
                EFI_STATUS s = it->status;
                failures.erase(it);
                return s;
        }
        return std::nullopt;
}

/* --- console --- */

std::string Firmware::console() const {
        std::u16string all;
        for (auto &o : outputs)
                all += o.text;
        return to_utf8(all);
}

void Firmware::clear_console() {
        // Clears the logs alone; the cursor position, visibility and current attribute in
        // conout_mode carry on as they were.
        outputs.clear();
        attributes_set.clear();
        cursor_calls.clear();
}

EFI_STATUS Firmware::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
        if (auto e = enter(Call::OutputString))
                return *e;
        std::u16string text(s);
        // The attribute is stored with the text, so a later SetAttribute does not change the
        // colour recorded for earlier output.
        outputs.push_back({ text, conout_mode.Attribute });
        // A line feed moves down without returning to the left: from column 0, "ab\r\n" ends in
        // column 0 of the next row, but "ab\n" ends in column 2. Lines do not wrap.
        for (char16_t c : text) {
                if (c == u'\r')
                        conout_mode.CursorColumn = 0;
                else if (c == u'\n')
                        conout_mode.CursorRow++;
                else if (c == u'\b') {
                        if (conout_mode.CursorColumn > 0)
                                conout_mode.CursorColumn--;
                } else
                        conout_mode.CursorColumn++;
        }
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
        if (auto e = enter(Call::SetAttribute))
                return *e;
        conout_mode.Attribute = (int32_t) attribute;
        attributes_set.push_back((int32_t) attribute);
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
        if (auto e = enter(Call::EnableCursor))
                return *e;
        conout_mode.CursorVisible = visible;
        cursor_calls.push_back(visible);
        return EFI_SUCCESS;
}

/* --- memory --- */

EFI_STATUS Firmware::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
        if (auto e = enter(Call::AllocatePool))
                return *e;
        if (!buffer)
                return EFI_INVALID_PARAMETER;
        // The limit is compared with this one request, not with the sum of what is already
        // allocated.
        if (size > memory_limit)
                return EFI_OUT_OF_RESOURCES;
        /* Every block is distinct, also for size 0, as firmware pools give them. */
        void *p = malloc(size ? size : 1);
        if (!p)
                return EFI_OUT_OF_RESOURCES;
        /* Garbage, not zeros: code that forgets to initialise should see it. */
        std::memset(p, 0xA5, size);
        pool[(uintptr_t) p] = { size, type, 0 };
        *buffer = p;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::FreePool(void *buffer) {
        if (auto e = enter(Call::FreePool))
                return *e;
        auto it = pool.find((uintptr_t) buffer);
        if (it == pool.end()) {
                char msg[80];
                snprintf(msg, sizeof(msg), "FreePool of unknown block %p", buffer);
                // A second FreePool of the same block ends up here as well, because the first one
                // erased its entry. The mistake is recorded for the test, and the host's free is
                // not called on a pointer it does not own.
                errors.push_back(msg);
                return EFI_INVALID_PARAMETER;
        }
        // The bytes must be copied before free. They let a test check what a buffer held when the
        // stub released it, for instance whether it had been wiped.
        if (keep_freed) {
                auto *b = (const uint8_t *) buffer;
                freed.push_back({ (uintptr_t) buffer, std::vector<uint8_t>(b, b + it->second.size) });
        }
        free(buffer);
        pool.erase(it);
        return EFI_SUCCESS;
}

const std::vector<uint8_t> *Firmware::freed_bytes(const void *p) const {
        // Searched from the newest entry back, since malloc may hand out an address again and the
        // same address can then be listed several times.
        for (auto it = freed.rbegin(); it != freed.rend(); it++)
                if (it->address == (uintptr_t) p)
                        return &it->bytes;
        return nullptr;
}

// Maps n_pages and returns null on failure. A nonzero fixed_address asks for exactly that place.
// Otherwise max_address is the highest byte the block may touch: the kernel's free choice is tried
// first, and if it lies too high, the low 2 GiB and then a downward search follow, provided
// low_memory_available is set.
void *Firmware::map_pages(uint64_t n_pages, uint64_t max_address, uint64_t fixed_address) {
        size_t len = n_pages * EFI_PAGE_SIZE;
        /* Code may run from any page: loaded images, a relocated kernel. */
        int prot = PROT_READ | PROT_WRITE | PROT_EXEC;
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;

        if (fixed_address) {
                // MAP_FIXED_NOREPLACE makes the call fail where something is already mapped; plain
                // MAP_FIXED would silently replace the test process's own memory there.
                void *p = mmap((void *) fixed_address, len, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
                return p == MAP_FAILED ? nullptr : p;
        }

        void *p = mmap(nullptr, len, prot, flags, -1, 0);
        if (p == MAP_FAILED)
                return nullptr;
        // The limit is inclusive, hence the - 1: a 0x1000-byte block at 0xFFFFF000 ends at
        // 0xFFFFFFFF and fits a limit of 0xFFFFFFFF.
        if ((uint64_t) p + len - 1 <= max_address)
                return p;
        munmap(p, len);

        if (!low_memory_available)
                return nullptr;

        /* The kernel's own low window first: one call, where a search from the limit downwards
         * would probe every 64 KiB of a range that a sanitizer's shadow memory has reserved. */
        if (max_address >= UINT64_C(0x7FFFFFFF)) {
                // MAP_32BIT picks a place in the first 2 GiB. That is why smaller limits skip this
                // attempt: the result could still lie above them.
                p = mmap(nullptr, len, prot, flags | MAP_32BIT, -1, 0);
                if (p != MAP_FAILED && (uint64_t) p + len - 1 <= max_address)
                        return p;
                if (p != MAP_FAILED)
                        munmap(p, len);
        }

        /* Search downwards from the limit for a free window; the kernel keeps the lowest 64 KiB. */
        uint64_t top = max_address + 1 < UINT64_C(0x100000000) ? max_address + 1 : UINT64_C(0x100000000);
        // top is exclusive and capped at 4 GiB. The + 1 above cannot wrap to 0, because a limit of
        // UINT64_MAX accepts any mapping and has returned already.
        top &= ~(uint64_t) (EFI_PAGE_SIZE - 1);
        // With max_address 0x9FFFF and one page, top is 0xA0000 and start is 0x9F000, rounded down
        // to 0x90000. The next tries are 0x80000, 0x70000 and so on, with 0x10000 as the last. A
        // block that does not fit below top starts at 0, which ends the loop at once.
        for (uint64_t start = top > len ? top - len : 0; start >= 0x10000; start -= 0x10000) {
                start &= ~(uint64_t) 0xFFFF;
                void *q = mmap((void *) start, len, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
                if (q != MAP_FAILED) {
                        // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a
                        // hint and may map elsewhere; such a block is given back and the search
                        // goes on.
                        if ((uint64_t) q == start)
                                return q;
                        munmap(q, len);
                }
                if (start < 0x10000 + 0x10000)
                        break;
        }
        return nullptr;
}

EFI_STATUS Firmware::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n,
                                   EFI_PHYSICAL_ADDRESS *memory) {
        if (auto e = enter(Call::AllocatePages))
                return *e;
        if (!memory || n == 0)
                return EFI_INVALID_PARAMETER;
        // Dividing the limit avoids the overflow that n * EFI_PAGE_SIZE could have for a huge n,
        // and bounds that product for the code below.
        if (n > memory_limit / EFI_PAGE_SIZE)
                return EFI_OUT_OF_RESOURCES;

        void *p = nullptr;
        // *memory is input as well as output: the highest allowed address for AllocateMaxAddress,
        // the wanted address for AllocateAddress, and not read for AllocateAnyPages.
        switch (type) {
        case AllocateAnyPages:
                p = map_pages(n, UINT64_MAX, 0);
                break;
        case AllocateMaxAddress:
                p = map_pages(n, *memory, 0);
                break;
        case AllocateAddress:
                p = map_pages(n, UINT64_MAX, *memory);
                break;
        default:
                return EFI_INVALID_PARAMETER;
        }
        if (!p)
                return EFI_OUT_OF_RESOURCES;

        /* Real firmware hands out whatever the pages held; make that visible. */
        std::memset(p, 0x5A, n * EFI_PAGE_SIZE);
        pages[(uintptr_t) p] = { n * EFI_PAGE_SIZE, memory_type, n };
        *memory = (EFI_PHYSICAL_ADDRESS) (uintptr_t) p;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN n) {
        if (auto e = enter(Call::FreePages))
                return *e;
        auto it = pages.find((uintptr_t) memory);
        // An allocation goes back whole: the base address and page count must both match. Freeing
        // 2 pages of a 4-page block is recorded as an error and leaves the block mapped.
        if (it == pages.end() || it->second.n_pages != n) {
                char msg[96];
                snprintf(msg, sizeof(msg), "FreePages of unknown range 0x%llx (%llu pages)",
                         (unsigned long long) memory, (unsigned long long) n);
                errors.push_back(msg);
                return EFI_NOT_FOUND;
        }
        munmap((void *) memory, n * EFI_PAGE_SIZE);
        pages.erase(it);
        pages_freed.push_back(memory);
        return EFI_SUCCESS;
}

void Firmware::CopyMem(void *dest, const void *src, UINTN n) {
        bytes_copied += n;
        copy_calls++;
        // UEFI allows the two ranges of CopyMem to overlap, which memcpy would not handle.
        std::memmove(dest, src, n);
}

void Firmware::SetMem(void *buffer, UINTN n, UINT8 value) {
        bytes_set += n;
        std::memset(buffer, value, n);
}

/* --- time and counters --- */

EFI_STATUS Firmware::Stall(UINTN microseconds) {
        if (microseconds == 60u * 1000u * 1000u) {
                /* Only the halt loop stalls for a whole minute. */
                halted = Halted{ console() };
                // The halt loop does not return, so an exception is the way back to the test.
                // guard catches it, and halted keeps the console text as it stood at that moment.
                throw *halted;
        }
        stalls.push_back(microseconds);
        return EFI_SUCCESS;
}

uint64_t Firmware::total_stall() const {
        uint64_t t = 0;
        for (auto s : stalls)
                t += s;
        return t;
}

EFI_STATUS Firmware::GetNextMonotonicCount(UINT64 *count) {
        if (auto e = enter(Call::GetNextMonotonicCount))
                return *e;
        if (!count)
                return EFI_INVALID_PARAMETER;
        *count = monotonic_count++;
        return EFI_SUCCESS;
}

// Computes the usual reflected CRC-32, for which the nine ASCII bytes "123456789" give 0xCBF43926.
// The result is written after all the data has been read, so crc may point into the data itself,
// as it does for a table header that holds its own checksum.
EFI_STATUS Firmware::CalculateCrc32(const void *data, UINTN size, UINT32 *crc) {
        if (!data || !crc || size == 0)
                return EFI_INVALID_PARAMETER;
        uint32_t c = 0xFFFFFFFFu;
        const uint8_t *p = (const uint8_t *) data;
        for (UINTN i = 0; i < size; i++) {
                c ^= p[i];
                // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the
                // polynomial is mixed in without a branch.
                for (int k = 0; k < 8; k++)
                        c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        *crc = ~c;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::GetTime(EFI_TIME *t, EFI_TIME_CAPABILITIES *caps) {
        if (auto e = enter(Call::GetTime))
                return *e;
        if (!t)
                return EFI_INVALID_PARAMETER;
        *t = time;
        // The capabilities are optional for the caller; the answer is a resolution of one count
        // per second.
        if (caps)
                *caps = { 1, 0, FALSE };
        return EFI_SUCCESS;
}

/* --- protocol database --- */

bool Firmware::is_handle(EFI_HANDLE h) const {
        // Compares pointer values without dereferencing h, so a made-up or null handle from the
        // stub can be turned down before it is cast to Handle.
        for (Handle *x : handles)
                if (x == h)
                        return true;
        return false;
}

EFI_HANDLE Firmware::new_handle() {
        handles.push_back(new Handle);
        return handles.back();
}

// Setup call for the tests' side: it does not go through enter, and a bad handle is a mistake in
// the test, hence the exception. A GUID already on the handle gets the new interface, where
// install_multiple would refuse it.
void Firmware::install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
        if (!is_handle(handle))
                throw std::logic_error("install on a handle that does not exist");
        auto *h = (Handle *) handle;
        for (auto &[g, i] : h->protocols)
                if (efi_guid_equal(&g, &guid)) {
                        // The binding is a reference, so this changes the pair stored in the
                        // handle.
                        i = interface;
                        return;
                }
        h->protocols.emplace_back(guid, interface);
}

// The handle is not checked here and must be a live one; uninstall_multiple verifies it first. A
// GUID that is not installed is ignored.
void Firmware::uninstall(EFI_HANDLE handle, const EFI_GUID &guid) {
        auto *h = (Handle *) handle;
        for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it)
                if (efi_guid_equal(&it->first, &guid)) {
                        h->protocols.erase(it);
                        return;
                }
}

// Lookup without enter, so neither call counts nor pending failures change. A null result can mean
// an unknown handle, a missing GUID or an interface installed as null; HandleProtocol tells these
// apart.
void *Firmware::find(EFI_HANDLE handle, const EFI_GUID &guid) const {
        if (!is_handle(handle))
                return nullptr;
        for (auto &[g, i] : ((Handle *) handle)->protocols)
                if (efi_guid_equal(&g, &guid))
                        return i;
        return nullptr;
}

void *Firmware::locate(const EFI_GUID &guid) const {
        for (Handle *h : handles)
                for (auto &[g, i] : h->protocols)
                        if (efi_guid_equal(&g, &guid))
                                return i;
        return nullptr;
}

EFI_STATUS Firmware::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
        if (auto e = enter(Call::HandleProtocol))
                return *e;
        if (!guid || !interface)
                return EFI_INVALID_PARAMETER;
        if (!is_handle(handle))
                return EFI_INVALID_PARAMETER;
        for (auto &[g, i] : ((Handle *) handle)->protocols)
                if (efi_guid_equal(&g, guid)) {
                        *interface = i;
                        return EFI_SUCCESS;
                }
        return EFI_UNSUPPORTED;
}

EFI_STATUS Firmware::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface, EFI_HANDLE, EFI_HANDLE,
                                  UINT32) {
        // Counts as HandleProtocol, so a failure injected for that call also hits OpenProtocol.
        // Agent, controller and attributes are ignored, and no record of openers is kept.
        return HandleProtocol(handle, guid, interface);
}

EFI_STATUS Firmware::ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
        if (auto e = enter(Call::ConnectController))
                return *e;
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::LocateProtocol(const EFI_GUID *guid, void *, void **interface) {
        if (auto e = enter(Call::LocateProtocol))
                return *e;
        if (!guid || !interface)
                return EFI_INVALID_PARAMETER;
        // Handles are searched in the order they were created, so the oldest one that carries the
        // protocol wins.
        for (Handle *h : handles)
                for (auto &[g, i] : h->protocols)
                        if (efi_guid_equal(&g, guid)) {
                                *interface = i;
                                return EFI_SUCCESS;
                        }
        *interface = nullptr;
        return EFI_NOT_FOUND;
}

// Returns the size in bytes with the end node included: a 20-byte vendor node and its 4-byte end
// give 24.
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp) {
        size_t n = 0;
        for (;;) {
                const auto *node = (const EFI_DEVICE_PATH_PROTOCOL *) ((const uint8_t *) dp + n);
                // A length of 0 would never advance, and anything below 4 cannot even hold the
                // node header.
                if (node->Length < 4)
                        throw std::logic_error("malformed device path");
                n += node->Length;
                if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                        return n;
        }
}

// Finds the handle with the requested protocol whose device path is the longest prefix of *path,
// then moves *path to the part that is left. If a handle has a 20-byte vendor node and the search
// path is that node, a file node and the end, *path moves on by 20 bytes to the file node. An
// exact match leaves it at the end node.
EFI_STATUS Firmware::LocateDevicePath(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
        if (auto e = enter(Call::LocateDevicePath))
                return *e;
        if (!guid || !path || !*path || !device)
                return EFI_INVALID_PARAMETER;

        static constexpr EFI_GUID dp_guid = efi_protocol_guid<EFI_DEVICE_PATH_PROTOCOL>::guid;
        // The 4-byte end node is left out on both sides, since a prefix is followed by further
        // nodes where the handle's own path has its end.
        size_t want = device_path_size(*path) - 4;
        Handle *best = nullptr;
        size_t best_len = 0;
        for (Handle *h : handles) {
                void *iface = find(h, *guid), *dp = find(h, dp_guid);
                if (!iface || !dp)
                        continue;
                size_t len = device_path_size((EFI_DEVICE_PATH_PROTOCOL *) dp) - 4;
                // Longer paths must be dropped before memcmp, which would otherwise read past the
                // searched path. Equal lengths keep the earlier handle. The test of best lets a
                // path of length 0, a bare end node, count as a match of last resort.
                if (len > want || (best && len <= best_len))
                        continue;
                if (std::memcmp(dp, *path, len) != 0)
                        continue;
                /* The match must end on a node boundary of the searched path. */
                size_t off = 0;
                while (off < len)
                        off += ((const EFI_DEVICE_PATH_PROTOCOL *) ((const uint8_t *) *path + off))->Length;
                if (off != len)
                        continue;
                best = h;
                best_len = len;
        }
        if (!best)
                return EFI_NOT_FOUND;
        *device = best;
        *path = (EFI_DEVICE_PATH_PROTOCOL *) ((uint8_t *) *path + best_len);
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::install_multiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &list) {
        if (auto e = enter(Call::InstallMultipleProtocolInterfaces))
                return *e;
        if (!handle)
                return EFI_INVALID_PARAMETER;
        if (*handle && !is_handle(*handle))
                return EFI_INVALID_PARAMETER;

        static constexpr EFI_GUID dp_guid = efi_protocol_guid<EFI_DEVICE_PATH_PROTOCOL>::guid;
        // Everything is checked before anything is installed, so a refused call leaves the
        // database unchanged and creates no handle.
        for (auto &[guid, iface] : list) {
                if (*handle && find(*handle, *guid))
                        return EFI_INVALID_PARAMETER;
                /* A device path may stand on one handle only. */
                if (efi_guid_equal(guid, &dp_guid) && iface) {
                        size_t len = device_path_size((EFI_DEVICE_PATH_PROTOCOL *) iface);
                        for (Handle *h : handles) {
                                void *dp = find(h, dp_guid);
                                if (dp && device_path_size((EFI_DEVICE_PATH_PROTOCOL *) dp) == len &&
                                    std::memcmp(dp, iface, len) == 0)
                                        return EFI_ALREADY_STARTED;
                        }
                }
        }

        // A null *handle asks for a new one, which the caller receives through the same pointer.
        if (!*handle)
                *handle = new_handle();
        for (auto &[guid, iface] : list)
                install(*handle, *guid, iface);
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::uninstall_multiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &list) {
        if (auto e = enter(Call::UninstallMultipleProtocolInterfaces))
                return *e;
        if (!is_handle(handle))
                return EFI_INVALID_PARAMETER;
        // The second test matters for a null iface: find also gives null for a missing GUID, and
        // the two would compare equal. As in install_multiple, the whole list is checked before
        // the first removal.
        for (auto &[guid, iface] : list)
                if (find(handle, *guid) != iface || !find(handle, *guid))
                        return EFI_INVALID_PARAMETER;
        for (auto &[guid, iface] : list)
                uninstall(handle, *guid);
        return EFI_SUCCESS;
}

/* --- configuration tables --- */

void Firmware::sync_config_tables() {
        // Must run whenever the vector grows or shrinks: push_back may move its storage, and the
        // system table would keep pointing at the old place. An empty list is published as null.
        st.NumberOfTableEntries = config_tables.size();
        st.ConfigurationTable = config_tables.empty() ? nullptr : config_tables.data();
}

void *Firmware::config_table(const EFI_GUID &guid) const {
        for (auto &t : config_tables)
                if (efi_guid_equal(&t.VendorGuid, &guid))
                        return t.VendorTable;
        return nullptr;
}

void Firmware::add_config_table(const EFI_GUID &guid, void *table) {
        for (auto &t : config_tables)
                if (efi_guid_equal(&t.VendorGuid, &guid)) {
                        // Changed in place, so neither the count nor the address of the array
                        // moves and no sync is needed.
                        t.VendorTable = table;
                        return;
                }
        config_tables.push_back({ guid, table });
        sync_config_tables();
}

EFI_STATUS Firmware::InstallConfigurationTable(const EFI_GUID *guid, void *table) {
        if (auto e = enter(Call::InstallConfigurationTable))
                return *e;
        if (!guid)
                return EFI_INVALID_PARAMETER;
        for (auto it = config_tables.begin(); it != config_tables.end(); ++it)
                if (efi_guid_equal(&it->VendorGuid, guid)) {
                        // A null table means removal. erase invalidates the iterator, so the loop
                        // has to be left right after it.
                        if (table)
                                it->VendorTable = table;
                        else
                                config_tables.erase(it);
                        sync_config_tables();
                        return EFI_SUCCESS;
                }
        if (!table)
                return EFI_NOT_FOUND;
        config_tables.push_back({ *guid, table });
        sync_config_tables();
        return EFI_SUCCESS;
}

/* --- variables --- */

void Firmware::set_variable(const EFI_GUID &guid, const std::u16string &name, std::vector<uint8_t> data,
                            uint32_t attributes) {
        // Creates both map levels when needed and replaces an existing value whole, attributes
        // included. Tests can call this for setup without using up an injected SetVariable
        // failure.
        variables[name][guid] = { attributes, std::move(data) };
}

const Variable *Firmware::variable(const EFI_GUID &guid, const std::u16string &name) const {
        auto it = variables.find(name);
        if (it == variables.end())
                return nullptr;
        auto jt = it->second.find(guid);
        return jt == it->second.end() ? nullptr : &jt->second;
}

EFI_STATUS Firmware::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) {
        if (auto e = enter(Call::GetVariable))
                return *e;
        if (!name || !guid || !size)
                return EFI_INVALID_PARAMETER;
        // The hook sees the call after the argument checks and before the store. An empty answer
        // falls through to the normal lookup.
        if (get_variable_hook)
                if (auto r = get_variable_hook(name, guid, size, data))
                        return *r;
        const Variable *v = variable(*guid, name);
        if (!v)
                return EFI_NOT_FOUND;
        if (attributes)
                *attributes = v->attributes;
        // Supports the usual two-step read: for a 5-byte variable, a call with *size 0 sets *size
        // to 5 and returns EFI_BUFFER_TOO_SMALL, and a second call with a 5-byte buffer copies the
        // data. Null data gets the same answer whatever *size says. The attributes have been
        // filled in by then.
        if (*size < v->data.size() || !data) {
                *size = v->data.size();
                return EFI_BUFFER_TOO_SMALL;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (!v->data.empty())
                std::memcpy(data, v->data.data(), v->data.size());
        *size = v->data.size();
        return EFI_SUCCESS;
}

EFI_STATUS Firmware::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const void *data) {
        if (auto e = enter(Call::SetVariable))
                return *e;
        if (!name || !guid || name[0] == 0 || (size > 0 && !data))
                return EFI_INVALID_PARAMETER;
        if (size == 0) {
                auto it = variables.find(name);
                // The inner erase returns how many entries it removed, so deleting a missing
                // variable reports EFI_NOT_FOUND. The name may stay behind with an empty inner
                // map, which variable also treats as absent.
                if (it == variables.end() || !it->second.erase(*guid))
                        return EFI_NOT_FOUND;
                return EFI_SUCCESS;
        }
        const uint8_t *p = (const uint8_t *) data;
        set_variable(*guid, name, std::vector<uint8_t>(p, p + size), attributes);
        return EFI_SUCCESS;
}

/* --- running the stub --- */

bool Firmware::guard(const std::function<void()> &f) {
        try {
                f();
                return true;
        } catch (const Halted &) {
                return false;
        }
}

std::optional<EFI_STATUS> Firmware::run_entry() {
        std::optional<EFI_STATUS> result;
        // result is assigned inside the lambda, so it stays empty when the stub halts instead of
        // returning; callers can tell that from any status.
        guard([&] { result = stub_entry(image_handle, &st); });
        return result;
}

/* --- device-path helpers --- */

std::vector<uint8_t> device_path_end() {
        return { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 };
}

std::vector<uint8_t> device_path_file(const std::u16string &path) {
        // The length covers the header, the text and its NUL, and is stored low byte first. A path
        // of 200 units gives 4 + 201 * 2 = 406 = 0x196, stored as 0x96 0x01. No end node is added,
        // so a complete path still needs device_path_end after it.
        size_t len = 4 + (path.size() + 1) * 2;
        std::vector<uint8_t> v = { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (uint8_t) len, (uint8_t) (len >> 8) };
        for (char16_t c : path) {
                v.push_back((uint8_t) c);
                v.push_back((uint8_t) (c >> 8));
        }
        v.push_back(0);
        v.push_back(0);
        return v;
}

std::vector<uint8_t> device_path_vendor(uint8_t type, uint8_t subtype, const EFI_GUID &guid) {
        // The 20 bytes are the 4-byte header and the 16-byte GUID; the high byte of the length
        // stays 0 from the fill.
        std::vector<uint8_t> v(20, 0);
        v[0] = type;
        v[1] = subtype;
        v[2] = 20;
        std::memcpy(v.data() + 4, &guid, sizeof(guid));
        return v;
}

} // namespace fake
