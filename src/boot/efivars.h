/* EFI variable access. Everything the stub writes is volatile and readable at runtime. */
#pragma once

#include "efi/efi.h"

/* The loader vendor GUID of the Loader and Stub variables. */
#define LOADER_GUID { 0x4a67b082, 0x0a4c, 0x41cf, { 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f } }

inline constexpr EFI_GUID loader_guid = LOADER_GUID;
inline constexpr EFI_GUID efi_global_guid = EFI_GLOBAL_VARIABLE;

EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const char16_t *name, void **ret_data, uint64_t *ret_size);
EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const char16_t *name, const void *buf, size_t size);
EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const char16_t *name, const char16_t *value);
void efivar_set_uint64_str16(const EFI_GUID *vendor, const char16_t *name, uint64_t value);

bool secure_boot_on(void);
