/* Devicetree checks and installation as the kernel's devicetree configuration table. */
#pragma once

#include "efi/efi.h"

#define EFI_DTB_TABLE_GUID { 0xb1b621d5, 0xf19c, 0x41a5, { 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0 } }

/* What the installations of one boot leave behind, so that the exit path can put the firmware's
 * table back and release the copy that is installed last. */
struct dt_install_state {
        EFI_PHYSICAL_ADDRESS addr; /* page copy installed last (or allocated by an installation that then failed) */
        uint64_t n_pages;          /* 0 while no installation got as far as allocating */
        void *previous;            /* the devicetree table present when that installation began, or null */
};

EFI_STATUS devicetree_allocate(dt_install_state *state, size_t size);

/* The root node's first "compatible" string, inside the blob itself, or null. */
const char *devicetree_get_compatible(const void *dtb);

/* EFI_SUCCESS when the blob's root "compatible" is the wanted one, EFI_NOT_FOUND when it differs,
 * EFI_INVALID_PARAMETER for a blob that fails the checks. */
EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat);

EFI_STATUS devicetree_install_from_memory(dt_install_state *state, const void *dtb_buffer, size_t dtb_length);

/* Puts back the table that the last installation found and, once that worked, frees the pages of
 * its copy; copies of earlier installations stay, since a table put back may point to one. */
void devicetree_restore(dt_install_state *state);

/* The pointer of the first EFI_DTB_TABLE_GUID configuration table, or null. */
void *devicetree_find_table(void);
