/*
 * Serves a repeatable pseudo-random byte stream through an EFI_RNG_PROTOCOL that the constructor
 * fills in and installs on the fake firmware. One object may exist at a time, tracked in
 * `current`.
 */
#include "firmware/rng.h"

#include <stdexcept>

namespace fake {

Rng *Rng::current = nullptr;

Rng::Rng(Firmware &fw) : fw(fw) {
        if (current)
                throw std::logic_error("only one RNG at a time");
        current = this;
        protocol.GetInfo = Wrap<&Rng::GetInfo>::call;
        protocol.GetRNG = Wrap<&Rng::GetRNG>::call;
        handle = fw.new_handle();
        fw.install(handle, &protocol);
}

Rng::~Rng() {
        current = nullptr;
}

EFI_STATUS Rng::GetInfo(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) {
        return EFI_UNSUPPORTED;
}

EFI_STATUS Rng::GetRNG(EFI_RNG_PROTOCOL *self, EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value) {
        if (auto e = fw.enter(Call::GetRNG))
                return *e;
        // A refused call is not recorded and does not advance the stream.
        if (self != &protocol || !value || length == 0)
                return EFI_INVALID_PARAMETER;
        requests.push_back(length);
        algorithms.push_back(algorithm);
        for (UINTN i = 0; i < length; i++) {
                value[i] = next;
                // The cast wraps modulo 256: 0x11 is followed by 0x58, then 0xBB.
                next = (uint8_t) (next * 5 + 3);
                delivered.push_back(value[i]);
        }
        return EFI_SUCCESS;
}

} // namespace fake
