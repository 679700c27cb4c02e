/*
 * Mirrors the TCG2 measurement interface for confidential guests, whose measurements go to
 * registers of the trusted platform instead of a TPM. A caller checks the capability record,
 * translates its PCR number with MapPcrToMrIndex, stores the result in the event header and passes
 * the event to HashLogExtendEvent. Both layouts are shared with firmware, so the assertions pin
 * their sizes.
 */
#pragma once

#include "../efi.h"

/* The confidential-computing measurement interface (Intel TDX and the like): the same event
 * layout as TCG2, with a measurement-register index in place of the PCR. */

typedef struct {
        UINT8 Major;
        UINT8 Minor;
} EFI_CC_VERSION;

typedef struct {
        UINT8 Type;
        UINT8 SubType;
} EFI_CC_TYPE;

typedef UINT32 EFI_CC_EVENT_LOG_BITMAP;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
typedef UINT32 EFI_CC_EVENT_ALGORITHM_BITMAP;
typedef UINT32 EFI_CC_MR_INDEX;

/* Naturally aligned: 20 bytes with SupportedEventLogs at byte 12. */
typedef struct {
        UINT8 Size;
        EFI_CC_VERSION StructureVersion;
        EFI_CC_VERSION ProtocolVersion;
        EFI_CC_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
        EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
        EFI_CC_TYPE CcType;
} EFI_CC_BOOT_SERVICE_CAPABILITY;

/* The five leading bytes are padded to 8, the two bitmaps fill bytes 8 to 15, CcType takes 16 and
   17, and two bytes of tail padding make 20. Packing this struct would break the match. */
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20, "CC capability record is 20 bytes");
static_assert(__builtin_offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12, "event logs at 12");

#define EFI_CC_EVENT_LOG_FORMAT_TCG_2 0x00000002u
#define EFI_CC_EVENT_HEADER_VERSION 1

#pragma pack(push, 1)
typedef struct {
        /* Counts this header alone, 4 + 2 + 4 + 4 = 14 bytes, unlike the outer Size. */
        UINT32 HeaderSize;
        UINT16 HeaderVersion;
        EFI_CC_MR_INDEX MrIndex;
        UINT32 EventType;
} EFI_CC_EVENT_HEADER;

typedef struct {
        /* Covers the whole event, this field included: 10 bytes of event data give 18 + 10 = 28. */
        UINT32 Size;
        EFI_CC_EVENT_HEADER Header;
        UINT8 Event[];
} EFI_CC_EVENT;
#pragma pack(pop)

static_assert(sizeof(EFI_CC_EVENT) == 18, "CC event starts its data at 18");

typedef struct EFI_CC_MEASUREMENT_PROTOCOL EFI_CC_MEASUREMENT_PROTOCOL;
struct EFI_CC_MEASUREMENT_PROTOCOL {
        EFI_STATUS (EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
        EFI_STATUS (EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                         EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                         BOOLEAN *EventLogTruncated);
        EFI_STATUS (EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                                EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                EFI_CC_EVENT *EfiCcEvent);
        EFI_STATUS (EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 PcrIndex, EFI_CC_MR_INDEX *MrIndex);
};

EFI_PROTOCOL_GUID(EFI_CC_MEASUREMENT_PROTOCOL,
                  { 0x96751a3d, 0x72f4, 0x41a6, { 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b } });
