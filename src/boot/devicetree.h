/* Devicetree installation state; the installation itself arrives with the devicetree work. */
#pragma once

#include "efi/efi.h"

#define EFI_DTB_TABLE_GUID { 0xb1b621d5, 0xf19c, 0x41a5, { 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0 } }

struct dt_install_state {
        EFI_PHYSICAL_ADDRESS addr;
        uint64_t n_pages;
        void *previous;
};
