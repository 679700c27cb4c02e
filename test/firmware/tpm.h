/* A TPM 2.0 behind the TCG2 protocol and a confidential-computing measurement protocol. Both
 * record every HashLogExtendEvent call and keep real register banks, hashed with libcrypto
 * rather than the stub's own code. */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "boot/efi/protocol/cc-measurement.h"
#include "boot/efi/protocol/tcg2.h"
#include "firmware/fake.h"

namespace fake {

using Digest256 = std::array<uint8_t, 32>;
using Digest384 = std::array<uint8_t, 48>;

Digest256 sha256(const void *data, size_t size);
Digest384 sha384(const void *data, size_t size);
/* new = H(old || H(data)), as a TPM extends a PCR with an event's digest. */
Digest256 extend256(const Digest256 &old, const void *data, size_t size);
Digest384 extend384(const Digest384 &old, const void *data, size_t size);

/* One HashLogExtendEvent call as the firmware saw it. */
struct Extend {
        uint32_t index; /* PCR, or MR for the CC protocol */
        uint64_t flags;
        std::vector<uint8_t> data;  /* the bytes hashed */
        std::vector<uint8_t> event; /* the whole event record, Size bytes */
        uint32_t event_type;

        /* Event data after the 18-byte header. */
        std::vector<uint8_t> event_data() const { return { event.begin() + 18, event.end() }; }
        /* The description of an EV_IPL event, or of a tagged event. */
        std::u16string description() const;
        uint32_t tag() const; /* tagged events only */
};

class Tpm {
    public:
        static Tpm *current;

        explicit Tpm(Firmware &fw);
        ~Tpm();

        EFI_TCG2_PROTOCOL proto{};
        EFI_HANDLE handle;

        /* What GetCapability reports. */
        uint8_t structure_major = 1, structure_minor = 1;
        bool present = true;
        /* The presence byte of the 1.0 record, written only when the structure version is 1.0. */
        bool present_v1_0 = false;

        std::vector<Extend> extends;
        std::array<Digest256, 24> pcrs{};
        uint64_t bytes_hashed = 0;

        /* The extends into one PCR, in order. */
        std::vector<const Extend *> events_for(uint32_t pcr) const;

        EFI_STATUS GetCapability(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *caps);
        EFI_STATUS HashLogExtendEvent(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                      EFI_TCG2_EVENT *event);

    private:
        Firmware &fw;
};

class CcMeasurement {
    public:
        static CcMeasurement *current;

        explicit CcMeasurement(Firmware &fw);
        ~CcMeasurement();

        EFI_CC_MEASUREMENT_PROTOCOL proto{};
        EFI_HANDLE handle;

        uint32_t supported_event_logs = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
        /* PCR to MR, as TDX maps them; nullopt makes MapPcrToMrIndex fail. */
        std::function<std::optional<uint32_t>(uint32_t)> map = [](uint32_t pcr) -> std::optional<uint32_t> {
                if (pcr == 0)
                        return 0;
                if (pcr == 1 || pcr == 7)
                        return 1;
                if (pcr >= 2 && pcr <= 6)
                        return 2;
                if (pcr >= 8 && pcr <= 15)
                        return 3;
                return std::nullopt;
        };

        std::vector<Extend> extends;
        std::array<Digest384, 5> mrs{};
        uint64_t bytes_hashed = 0;

        EFI_STATUS GetCapability(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_BOOT_SERVICE_CAPABILITY *caps);
        EFI_STATUS MapPcrToMrIndex(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr, EFI_CC_MR_INDEX *mr);
        EFI_STATUS HashLogExtendEvent(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                      UINT64 size, EFI_CC_EVENT *event);

    private:
        Firmware &fw;
};

} // namespace fake
