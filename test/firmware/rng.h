/* The firmware's RNG protocol: a deterministic byte stream, with every request recorded. */
#pragma once

#include <cstdint>
#include <vector>

#include "boot/efi/protocol/rng.h"
#include "firmware/fake.h"

namespace fake {

class Rng {
    public:
        static Rng *current;

        explicit Rng(Firmware &fw);
        ~Rng();
        Rng(const Rng &) = delete;
        Rng &operator=(const Rng &) = delete;

        EFI_RNG_PROTOCOL protocol{};
        EFI_HANDLE handle = nullptr;
        std::vector<uint8_t> delivered;   /* every byte handed out, in order */
        std::vector<UINTN> requests;      /* the length of each GetRNG call */
        std::vector<const EFI_GUID *> algorithms;

        EFI_STATUS GetInfo(EFI_RNG_PROTOCOL *self, UINTN *size, EFI_RNG_ALGORITHM *list);
        EFI_STATUS GetRNG(EFI_RNG_PROTOCOL *self, EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value);

    private:
        Firmware &fw;
        uint8_t next = 0x11;
};

} // namespace fake
