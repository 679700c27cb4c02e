/* Measurement into the TPM's PCRs and the confidential-computing registers, with event-log
 * records, and the tri-state flags that record what was measured. */
#pragma once

#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/tcg2.h"
#include "pe.h"

/* The PCRs the stub extends. */
enum : uint32_t {
        TPM2_PCR_KERNEL_BOOT = 11,   /* the image's sections */
        TPM2_PCR_KERNEL_CONFIG = 12, /* command lines, credentials, configuration extensions, tags */
        TPM2_PCR_SYSEXTS = 13,       /* the system-extension archive */
};

/* Event ids of the tagged events, all into PCR 12. */
enum : uint32_t {
        LOADER_PROFILE_EVENT_TAG_ID = 0x13AED6DBu,
        DEVICETREE_ADDON_EVENT_TAG_ID = 0x6C46F751u,
        UCODE_ADDON_EVENT_TAG_ID = 0xDAC08E1Au,
        INITRD_ADDON_EVENT_TAG_ID = 0x49DFFE0Fu,
};

/* A measured flag: no result yet, not measured, measured. */
enum : int {
        MEASURED_NO_RESULT = -1,
        MEASURED_NO = 0,
        MEASURED_YES = 1,
};

/* A new result replaces "no result yet"; otherwise the flag stays measured only when this
 * result is measured too. */
void combine_measured_flag(int *flag, bool measured);

EFI_TCG2_PROTOCOL *tcg2_find_with_tpm(void);

/* The out bool is written on success only; callers preset it to false. */
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, const void *buffer, uint64_t buffer_size, const char16_t *description,
                             bool *ret_measured);
EFI_STATUS tpm_log_section_event(const void *buffer, uint64_t buffer_size, const char *description, bool *ret_measured);
EFI_STATUS tpm_log_load_options(const char16_t *cmdline, bool *ret_measured);
EFI_STATUS tpm_log_tagged_event(const void *buffer, uint64_t buffer_size, uint32_t event_id,
                                const char16_t *description, bool *ret_measured);

/* The profile's tagged event; gives `parameters_measured` its first result. Profile 0 is not
 * measured and leaves the flag alone. */
void measure_profile(uint32_t profile, int *parameters_measured);

/* Every located section but .pcrsig, name then contents, in section-name table order. */
void measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                      int *sections_measured);
