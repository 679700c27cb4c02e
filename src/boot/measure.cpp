#include "measure.h"

#include "efi-string.h"
#include "efi/protocol/cc-measurement.h"
#include "log.h"
#include "util.h"

void combine_measured_flag(int *flag, bool measured) {
        assert(flag);

        if (*flag == MEASURED_NO_RESULT)
                *flag = measured ? MEASURED_YES : MEASURED_NO;
        else
                *flag = *flag == MEASURED_YES && measured ? MEASURED_YES : MEASURED_NO;
}

/* The description as event data: UTF-16 with its NUL. */
static size_t description_size(const char16_t *description) {
        size_t n;
        if (MUL_OVERFLOW(strlen16(description) + 1, sizeof(char16_t), &n))
                assert_not_reached();
        return n;
}

/* Size of an event record with `data_size` bytes of event data; the record's Size field is 32
 * bits wide. */
static uint32_t event_record_size(size_t header_size, size_t data_size) {
        size_t n;
        if (ADD_OVERFLOW(header_size, data_size, &n) || n > UINT32_MAX)
                assert_not_reached();
        return (uint32_t) n;
}

/* The TCG2 and the CC events share one layout; this writes the record for either. */
template <typename EVENT> static EVENT *ipl_event_new(uint32_t index, const char16_t *description) {
        size_t desc_size = description_size(description);
        uint32_t size = event_record_size(offsetof(EVENT, Event), desc_size);

        EVENT *event = (EVENT *) xmalloc(size);
        event->Size = size;
        event->Header.HeaderSize = sizeof(event->Header);
        event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        if constexpr (requires { event->Header.MrIndex; })
                event->Header.MrIndex = index;
        else
                event->Header.PCRIndex = index;
        event->Header.EventType = EV_IPL;
        memcpy(event->Event, description, desc_size);
        return event;
}

EFI_TCG2_PROTOCOL *tcg2_find_with_tpm(void) {
        EFI_TCG2_PROTOCOL *tpm = nullptr;
        if (locate_protocol(&tpm) != EFI_SUCCESS || !tpm)
                return nullptr;

        EFI_TCG2_BOOT_SERVICE_CAPABILITY caps;
        memset(&caps, 0, sizeof(caps));
        caps.Size = sizeof(caps);
        if (tpm->GetCapability(tpm, &caps) != EFI_SUCCESS)
                return nullptr;

        const uint8_t *raw = (const uint8_t *) &caps;
        bool present = caps.TPMPresentFlag != 0;
        /* The 1.0 record kept its presence flag further up. */
        if (caps.StructureVersion.Major == 1 && caps.StructureVersion.Minor == 0)
                present = present || raw[EFI_TCG2_CAPABILITY_V1_0_PRESENT_OFFSET] != 0;

        return present ? tpm : nullptr;
}

static EFI_CC_MEASUREMENT_PROTOCOL *cc_find_protocol(void) {
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        if (locate_protocol(&cc) != EFI_SUCCESS || !cc)
                return nullptr;

        EFI_CC_BOOT_SERVICE_CAPABILITY caps;
        memset(&caps, 0, sizeof(caps));
        caps.Size = sizeof(caps);
        if (cc->GetCapability(cc, &caps) != EFI_SUCCESS)
                return nullptr;
        if (!(caps.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2))
                return nullptr;

        return cc;
}

static EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(EFI_TCG2_PROTOCOL *tpm, uint32_t pcrindex,
                                                        EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                                        const char16_t *description) {
        assert(tpm);
        assert(description);

        pool_ptr<EFI_TCG2_EVENT> event(ipl_event_new<EFI_TCG2_EVENT>(pcrindex, description));
        return tpm->HashLogExtendEvent(tpm, 0, buffer, buffer_size, event.get());
}

static EFI_STATUS cc_measure_to_mr_and_ipl_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t pcrindex,
                                                     EFI_PHYSICAL_ADDRESS buffer, uint64_t buffer_size,
                                                     const char16_t *description) {
        assert(cc);
        assert(description);

        EFI_CC_MR_INDEX mr = 0;
        /* A PCR that has no register here cannot be measured as asked; the TPM is not tried
         * either, so that the two logs do not diverge. */
        if (cc->MapPcrToMrIndex(cc, pcrindex, &mr) != EFI_SUCCESS)
                return EFI_NOT_FOUND;

        pool_ptr<EFI_CC_EVENT> event(ipl_event_new<EFI_CC_EVENT>(mr, description));
        return cc->HashLogExtendEvent(cc, 0, buffer, buffer_size, event.get());
}

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, const void *buffer, uint64_t buffer_size, const char16_t *description,
                             bool *ret_measured) {
        assert(description || pcrindex == UINT32_MAX);

        if (pcrindex == UINT32_MAX) {
                if (ret_measured)
                        *ret_measured = false;
                return EFI_SUCCESS;
        }

        EFI_PHYSICAL_ADDRESS addr = POINTER_TO_PHYSICAL_ADDRESS(buffer);
        EFI_STATUS err;

        EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_find_protocol();
        if (cc) {
                err = cc_measure_to_mr_and_ipl_event_log(cc, pcrindex, addr, buffer_size, description);
                if (err != EFI_SUCCESS)
                        return err;
        }

        EFI_TCG2_PROTOCOL *tpm = tcg2_find_with_tpm();
        if (!tpm) {
                if (ret_measured)
                        *ret_measured = cc != nullptr;
                return EFI_SUCCESS;
        }

        err = tpm2_measure_to_pcr_and_ipl_event_log(tpm, pcrindex, addr, buffer_size, description);
        if (err != EFI_SUCCESS)
                return err;

        if (ret_measured)
                *ret_measured = true;
        return EFI_SUCCESS;
}

EFI_STATUS tpm_log_section_event(const void *buffer, uint64_t buffer_size, const char *description, bool *ret_measured) {
        pool_ptr<char16_t> d(description ? xutf8_to_str16_n(description, strlen8(description)) : nullptr);
        return tpm_log_ipl_event(TPM2_PCR_KERNEL_BOOT, buffer, buffer_size, d.get(), ret_measured);
}

EFI_STATUS tpm_log_load_options(const char16_t *cmdline, bool *ret_measured) {
        /* A null line fails the description assertion of the measurement itself. */
        uint64_t size = cmdline ? description_size(cmdline) : 0;
        EFI_STATUS err = tpm_log_ipl_event(TPM2_PCR_KERNEL_CONFIG, cmdline, size, cmdline, ret_measured);
        if (err != EFI_SUCCESS)
                return log_error_status(
                        err, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                        (int) TPM2_PCR_KERNEL_CONFIG);
        return EFI_SUCCESS;
}

EFI_STATUS tpm_log_tagged_event(const void *buffer, uint64_t buffer_size, uint32_t event_id,
                                const char16_t *description, bool *ret_measured) {
        uint32_t pcrindex = TPM2_PCR_KERNEL_CONFIG;
        assert(description || pcrindex == UINT32_MAX);
        assert(ret_measured);

        EFI_TCG2_PROTOCOL *tpm = tcg2_find_with_tpm();
        if (!tpm) {
                *ret_measured = false;
                return EFI_SUCCESS;
        }

        size_t desc_size = description_size(description);
        size_t data_size;
        if (ADD_OVERFLOW(offsetof(EFI_TCG2_TAGGED_EVENT, EventData), desc_size, &data_size))
                assert_not_reached();
        uint32_t size = event_record_size(offsetof(EFI_TCG2_EVENT, Event), data_size);

        pool_ptr<EFI_TCG2_EVENT> event((EFI_TCG2_EVENT *) xmalloc(size));
        event->Size = size;
        event->Header.HeaderSize = sizeof(event->Header);
        event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        event->Header.PCRIndex = pcrindex;
        event->Header.EventType = EV_EVENT_TAG;

        EFI_TCG2_TAGGED_EVENT *tag = (EFI_TCG2_TAGGED_EVENT *) event->Event;
        tag->EventId = event_id;
        tag->EventDataSize = (uint32_t) desc_size;
        memcpy(tag->EventData, description, desc_size);

        EFI_STATUS err = tpm->HashLogExtendEvent(tpm, 0, POINTER_TO_PHYSICAL_ADDRESS(buffer), buffer_size, event.get());
        if (err != EFI_SUCCESS)
                return err;

        *ret_measured = true;
        return EFI_SUCCESS;
}

void measure_profile(uint32_t profile, int *parameters_measured) {
        assert(parameters_measured);

        if (profile == 0)
                return;

        pool_ptr<char16_t> s(xformat_str16("%u", profile));
        bool measured = false;
        (void) tpm_log_tagged_event(s.get(), description_size(s.get()), LOADER_PROFILE_EVENT_TAG_ID, s.get(),
                                    &measured);
        *parameters_measured = measured ? MEASURED_YES : MEASURED_NO;
}

void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                      int *sections_measured) {
        assert(loaded_image);
        assert(sections);
        assert(sections_measured);

        *sections_measured = MEASURED_NO_RESULT;

        for (size_t i = 0; i < _UNIFIED_SECTION_MAX; i++) {
                /* The signature is made over the measurements, so it cannot be part of them. */
                if (i == UNIFIED_SECTION_PCRSIG)
                        continue;
                if (!pe_section_span_is_set(&sections[i]))
                        continue;

                const char *name = unified_sections[i];
                bool name_measured = false, contents_measured = false;

                (void) tpm_log_section_event(name, strlen8(name) + 1, name, &name_measured);
                (void) tpm_log_section_event((const uint8_t *) loaded_image->ImageBase + sections[i].memory_offset,
                                             sections[i].memory_size, name, &contents_measured);

                combine_measured_flag(sections_measured, name_measured);
                combine_measured_flag(sections_measured, contents_measured);
        }
}
