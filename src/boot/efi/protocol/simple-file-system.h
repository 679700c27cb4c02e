/*
 * Describes file access on a volume the firmware can read. OpenVolume yields the root directory as
 * a file handle, Open on a handle yields further ones, and each handle obtained must be closed.
 * Metadata travels through GetInfo and SetInfo as a variable-length record selected by a GUID.
 */
#pragma once

#include "../efi.h"

#define EFI_FILE_MODE_READ UINT64_C(0x0000000000000001)
#define EFI_FILE_MODE_WRITE UINT64_C(0x0000000000000002)
/* Used together with read and write, which makes the full mode 0x8000000000000003. */
#define EFI_FILE_MODE_CREATE UINT64_C(0x8000000000000000)

#define EFI_FILE_READ_ONLY UINT64_C(0x01)
#define EFI_FILE_HIDDEN UINT64_C(0x02)
#define EFI_FILE_SYSTEM UINT64_C(0x04)
#define EFI_FILE_RESERVED UINT64_C(0x08)
#define EFI_FILE_DIRECTORY UINT64_C(0x10)
#define EFI_FILE_ARCHIVE UINT64_C(0x20)
/* The union of the attributes above except the reserved bit: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 =
   0x37. */
#define EFI_FILE_VALID_ATTR UINT64_C(0x37)

#define EFI_FILE_PROTOCOL_REVISION UINT64_C(0x00010000)
#define EFI_FILE_PROTOCOL_REVISION2 UINT64_C(0x00020000)
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION UINT64_C(0x00010000)

/* The asynchronous members of revision 2 are never called here; their token stays opaque. */
typedef struct EFI_FILE_IO_TOKEN EFI_FILE_IO_TOKEN;

typedef struct EFI_FILE_PROTOCOL EFI_FILE_PROTOCOL;
struct EFI_FILE_PROTOCOL {
        UINT64 Revision;
        /* FileName is resolved relative to This, and Attributes matter only when the file is being
           created. */
        EFI_STATUS (EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
        EFI_STATUS (EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
        /* Closes the handle even if the deletion fails, so it must not be used or closed
           afterwards. */
        EFI_STATUS (EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
        /* BufferSize goes in as capacity and comes back as the bytes read; success with zero means
           the end of the file. On a directory each read returns one EFI_FILE_INFO record. */
        EFI_STATUS (EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
        EFI_STATUS (EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const void *Buffer);
        EFI_STATUS (EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
        EFI_STATUS (EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
        EFI_STATUS (EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize, void *Buffer);
        EFI_STATUS (EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize, const void *Buffer);
        EFI_STATUS (EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
        /* This member and those after it exist only from revision 2 on, so Revision must be
           checked before touching them. */
        EFI_STATUS (EFIAPI *OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
        EFI_STATUS (EFIAPI *ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
        EFI_STATUS (EFIAPI *WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
        EFI_STATUS (EFIAPI *FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};

typedef struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
        UINT64 Revision;
        EFI_STATUS (EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

EFI_PROTOCOL_GUID(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL,
                  { 0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } });

#define EFI_FILE_INFO_ID                                                                               \
        { 0x09576e92, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } }

typedef struct {
        /* The length of this record including the name, whereas FileSize is the length of the
           file's contents. */
        UINT64 Size;
        UINT64 FileSize;
        UINT64 PhysicalSize;
        EFI_TIME CreateTime;
        EFI_TIME LastAccessTime;
        EFI_TIME ModificationTime;
        UINT64 Attribute;
        CHAR16 FileName[];
} EFI_FILE_INFO;

static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");
/* Three 8-byte sizes, three 16-byte times and the 8-byte attribute make 24 + 48 + 8 = 80. A
   five-character name with its terminator adds 12, so its record needs 92 bytes. */
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "the file name starts 80 bytes into the record");
