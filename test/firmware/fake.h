/* An in-memory UEFI firmware for the host build: system table, console, boot and runtime
 * services and a protocol database. It tracks every pool and page allocation, can make any call
 * fail, records stalls instead of sleeping and turns a halt of the stub into a C++ exception that
 * a test can catch. Further services (image loader, files, TPM, ...) attach to it as extensions
 * that overwrite entries of the service tables. */
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/efi/efi.h"
#include "firmware/cpu.h"

namespace fake {

/* Every firmware entry that a test may want to fail or count. Extensions add their own calls to
 * the end of this list. */
enum class Call {
        AllocatePool,
        FreePool,
        AllocatePages,
        FreePages,
        HandleProtocol,
        LocateProtocol,
        LocateDevicePath,
        InstallMultipleProtocolInterfaces,
        UninstallMultipleProtocolInterfaces,
        InstallConfigurationTable,
        LoadImage,
        StartImage,
        UnloadImage,
        ConnectController,
        GetVariable,
        SetVariable,
        GetTime,
        OutputString,
        SetAttribute,
        EnableCursor,
        GetRNG,
        /* console control and graphics */
        ConsoleGetMode,
        ConsoleSetMode,
        /* TPM and confidential computing */
        Tcg2GetCapability,
        Tcg2HashLogExtendEvent,
        CcGetCapability,
        CcMapPcrToMrIndex,
        CcHashLogExtendEvent,
        /* device-path text */
        ConvertDevicePathToText,
        /* files and block devices */
        OpenVolume,
        FileOpen,
        FileRead,
        FileGetInfo,
        FileClose,
        ReadBlocks,
        LocateHandleBuffer,
        /* security hooks and shim */
        ShimVerify,
        /* writing files, the monotonic counter */
        FileWrite,
        FileSetPosition,
        FileFlush,
        GetNextMonotonicCount,
        /* graphics output */
        GraphicsBlt,
        _Max,
};

/* Thrown out of the stub when it halts (a 60-second stall, which only the halt loop makes). */
struct Halted {
        std::string console; /* the console text as it stood at the halt, UTF-8 */
};

std::string to_utf8(const std::u16string &s);
std::u16string to_u16(const std::string &s);
std::string guid_to_string(const EFI_GUID &g);

struct GuidLess {
        bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof(a)) < 0; }
};

class Firmware;

/* Binds a member function of the firmware (or of an extension, through its static `current`) to
 * a plain function in the UEFI calling convention. */
template <auto Method> struct Wrap;
template <typename C, typename R, typename... A, R (C::*Method)(A...)> struct Wrap<Method> {
        static R EFIAPI call(A... args) { return (C::current->*Method)(args...); }
};

struct Allocation {
        uint64_t size;
        EFI_MEMORY_TYPE type;
        uint64_t n_pages; /* 0 for pool blocks */
};

struct Variable {
        uint32_t attributes;
        std::vector<uint8_t> data;
};

struct Output {
        std::u16string text;
        int32_t attribute;
};

class Firmware {
    public:
        static Firmware *current;

        Firmware();
        ~Firmware();
        Firmware(const Firmware &) = delete;
        Firmware &operator=(const Firmware &) = delete;

        EFI_SYSTEM_TABLE st{};
        EFI_BOOT_SERVICES bs{};
        EFI_RUNTIME_SERVICES rt{};
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conout{};
        SIMPLE_TEXT_OUTPUT_MODE conout_mode{};
        std::u16string firmware_vendor = u"Korvane Test Firmware";

        /* --- failure injection and call counting --- */
        /* The (skip+1)-th next call of c fails with status; further fail_next calls queue up. */
        void fail_next(Call c, EFI_STATUS status = EFI_OUT_OF_RESOURCES, unsigned skip = 0);
        /* Every call of c fails from now on. */
        void fail_always(Call c, EFI_STATUS status);
        void clear_failures();
        unsigned calls(Call c) const { return call_count[(size_t) c]; }
        /* Extensions call this first in every entry; a value means "fail with it". */
        std::optional<EFI_STATUS> enter(Call c);

        /* --- console --- */
        std::vector<Output> outputs; /* each OutputString with the attribute in force */
        std::vector<int32_t> attributes_set;
        std::vector<bool> cursor_calls;
        std::string console() const; /* everything printed, UTF-8 */
        void clear_console();

        /* --- memory --- */
        std::map<uintptr_t, Allocation> pool;
        std::map<uintptr_t, Allocation> pages;
        std::vector<std::string> errors; /* frees of unknown blocks and similar misuse */
        size_t live_pool() const { return pool.size(); }
        size_t live_pages() const { return pages.size(); }
        /* When set, FreePool keeps each block's bytes as they stood at its release, so a test can
         * tell whether a secret was wiped before it went back to the firmware. */
        bool keep_freed = false;
        struct Freed {
                uintptr_t address;
                std::vector<uint8_t> bytes;
        };
        std::vector<Freed> freed; /* in release order */
        /* The last kept block released at p, or null. */
        const std::vector<uint8_t> *freed_bytes(const void *p) const;
        std::vector<uint64_t> pages_freed; /* addresses of successful FreePages calls, in call order */
        /* Pages come from these windows of the host address space, so that below-4-GiB rules can
         * be exercised: low allocations are placed at real addresses under the limit asked for. */
        bool low_memory_available = true;
        /* The largest pool block or page allocation, in bytes, that this firmware can give, as on
         * a machine of modest memory; a larger request fails with EFI_OUT_OF_RESOURCES instead of
         * being taken from the host. */
        uint64_t memory_limit = UINT64_C(1) << 30;
        uint64_t bytes_copied = 0, bytes_set = 0;
        uint64_t copy_calls = 0;

        /* --- time --- */
        std::vector<uint64_t> stalls; /* microseconds, in call order; halts are not recorded */
        uint64_t total_stall() const;
        uint64_t monotonic_count = 0;
        EFI_TIME time{ 2026, 12, 18, 12, 0, 0, 0, 0, 0, 0, 0 };

        /* --- protocol database --- */
        EFI_HANDLE new_handle();
        void install(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
        void uninstall(EFI_HANDLE handle, const EFI_GUID &guid);
        void *find(EFI_HANDLE handle, const EFI_GUID &guid) const;
        /* The first instance of a protocol on any handle, as LocateProtocol finds it, without
         * counting a call; for extensions that consult other protocols as firmware does. */
        void *locate(const EFI_GUID &guid) const;
        template <typename T> void install(EFI_HANDLE handle, T *interface) {
                install(handle, *guid_of<T>(), (void *) interface);
        }
        /* A handle that carries nothing yet, standing for the stub's own image. */
        EFI_HANDLE image_handle = nullptr;

        /* --- the processor: CPUID leaves and model-specific registers --- */
        Cpu cpu;

        /* --- configuration tables --- */
        std::vector<EFI_CONFIGURATION_TABLE> config_tables;
        void *config_table(const EFI_GUID &guid) const;
        void add_config_table(const EFI_GUID &guid, void *table);

        /* --- variables --- */
        std::map<std::u16string, std::map<EFI_GUID, Variable, GuidLess>> variables;
        void set_variable(const EFI_GUID &guid, const std::u16string &name, std::vector<uint8_t> data,
                          uint32_t attributes = 7);
        const Variable *variable(const EFI_GUID &guid, const std::u16string &name) const;
        /* Optional override of GetVariable; returning a value ends the call with it. */
        std::function<std::optional<EFI_STATUS>(const char16_t *, const EFI_GUID *, UINTN *, void *)> get_variable_hook;

        /* --- running the stub --- */
        /* Calls the stub's entry with our image handle and system table; a halt is caught and
         * returned as nullopt with `halted` filled in. */
        std::optional<EFI_STATUS> run_entry();
        std::optional<Halted> halted;
        /* Runs f; a halt inside it is caught and reported in `halted`. Returns false on a halt. */
        bool guard(const std::function<void()> &f);

        /* --- the entries themselves --- */
        EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n, EFI_PHYSICAL_ADDRESS *memory);
        EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN n);
        EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
        EFI_STATUS FreePool(void *buffer);
        EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
        EFI_STATUS LocateProtocol(const EFI_GUID *guid, void *registration, void **interface);
        EFI_STATUS LocateDevicePath(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);
        EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table);
        EFI_STATUS GetNextMonotonicCount(UINT64 *count);
        EFI_STATUS Stall(UINTN microseconds);
        EFI_STATUS CalculateCrc32(const void *data, UINTN size, UINT32 *crc);
        void CopyMem(void *dest, const void *src, UINTN n);
        void SetMem(void *buffer, UINTN n, UINT8 value);
        EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface, EFI_HANDLE agent,
                                EFI_HANDLE controller, UINT32 attributes);
        EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE *driver, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                     BOOLEAN recursive);

        EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data);
        EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size, const void *data);
        EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);

        EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *s);
        EFI_STATUS SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute);
        EFI_STATUS EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible);

        /* Used by the variadic entries. */
        EFI_STATUS install_multiple(EFI_HANDLE *handle, const std::vector<std::pair<const EFI_GUID *, void *>> &list);
        EFI_STATUS uninstall_multiple(EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID *, void *>> &list);

    private:
        struct Handle {
                std::vector<std::pair<EFI_GUID, void *>> protocols;
        };
        std::vector<Handle *> handles; /* in creation order */
        bool is_handle(EFI_HANDLE h) const;

        struct Failure {
                Call call;
                EFI_STATUS status;
                unsigned skip;
                bool always;
        };
        std::vector<Failure> failures;
        unsigned call_count[(size_t) Call::_Max] = {};

        void *map_pages(uint64_t n_pages, uint64_t max_address, uint64_t fixed_address);
        void sync_config_tables();
};

/* Device-path helpers for tests. */
std::vector<uint8_t> device_path_end();
std::vector<uint8_t> device_path_file(const std::u16string &path);
std::vector<uint8_t> device_path_vendor(uint8_t type, uint8_t subtype, const EFI_GUID &guid);
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *dp); /* including the end node */

} // namespace fake
