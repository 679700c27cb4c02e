/* The random seed: a seed file on the EFI system partition, rewritten each boot, and a fresh seed
 * for the kernel in a configuration table, both derived from everything random the firmware and
 * the disk offer. */
#pragma once

#include "efi/efi.h"
#include "efi/protocol/simple-file-system.h"

#define LINUX_EFI_RANDOM_SEED_TABLE_GUID                                                               \
        { 0x1ce1e5bc, 0x7ceb, 0x42f2, { 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b } }

/* The boot manager's LoaderFeatures bit saying that it has refreshed the seed already. */
#define EFI_LOADER_FEATURE_RANDOM_SEED (UINT64_C(1) << 6)

struct random_seed_table {
        uint32_t size;
        uint8_t seed[];
};

/* Refreshes the seed file in the ESP's root directory and installs the table; takes over the root
 * directory and closes it. Nothing here is fatal to the boot. */
EFI_STATUS process_random_seed(EFI_FILE_PROTOCOL *root_dir);
