/*
 * Declares two generations of the authentication hook, each a struct holding one function pointer.
 * The structs are named before the function types because each hook takes its own protocol
 * instance as the first argument, while each struct in turn needs the function type.
 */
#pragma once

#include "../efi.h"

/* The platform's file-authentication hooks, which the image loader consults before it accepts an
 * image. */
typedef struct EFI_SECURITY_ARCH_PROTOCOL EFI_SECURITY_ARCH_PROTOCOL;
typedef struct EFI_SECURITY2_ARCH_PROTOCOL EFI_SECURITY2_ARCH_PROTOCOL;

/* This older form receives a status worked out beforehand and the file's path, but no file
   contents. */
typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                                                   UINT32 AuthenticationStatus,
                                                                   const EFI_DEVICE_PATH_PROTOCOL *File);

/* Here the hook also gets the image in memory, so it can judge the very bytes that are to be
   loaded. */
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                              const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                              void *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY_ARCH_PROTOCOL {
        EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};

struct EFI_SECURITY2_ARCH_PROTOCOL {
        EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};

EFI_PROTOCOL_GUID(EFI_SECURITY_ARCH_PROTOCOL,
                  { 0xa46423e3, 0x4617, 0x49f1, { 0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39 } });
EFI_PROTOCOL_GUID(EFI_SECURITY2_ARCH_PROTOCOL,
                  { 0x94ab2f58, 0x1438, 0x4ef1, { 0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68 } });
