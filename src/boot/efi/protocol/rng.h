/*
 * Gives access to the firmware's random number generator, with algorithms named by GUID.
 */
#pragma once

#include "../efi.h"

typedef EFI_GUID EFI_RNG_ALGORITHM;

typedef struct EFI_RNG_PROTOCOL EFI_RNG_PROTOCOL;
struct EFI_RNG_PROTOCOL {
        EFI_STATUS (EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize, EFI_RNG_ALGORITHM *RNGAlgorithmList);
        /* A null RNGAlgorithm asks for the firmware's default; RNGValueLength is the number of
           bytes wanted. */
        EFI_STATUS (EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *RNGAlgorithm, UINTN RNGValueLength, UINT8 *RNGValue);
};

EFI_PROTOCOL_GUID(EFI_RNG_PROTOCOL,
                  { 0x3152bca5, 0xeade, 0x433d, { 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44 } });
