/*
 * Covers detecting a TPM, measuring data into it and choosing its active PCR banks. A caller first
 * reads the capability record to learn whether a TPM is present, then builds an event and hands it
 * to HashLogExtendEvent, which extends the PCR and appends to the event log. The capability record
 * is naturally aligned while the event structs are packed, and the assertions hold both to the
 * firmware's layout.
 */
#pragma once

#include "../efi.h"

/* The firmware's TPM 2.0 interface, as the TCG EFI protocol specification lays it out. */

typedef struct {
        UINT8 Major;
        UINT8 Minor;
} EFI_TCG2_VERSION;

typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

/* Naturally aligned, not packed: the firmware's record is 36 bytes with the presence flag at
 * byte 16. The older 1.0 record keeps a presence flag at byte 10 as well. */
typedef struct {
        UINT8 Size;
        EFI_TCG2_VERSION StructureVersion;
        EFI_TCG2_VERSION ProtocolVersion;
        EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
        EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
        /* Five leading bytes are padded to 8 and two 4-byte bitmaps follow, which puts this flag
           at 16. One padding byte then aligns MaxCommandSize at 18, and two more align
           ManufacturerID at 24. */
        BOOLEAN TPMPresentFlag;
        UINT16 MaxCommandSize;
        UINT16 MaxResponseSize;
        UINT32 ManufacturerID;
        UINT32 NumberOfPcrBanks;
        EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
} EFI_TCG2_BOOT_SERVICE_CAPABILITY;

static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36, "TCG2 capability record is 36 bytes");
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16, "presence flag at 16");

/* A byte offset for reading the older record. In the struct above, byte 10 falls inside
   HashAlgorithmBitmap, so no field name reaches that flag. */
#define EFI_TCG2_CAPABILITY_V1_0_PRESENT_OFFSET 10

#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

#define EFI_TCG2_EVENT_HEADER_VERSION 1

#define EV_EVENT_TAG 0x00000006u
#define EV_IPL 0x0000000Du

#pragma pack(push, 1)
typedef struct {
        UINT32 HeaderSize;
        UINT16 HeaderVersion;
        /* Sits at offset 6 because of the packing; natural alignment would move it to 8 and grow
           the header from 14 to 16 bytes. */
        UINT32 PCRIndex;
        UINT32 EventType;
} EFI_TCG2_EVENT_HEADER;

typedef struct {
        /* Covers the complete event, itself included, while HeaderSize counts only the 14-byte
           header. */
        UINT32 Size;
        EFI_TCG2_EVENT_HEADER Header;
        UINT8 Event[];
} EFI_TCG2_EVENT;

/* The event data of an EV_EVENT_TAG event. */
typedef struct {
        UINT32 EventId;
        /* Counts EventData alone. Ten bytes here make a tagged event of 8 + 10 = 18, and the
           enclosing event's Size becomes 18 + 18 = 36. */
        UINT32 EventDataSize;
        UINT8 EventData[];
} EFI_TCG2_TAGGED_EVENT;
#pragma pack(pop)

static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14, "TCG2 event header is 14 bytes");
static_assert(sizeof(EFI_TCG2_EVENT) == 18, "TCG2 event starts its data at 18");
static_assert(sizeof(EFI_TCG2_TAGGED_EVENT) == 8, "tagged event header is 8 bytes");

typedef struct EFI_TCG2_PROTOCOL EFI_TCG2_PROTOCOL;
struct EFI_TCG2_PROTOCOL {
        EFI_STATUS (EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
        EFI_STATUS (EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                         EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                         BOOLEAN *EventLogTruncated);
        /* The digest is taken over DataToHash, a physical address with its length in bytes; the
           Event bytes only describe the measurement in the log. */
        EFI_STATUS (EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                                UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
        EFI_STATUS (EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                           UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                           UINT8 *OutputParameterBlock);
        EFI_STATUS (EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
        /* The request takes effect after a restart, and GetResultOfSetActivePcrBanks then reports
           how it went. */
        EFI_STATUS (EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
        EFI_STATUS (EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
                                                          UINT32 *Response);
};

EFI_PROTOCOL_GUID(EFI_TCG2_PROTOCOL,
                  { 0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f } });
