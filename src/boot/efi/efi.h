/* Our own UEFI base definitions: types, status codes, GUIDs, tables and the boot and runtime
 * services, written from the published UEFI specification. Protocols live one per header under
 * efi/protocol/. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The firmware always calls (and is called) in the Microsoft x64 convention. On the EFI target
 * that is the default; in the host build of the same sources it must be asked for. */
#define EFIAPI __attribute__((ms_abi))
/* The two calls into code that expects the System V convention (shim's Verify and the kernel's
 * handover entry). */
#define EFI_SYSV __attribute__((sysv_abi))

/* One byte wide; test a BOOLEAN from the firmware for nonzero instead of comparing it with TRUE. */
typedef uint8_t BOOLEAN;
/* INTN and UINTN are the machine word. Fixing them at 64 bits ties these definitions, and the
   table layouts below, to 64-bit firmware. */
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define TRUE ((BOOLEAN) 1)
#define FALSE ((BOOLEAN) 0)

/* 16 bytes with no padding, which is what lets efi_guid_equal compare byte by byte. The first
   three fields are native integers, so on x64 they lie in memory lowest byte first, while Data4
   keeps its written order. */
typedef struct {
        UINT32 Data1;
        UINT16 Data2;
        UINT16 Data3;
        UINT8 Data4[8];
} EFI_GUID;

static inline bool efi_guid_equal(const EFI_GUID *a, const EFI_GUID *b) {
        const UINT8 *x = (const UINT8 *) a, *y = (const UINT8 *) b;
        for (size_t i = 0; i < sizeof(EFI_GUID); i++)
                if (x[i] != y[i])
                        return false;
        return true;
}

#define EFI_ERROR_BIT (UINT64_C(1) << 63)
/* EFIERR(14) is 0x800000000000000E; the %m conversion clears the top bit again to get index 14. */
#define EFIERR(n) (EFI_ERROR_BIT | (EFI_STATUS) (n))
/* Tests the top bit alone, so the EFI_WARN_ codes count as no error, just like EFI_SUCCESS.
   Compare with EFI_SUCCESS where a warning matters. */
#define EFI_ERROR(s) (((EFI_STATUS) (s) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS) 0)
/* The values 1 to 7 index warn_table in efi-string.cpp, so a code added here needs a name there
   and a new count in the static_assert. */
#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS) 1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS) 2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS) 3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS) 4)
#define EFI_WARN_STALE_DATA ((EFI_STATUS) 5)
#define EFI_WARN_FILE_SYSTEM ((EFI_STATUS) 6)
#define EFI_WARN_RESET_REQUIRED ((EFI_STATUS) 7)

#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_CORRUPTED EFIERR(10)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NO_MEDIA EFIERR(12)
#define EFI_MEDIA_CHANGED EFIERR(13)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_NO_RESPONSE EFIERR(16)
#define EFI_NO_MAPPING EFIERR(17)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_NOT_STARTED EFIERR(19)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_ABORTED EFIERR(21)
#define EFI_ICMP_ERROR EFIERR(22)
#define EFI_TFTP_ERROR EFIERR(23)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION EFIERR(26)
#define EFI_CRC_ERROR EFIERR(27)
#define EFI_END_OF_MEDIA EFIERR(28)
/* 29 and 30 have no macro; err_table fills them with reserved entries so that 31 still finds its
   own text. */
#define EFI_END_OF_FILE EFIERR(31)
#define EFI_INVALID_LANGUAGE EFIERR(32)
#define EFI_COMPROMISED_DATA EFIERR(33)
#define EFI_IP_ADDRESS_CONFLICT EFIERR(34)
#define EFI_HTTP_ERROR EFIERR(35)

/* Text attributes: foreground in the low nibble, background in bits 4-6. */
#define EFI_BLACK 0x00
/* Foreground and background combine as fg | bg << 4: yellow on light gray is 0x0E | 0x70 = 0x7E.
   Values above 7 do not fit the three background bits and serve as foreground only. */
#define EFI_LIGHTGRAY 0x07
#define EFI_LIGHTRED 0x0C
#define EFI_YELLOW 0x0E
#define EFI_WHITE 0x0F

/* Values follow from position alone and are exchanged with the firmware in allocations and the
   memory map, so entries must not be reordered or inserted. EfiConventionalMemory, for instance,
   has to stay 7. */
typedef enum {
        EfiReservedMemoryType,
        EfiLoaderCode,
        EfiLoaderData,
        EfiBootServicesCode,
        EfiBootServicesData,
        EfiRuntimeServicesCode,
        EfiRuntimeServicesData,
        EfiConventionalMemory,
        EfiUnusableMemory,
        EfiACPIReclaimMemory,
        EfiACPIMemoryNVS,
        EfiMemoryMappedIO,
        EfiMemoryMappedIOPortSpace,
        EfiPalCode,
        EfiPersistentMemory,
        EfiUnacceptedMemoryType,
        /* Evaluates to 16, the number of types above it; it is a bound, not a type to allocate. */
        EfiMaxMemoryType,
} EFI_MEMORY_TYPE;

/* Tells AllocatePages how to read *Memory on entry: not at all, as an upper limit, or as the exact
   address wanted. The address obtained is written back there. */
typedef enum {
        AllocateAnyPages,
        AllocateMaxAddress,
        AllocateAddress,
        MaxAllocateType,
} EFI_ALLOCATE_TYPE;

/* Decides which other arguments of LocateHandle count: none for AllHandles, SearchKey for
   ByRegisterNotify, Protocol for ByProtocol. */
typedef enum {
        AllHandles,
        ByRegisterNotify,
        ByProtocol,
} EFI_LOCATE_SEARCH_TYPE;

typedef enum {
        EFI_NATIVE_INTERFACE,
} EFI_INTERFACE_TYPE;

typedef enum {
        EfiResetCold,
        EfiResetWarm,
        EfiResetShutdown,
        EfiResetPlatformSpecific,
} EFI_RESET_TYPE;

#define EFI_PAGE_SIZE 4096u
/* Rounds up: 4096 gives 1 page, 4097 gives 2, and 0 gives 0. The addition wraps for a size within
   4094 of its type's maximum, so such sizes must be ruled out first. */
#define EFI_SIZE_TO_PAGES(s) (((s) + 4095u) / 4096u)

#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u

/* 24 bytes at the start of the boot services, runtime services and system tables, so the first
   member after it is at offset 24. */
typedef struct {
        UINT64 Signature;
        UINT32 Revision;
        UINT32 HeaderSize;
        UINT32 CRC32;
        UINT32 Reserved;
} EFI_TABLE_HEADER;

typedef struct {
        UINT16 Year;
        UINT8 Month;
        UINT8 Day;
        UINT8 Hour;
        UINT8 Minute;
        UINT8 Second;
        UINT8 Pad1;
        UINT32 Nanosecond;
        INT16 TimeZone;
        UINT8 Daylight;
        UINT8 Pad2;
} EFI_TIME;

typedef struct {
        UINT32 Resolution;
        UINT32 Accuracy;
        BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

/* Step through a memory map by the DescriptorSize that GetMemoryMap returns, not by sizeof,
   because firmware may use larger entries. Alignment adds 4 bytes after Type, which puts
   PhysicalStart at offset 8 and makes 40 bytes in all. */
typedef struct {
        UINT32 Type;
        EFI_PHYSICAL_ADDRESS PhysicalStart;
        EFI_VIRTUAL_ADDRESS VirtualStart;
        UINT64 NumberOfPages;
        UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;

typedef struct {
        EFI_GUID VendorGuid;
        void *VendorTable;
} EFI_CONFIGURATION_TABLE;

/* Device-path node header; the chain and its nodes are in protocol/device-path.h. Nodes follow
 * each other at whatever byte their predecessor's length ends on, so the header is packed. */
#pragma pack(push, 1)
typedef struct {
        UINT8 Type;
        UINT8 SubType;
        /* Counts the 4 header bytes too, so the next node starts Length bytes after the start of
           this one; a walk must refuse values below 4, as 0 would not advance. */
        UINT16 Length;
} EFI_DEVICE_PATH_PROTOCOL;
#pragma pack(pop)

typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef struct {
        INT32 MaxMode;
        INT32 Mode;
        INT32 Attribute;
        INT32 CursorColumn;
        INT32 CursorRow;
        BOOLEAN CursorVisible;
} SIMPLE_TEXT_OUTPUT_MODE;

/* Functions take the protocol itself as first argument, as printf_internal does with ST->ConOut.
   Members are found by offset, so their order is fixed. */
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
        EFI_STATUS (EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
        EFI_STATUS (EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
        EFI_STATUS (EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
        EFI_STATUS (EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows);
        EFI_STATUS (EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
        EFI_STATUS (EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
        EFI_STATUS (EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
        EFI_STATUS (EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row);
        EFI_STATUS (EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
        SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

/* Only the members the system uses are typed; the input protocol is carried as an opaque pointer. */
typedef struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

typedef struct {
        EFI_HANDLE AgentHandle;
        EFI_HANDLE ControllerHandle;
        UINT32 Attributes;
        UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

/* The firmware fills this table, and a service is reached by its offset: FreePool, the seventh
   member after the 24-byte header, is at 24 + 6 * 8 = 72. Adding, removing or reordering a member
   would send later calls into the wrong service. */
typedef struct {
        EFI_TABLE_HEADER Hdr;

        /* Returns the former level, which must be handed to RestoreTPL so that nested raises
           unwind in order. */
        EFI_TPL (EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
        void (EFIAPI *RestoreTPL)(EFI_TPL OldTpl);

        EFI_STATUS (EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
        EFI_STATUS (EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
        /* Too small a buffer gives EFI_BUFFER_TOO_SMALL and the size needed. Allocating that
           buffer can itself add entries, so leave some spare room. MapKey stands for this state of
           the map and is what ExitBootServices checks. */
        EFI_STATUS (EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
        EFI_STATUS (EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
        EFI_STATUS (EFIAPI *FreePool)(void *Buffer);

        EFI_STATUS (EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void *NotifyContext, EFI_EVENT *Event);
        /* TriggerTime counts units of 100 ns, so one second is 10000000. */
        EFI_STATUS (EFIAPI *SetTimer)(EFI_EVENT Event, UINT32 Type, UINT64 TriggerTime);
        EFI_STATUS (EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
        EFI_STATUS (EFIAPI *SignalEvent)(EFI_EVENT Event);
        EFI_STATUS (EFIAPI *CloseEvent)(EFI_EVENT Event);
        EFI_STATUS (EFIAPI *CheckEvent)(EFI_EVENT Event);

        EFI_STATUS (EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, void *Interface);
        EFI_STATUS (EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *OldInterface, void *NewInterface);
        EFI_STATUS (EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
        EFI_STATUS (EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
        /* Must stay, although nothing is called through it: it keeps RegisterProtocolNotify at
           offset 168. */
        void *Reserved;
        EFI_STATUS (EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event, void **Registration);
        /* BufferSize is in bytes, whereas LocateHandleBuffer below reports a number of handles. */
        EFI_STATUS (EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
        /* Moves *DevicePath on to the part that the matched handle does not cover, so pass a copy
           of the pointer if the start is still needed. */
        EFI_STATUS (EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
        EFI_STATUS (EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);

        EFI_STATUS (EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
        EFI_STATUS (EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
        EFI_STATUS (EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);
        EFI_STATUS (EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
        /* Fails when MapKey is out of date; the map must then be fetched again and the call
           repeated. After success the boot services are gone, FreePool and console output
           included. */
        EFI_STATUS (EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

        EFI_STATUS (EFIAPI *GetNextMonotonicCount)(UINT64 *Count);
        EFI_STATUS (EFIAPI *Stall)(UINTN Microseconds);
        EFI_STATUS (EFIAPI *SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData);

        EFI_STATUS (EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
        EFI_STATUS (EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle);

        EFI_STATUS (EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
        EFI_STATUS (EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
        EFI_STATUS (EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount);

        EFI_STATUS (EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount);
        /* The firmware allocates *Buffer, and the caller releases it with FreePool. */
        EFI_STATUS (EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
        EFI_STATUS (EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
        /* The variable arguments are pairs of GUID pointer and interface, closed by a null
           pointer; without it the firmware reads past the end of the list. */
        EFI_STATUS (EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
        EFI_STATUS (EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

        EFI_STATUS (EFIAPI *CalculateCrc32)(const void *Data, UINTN DataSize, UINT32 *Crc32);

        void (EFIAPI *CopyMem)(void *Destination, const void *Source, UINTN Length);
        /* Size comes before Value, the reverse of memset. */
        void (EFIAPI *SetMem)(void *Buffer, UINTN Size, UINT8 Value);
        EFI_STATUS (EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const void *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event);
} EFI_BOOT_SERVICES;

/* These services outlive ExitBootServices. As with the boot services, position in the structure
   selects the function, so the order is fixed. */
typedef struct {
        EFI_TABLE_HEADER Hdr;

        EFI_STATUS (EFIAPI *GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
        EFI_STATUS (EFIAPI *SetTime)(EFI_TIME *Time);
        EFI_STATUS (EFIAPI *GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
        EFI_STATUS (EFIAPI *SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);

        EFI_STATUS (EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
        EFI_STATUS (EFIAPI *ConvertPointer)(UINTN DebugDisposition, void **Address);

        /* DataSize is the buffer size on entry and the data size on return; a short buffer gives
           EFI_BUFFER_TOO_SMALL and the size needed. */
        EFI_STATUS (EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, void *Data);
        /* Each call replaces the name and GUID passed in with the next pair, so both must be kept
           between calls. An empty name starts the walk, and EFI_NOT_FOUND ends it. */
        EFI_STATUS (EFIAPI *GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
        /* Replaces the whole value; a DataSize of 0 deletes the variable. */
        EFI_STATUS (EFIAPI *SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, const void *Data);

        EFI_STATUS (EFIAPI *GetNextHighMonotonicCount)(UINT32 *HighCount);
        void (EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, const void *ResetData);

        EFI_STATUS (EFIAPI *UpdateCapsule)(void **CapsuleHeaderArray, UINTN CapsuleCount, EFI_PHYSICAL_ADDRESS ScatterGatherList);
        EFI_STATUS (EFIAPI *QueryCapsuleCapabilities)(void **CapsuleHeaderArray, UINTN CapsuleCount, UINT64 *MaximumCapsuleSize, EFI_RESET_TYPE *ResetType);
        EFI_STATUS (EFIAPI *QueryVariableInfo)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize, UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);
} EFI_RUNTIME_SERVICES;

/* Alignment adds 4 bytes after FirmwareRevision, so ConOut lies at offset 64 and BootServices at
   96. */
typedef struct {
        EFI_TABLE_HEADER Hdr;
        CHAR16 *FirmwareVendor;
        UINT32 FirmwareRevision;
        EFI_HANDLE ConsoleInHandle;
        EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
        EFI_HANDLE ConsoleOutHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
        EFI_HANDLE StandardErrorHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
        EFI_RUNTIME_SERVICES *RuntimeServices;
        EFI_BOOT_SERVICES *BootServices;
        UINTN NumberOfTableEntries;
        EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

/* A protocol's GUID travels with its type: each protocol header specialises this trait, so a
 * lookup names the structure and the matching GUID follows from it. */
template <typename T> struct efi_protocol_guid;

/* Variadic because the commas inside a braced GUID would otherwise split it into several macro
   arguments. Use it at global scope, where the template is declared. */
#define EFI_PROTOCOL_GUID(type, ...)                                                                  \
        template <> struct efi_protocol_guid<type> {                                                  \
                static constexpr EFI_GUID guid = __VA_ARGS__;                                          \
        }

/* The pointer stays valid for the whole run, as the GUID is a static member. A type without a
   specialisation fails to compile, because the primary template has no definition. */
template <typename T> constexpr const EFI_GUID *guid_of() {
        return &efi_protocol_guid<T>::guid;
}

/* A braced initialiser, not an object: an EFI_GUID has to be initialised from it before its
   address can be passed on. */
#define EFI_GLOBAL_VARIABLE                                                                            \
        { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } }
