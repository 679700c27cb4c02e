/*
 * Lays out the firmware's block-device interface, through which a disk or partition is read and
 * written in whole blocks. A caller takes the block size, buffer alignment and current media ID
 * from Media, then passes that ID with each transfer so that the firmware can refuse it once the
 * medium has changed.
 */
#pragma once

#include "../efi.h"

typedef UINT64 EFI_LBA;

typedef struct {
        UINT32 MediaId;
        BOOLEAN RemovableMedia;
        BOOLEAN MediaPresent;
        BOOLEAN LogicalPartition;
        BOOLEAN ReadOnly;
        BOOLEAN WriteCaching;
        UINT32 BlockSize;
        UINT32 IoAlign;
        /* The address of the last block, not a count: a device of 1000 blocks has 999 here. */
        EFI_LBA LastBlock;
        EFI_LBA LowestAlignedLba;
        UINT32 LogicalBlocksPerPhysicalBlock;
        UINT32 OptimalTransferLengthGranularity;
} EFI_BLOCK_IO_MEDIA;

typedef struct EFI_BLOCK_IO_PROTOCOL EFI_BLOCK_IO_PROTOCOL;
struct EFI_BLOCK_IO_PROTOCOL {
        UINT64 Revision;
        EFI_BLOCK_IO_MEDIA *Media;
        EFI_STATUS (EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
        EFI_STATUS (EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, void *Buffer);
        EFI_STATUS (EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, const void *Buffer);
        EFI_STATUS (EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};

EFI_PROTOCOL_GUID(EFI_BLOCK_IO_PROTOCOL,
                  { 0x964e5b21, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } });
