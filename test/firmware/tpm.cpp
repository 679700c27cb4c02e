/*
 * Emulates a TPM and a confidential-computing measurement device behind their EFI protocols. In
 * both, HashLogExtendEvent passes the record through take_event, which validates it and copies the
 * data and event; the copy is then folded into the selected register and appended to `extends`.
 * The TPM keeps SHA-256 registers indexed by PCR, the other SHA-384 registers indexed by MR. One
 * object of each class may exist at a time, and the Firmware must outlive both because their
 * destructors use it.
 */
#include "firmware/tpm.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace fake {

Tpm *Tpm::current = nullptr;
CcMeasurement *CcMeasurement::current = nullptr;

// N must equal the output size of md, since EVP_Digest writes that many bytes into `out` before
// `len` can be compared.
template <size_t N> static std::array<uint8_t, N> digest(const EVP_MD *md, const void *data, size_t size) {
        std::array<uint8_t, N> out{};
        unsigned len = 0;
        if (!EVP_Digest(data, size, out.data(), &len, md, nullptr) || len != N)
                throw std::runtime_error("EVP_Digest failed");
        return out;
}

Digest256 sha256(const void *data, size_t size) {
        return digest<32>(EVP_sha256(), data, size);
}

Digest384 sha384(const void *data, size_t size) {
        return digest<48>(EVP_sha384(), data, size);
}

Digest256 extend256(const Digest256 &old, const void *data, size_t size) {
        Digest256 d = sha256(data, size);
        uint8_t buf[64];
        std::memcpy(buf, old.data(), 32);
        std::memcpy(buf + 32, d.data(), 32);
        return sha256(buf, sizeof(buf));
}

Digest384 extend384(const Digest384 &old, const void *data, size_t size) {
        Digest384 d = sha384(data, size);
        uint8_t buf[96];
        std::memcpy(buf, old.data(), 48);
        std::memcpy(buf + 48, d.data(), 48);
        return sha384(buf, sizeof(buf));
}

static uint32_t le32(const std::vector<uint8_t> &v, size_t off) {
        // Reading the tag at offset 18 thus needs a record of at least 22 bytes.
        if (off + 4 > v.size())
                throw std::out_of_range("event record too short");
        // The casts come before the shifts because a uint8_t promotes to signed int, where a top
        // byte of 0x80 or more would reach the sign bit.
        return v[off] | (uint32_t) v[off + 1] << 8 | (uint32_t) v[off + 2] << 16 | (uint32_t) v[off + 3] << 24;
}

static std::u16string utf16_at(const std::vector<uint8_t> &v, size_t off) {
        std::u16string s;
        // Stops at a NUL or when fewer than two bytes remain, so text without a terminator is
        // returned as far as it goes and an offset past the end gives an empty string.
        for (size_t i = off; i + 1 < v.size(); i += 2) {
                char16_t c = (char16_t) (v[i] | v[i + 1] << 8);
                if (c == 0)
                        break;
                s += c;
        }
        return s;
}

std::u16string Extend::description() const {
        // Plain event text starts right after the 18-byte header. A tagged event first has a
        // 4-byte tag and a 4-byte data size, hence 18 + 8 = 26.
        return utf16_at(event, event_type == EV_EVENT_TAG ? 26 : 18);
}

uint32_t Extend::tag() const {
        // Check event_type first: in other events these four bytes are ordinary event data, and
        // they would be returned as a tag without any error.
        return le32(event, 18);
}

/* What a firmware checks before it touches the TPM: a record that at least holds its header,
 * the header's own size and version, and a PCR the TPM has. */
static std::optional<Extend> take_event(const void *record, uint32_t max_index, EFI_PHYSICAL_ADDRESS data,
                                        UINT64 size, UINT64 flags) {
        // A zero address is accepted only with size 0, which then hashes as empty input.
        if (!record || (!data && size > 0))
                return std::nullopt;
        const auto *e = (const EFI_TCG2_EVENT *) record;
        if (e->Size < sizeof(EFI_TCG2_EVENT) || e->Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) ||
            e->Header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION || e->Header.PCRIndex > max_index)
                return std::nullopt;

        Extend x;
        x.index = e->Header.PCRIndex;
        x.flags = flags;
        // The physical address is used directly as a pointer, which works because the caller and
        // this fake share one address space.
        const uint8_t *p = (const uint8_t *) (uintptr_t) data;
        x.data.assign(p, p + size);
        // The record's own Size decides how much is copied, so the caller's buffer must really be
        // that long.
        x.event.assign((const uint8_t *) record, (const uint8_t *) record + e->Size);
        x.event_type = e->Header.EventType;
        return x;
}

Tpm::Tpm(Firmware &fw) : fw(fw) {
        if (current)
                throw std::logic_error("only one fake TPM at a time");
        current = this;
        proto.GetCapability = Wrap<&Tpm::GetCapability>::call;
        proto.HashLogExtendEvent = Wrap<&Tpm::HashLogExtendEvent>::call;
        handle = fw.new_handle();
        fw.install(handle, &proto);
}

Tpm::~Tpm() {
        fw.uninstall(handle, *guid_of<EFI_TCG2_PROTOCOL>());
        current = nullptr;
}

// The pointers refer to elements of `extends`; a later HashLogExtendEvent may reallocate that
// vector and leave them dangling.
std::vector<const Extend *> Tpm::events_for(uint32_t pcr) const {
        std::vector<const Extend *> v;
        for (auto &x : extends)
                if (x.index == pcr)
                        v.push_back(&x);
        return v;
}

EFI_STATUS Tpm::GetCapability(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *caps) {
        // A status from fw.enter replaces the whole call: it is returned before the arguments are
        // checked and before `caps` is written.
        if (auto e = fw.enter(Call::Tcg2GetCapability))
                return *e;
        if (self != &proto || !caps)
                return EFI_INVALID_PARAMETER;
        // Size is an input here: the caller must set it to at least the structure's size before
        // the call, otherwise nothing is filled in.
        if (caps->Size < sizeof(*caps))
                return EFI_BUFFER_TOO_SMALL;
        caps->StructureVersion = { structure_major, structure_minor };
        caps->ProtocolVersion = { 1, 1 };
        caps->HashAlgorithmBitmap = 0x2; /* SHA-256 */
        caps->SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        caps->TPMPresentFlag = present;
        caps->NumberOfPcrBanks = 1;
        caps->ActivePcrBanks = 0x2;
        // Done after the field assignments so that none of them can overwrite this byte.
        if (structure_major == 1 && structure_minor == 0)
                ((uint8_t *) caps)[EFI_TCG2_CAPABILITY_V1_0_PRESENT_OFFSET] = present_v1_0;
        return EFI_SUCCESS;
}

EFI_STATUS Tpm::HashLogExtendEvent(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 size,
                                   EFI_TCG2_EVENT *event) {
        if (auto e = fw.enter(Call::Tcg2HashLogExtendEvent))
                return *e;
        if (self != &proto)
                return EFI_INVALID_PARAMETER;
        // 23 is the last index of the 24-entry `pcrs`, so the indexing below stays in range. A
        // refused event changes neither the registers nor the log. The flags are recorded but do
        // not alter the processing.
        auto x = take_event(event, 23, data, size, flags);
        if (!x)
                return EFI_INVALID_PARAMETER;
        bytes_hashed += size;
        // Has to run before the next line moves the event, and its data with it, into the log.
        pcrs[x->index] = extend256(pcrs[x->index], x->data.data(), x->data.size());
        extends.push_back(std::move(*x));
        return EFI_SUCCESS;
}

CcMeasurement::CcMeasurement(Firmware &fw) : fw(fw) {
        if (current)
                throw std::logic_error("only one fake CC protocol at a time");
        current = this;
        proto.GetCapability = Wrap<&CcMeasurement::GetCapability>::call;
        proto.MapPcrToMrIndex = Wrap<&CcMeasurement::MapPcrToMrIndex>::call;
        proto.HashLogExtendEvent = Wrap<&CcMeasurement::HashLogExtendEvent>::call;
        handle = fw.new_handle();
        fw.install(handle, &proto);
}

CcMeasurement::~CcMeasurement() {
        fw.uninstall(handle, *guid_of<EFI_CC_MEASUREMENT_PROTOCOL>());
        current = nullptr;
}

EFI_STATUS CcMeasurement::GetCapability(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_BOOT_SERVICE_CAPABILITY *caps) {
        if (auto e = fw.enter(Call::CcGetCapability))
                return *e;
        if (self != &proto || !caps)
                return EFI_INVALID_PARAMETER;
        if (caps->Size < sizeof(*caps))
                return EFI_BUFFER_TOO_SMALL;
        caps->StructureVersion = { 1, 0 };
        caps->ProtocolVersion = { 1, 0 };
        caps->HashAlgorithmBitmap = 0x4; /* SHA-384 */
        caps->SupportedEventLogs = supported_event_logs;
        caps->CcType = { 2, 0 }; /* TDX */
        return EFI_SUCCESS;
}

EFI_STATUS CcMeasurement::MapPcrToMrIndex(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr, EFI_CC_MR_INDEX *mr) {
        if (auto e = fw.enter(Call::CcMapPcrToMrIndex))
                return *e;
        if (self != &proto || !mr)
                return EFI_INVALID_PARAMETER;
        // `map` can be replaced by the test. A nullopt result becomes an error and leaves *mr
        // untouched; with the default mapping PCR 7 gives MR 1, while PCR 16 fails.
        auto m = map(pcr);
        if (!m)
                return EFI_INVALID_PARAMETER;
        *mr = *m;
        return EFI_SUCCESS;
}

EFI_STATUS CcMeasurement::HashLogExtendEvent(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags,
                                             EFI_PHYSICAL_ADDRESS data, UINT64 size, EFI_CC_EVENT *event) {
        if (auto e = fw.enter(Call::CcHashLogExtendEvent))
                return *e;
        if (self != &proto)
                return EFI_INVALID_PARAMETER;
        /* The CC record has the TCG2 layout with the MR in the PCR's place. */
        auto x = take_event(event, (uint32_t) mrs.size() - 1, data, size, flags);
        if (!x)
                return EFI_INVALID_PARAMETER;
        bytes_hashed += size;
        // The index is already an MR, at most 4 here. A caller measuring for PCR 9 must first map
        // it to MR 3 by the default mapping; passing 9 itself is refused above.
        mrs[x->index] = extend384(mrs[x->index], x->data.data(), x->data.size());
        extends.push_back(std::move(*x));
        return EFI_SUCCESS;
}

} // namespace fake
