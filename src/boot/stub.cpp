#include "stub.h"

#include "console.h"
#include "efi-string.h"
#include "efi/protocol/shell-parameters.h"
#include "efivars.h"
#include "linux.h"
#include "log.h"
#include "measure.h"
#include "smbios.h"
#include "splash.h"
#include "util.h"
#include "vmm.h"

/* The SBAT lines and the identification text travel in sections of their own. */
__attribute__((used, section(".sbat"))) static const char sbat[] =
        "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
        "korvane-stub,1,Korvane,korvane-stub,257.8-1~vok9r2x,https://korvane.invalid/\n";

__attribute__((used, section(".kvmagic"))) static const char kvmagic[] =
        "#### LoaderInfo: korvane-stub 257.8-1~vok9r2x ####";

char *pe_section_to_str8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span *section) {
        assert(loaded_image);
        assert(section);

        if (!pe_section_span_is_set(section))
                return nullptr;
        return xdup_str8_n((const char *) loaded_image->ImageBase + section->memory_offset, section->memory_size);
}

/* ---- splash and devicetrees ---- */

static constexpr char16_t apple_firmware_vendor[] = u"Apple";

void display_splash(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[]) {
        assert(loaded_image);

        const pe_section_span *splash = &sections[UNIFIED_SECTION_SPLASH];
        if (!pe_section_span_is_set(splash))
                return;

        /* These machines show a light grey screen while they start, so the picture goes on that. */
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = {};
        if (compare_str16_no_case(ST->FirmwareVendor, apple_firmware_vendor) == 0)
                background = { .Blue = 0xC0, .Green = 0xC0, .Red = 0xC0, .Reserved = 0 };

        (void) graphics_splash((const uint8_t *) loaded_image->ImageBase + splash->memory_offset, splash->memory_size,
                               background);
}

void install_embedded_devicetree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                                 dt_install_state *dt_state) {
        assert(loaded_image);
        assert(sections);

        /* A .dtbauto section is only located when it was chosen for this machine. */
        const pe_section_span *dtb = &sections[UNIFIED_SECTION_DTBAUTO];
        if (!pe_section_span_is_set(dtb))
                dtb = &sections[UNIFIED_SECTION_DTB];
        if (!pe_section_span_is_set(dtb))
                return;

        /* Not measured here: the section went into PCR 11 with all the others. */
        EFI_STATUS err = devicetree_install_from_memory(
                dt_state, (const uint8_t *) loaded_image->ImageBase + dtb->memory_offset, dtb->memory_size);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading embedded devicetree, ignoring: %m");
}

void install_addon_devicetrees(dt_install_state *dt_state, const addon_blob *addons, size_t n_addons,
                               int *parameters_measured) {
        assert(addons || n_addons == 0);

        for (size_t i = 0; i < n_addons; i++) {
                const addon_blob *a = &addons[i];
                EFI_STATUS err = devicetree_install_from_memory(dt_state, a->data, a->data_size);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Error loading addon devicetree, ignoring: %m");
                        continue;
                }

                bool measured = false;
                err = tpm_log_tagged_event(a->data, a->data_size, DEVICETREE_ADDON_EVENT_TAG_ID, a->filename,
                                           &measured);
                if (err != EFI_SUCCESS) {
                        /* No further devicetree may go in unmeasured after this one. */
                        log_error_status(err, "Unable to extend PCR %i with DTB addon '%ls': %m",
                                         (int) TPM2_PCR_KERNEL_CONFIG, a->filename);
                        return;
                }
                combine_measured_flag(parameters_measured, measured);
        }
}

/* ---- sections (find_sections) ---- */

EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, pe_section_span sections[]) {
        assert(loaded_image);

        size_t n_section_table = 0;
        uint64_t size_of_image = 0;
        const pe_section_header *section_table =
                pe_section_table_from_base(loaded_image->ImageBase, &n_section_table, &size_of_image);
        if (!section_table)
                return log_error_status(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

        EFI_STATUS err = pe_locate_profile_sections(section_table, n_section_table, PROFILE_BASE,
                                                    loaded_image->ImageBase, size_of_image, sections);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to locate embedded base PE sections: %m");

        if (profile != PROFILE_BASE) {
                err = pe_locate_profile_sections(section_table, n_section_table, profile, loaded_image->ImageBase,
                                                 size_of_image, sections);
                /* An image without profiles boots its base part as profile 0. */
                if (err != EFI_SUCCESS && !(profile == 0 && err == EFI_NOT_FOUND))
                        return log_error_status(err, "Unable to locate embedded per-profile PE sections: %m");
        }

        if (!pe_section_span_is_set(&sections[UNIFIED_SECTION_LINUX]))
                return log_error_status(EFI_NOT_FOUND, "Image lacks .linux section.");

        return EFI_SUCCESS;
}


/* ---- command line (process_arguments, settle_command_line, the joins) ---- */

/* The SMBIOS OEM string whose value is appended to the kernel command line. */
static constexpr char SMBIOS_CMDLINE_EXTRA_KEY[] = "io.korvane.stub.kernel-cmdline-extra";

/* The digits of a profile selector after its "@": one or more, with a value below 2^32. */
static bool parse_profile_number(const char16_t *s, uint32_t *ret_profile, const char16_t **ret_end) {
        uint64_t value = 0;
        const char16_t *p = s;

        for (; *p >= u'0' && *p <= u'9'; p++)
                if (MUL_OVERFLOW(value, UINT64_C(10), &value) || ADD_OVERFLOW(value, (uint64_t) (*p - u'0'), &value))
                        return false;

        if (p == s || value > UINT32_MAX)
                return false;

        *ret_profile = (uint32_t) value;
        *ret_end = p;
        return true;
}

void parse_profile_from_cmdline(char16_t **cmdline, uint32_t *ret_profile) {
        assert(cmdline);
        assert(*cmdline);
        assert(ret_profile);

        const char16_t *p = *cmdline, *end;
        uint32_t profile;

        if (p[0] != u'@' || !parse_profile_number(p + 1, &profile, &end))
                return;
        /* Only a blank or the end may follow; anything else makes the whole line custom text. */
        if (*end != u'\0' && *end != u' ')
                return;
        if (*end == u' ')
                end++;

        char16_t *rest = xdup_str16(end);
        BS->FreePool(*cmdline);
        *cmdline = rest;
        *ret_profile = profile;
}

bool parse_profile_from_argument(const char16_t *arg, uint32_t *ret_profile) {
        assert(arg);
        assert(ret_profile);

        const char16_t *end;
        uint32_t profile;

        if (arg[0] != u'@' || !parse_profile_number(arg + 1, &profile, &end) || *end != u'\0')
                return false;

        *ret_profile = profile;
        return true;
}

/* The shell splits the line into arguments; they are joined again by single blanks. */
static void process_shell_arguments(const EFI_SHELL_PARAMETERS_PROTOCOL *shell, uint32_t *ret_profile,
                                    char16_t **ret_cmdline) {
        /* Argv[0] is the image's own name. */
        if (shell->Argc <= 1)
                return;

        const char16_t *arg = shell->Argv[1];
        assert(arg);

        UINTN first = 1;
        if (parse_profile_from_argument(arg, ret_profile))
                first = 2;
        if (first >= shell->Argc)
                return;

        char16_t *cmdline = xdup_str16(shell->Argv[first]);
        for (UINTN i = first + 1; i < shell->Argc; i++) {
                char16_t *joined = xformat_str16("%ls %ls", cmdline, shell->Argv[i]);
                BS->FreePool(cmdline);
                cmdline = joined;
        }
        *ret_cmdline = cmdline;
}

void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile,
                       char16_t **ret_cmdline) {
        assert(stub_image);
        assert(loaded_image);
        assert(ret_profile);
        assert(ret_cmdline);

        *ret_profile = 0;
        *ret_cmdline = nullptr;

        /* Started from the shell: its arguments count and the load options are not looked at. */
        EFI_SHELL_PARAMETERS_PROTOCOL *shell;
        if (handle_protocol(stub_image, &shell) == EFI_SUCCESS) {
                process_shell_arguments(shell, ret_profile, ret_cmdline);
                return;
        }

        /* Boot entries carry binary load options too; only text that starts printable is a line. */
        const char16_t *options = (const char16_t *) loaded_image->LoadOptions;
        if (!options || loaded_image->LoadOptionsSize < sizeof(char16_t) || options[0] <= 0x1F)
                return;

        char16_t *cmdline = xdup_str16_n(options, loaded_image->LoadOptionsSize / sizeof(char16_t));
        if (cmdline[0] == u'@')
                parse_profile_from_cmdline(&cmdline, ret_profile);
        normalize_cmdline16(cmdline);
        *ret_cmdline = cmdline;
}


void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                         char16_t **cmdline, int *parameters_measured) {
        assert(loaded_image);
        assert(sections);
        assert(cmdline);
        assert(parameters_measured);

        if (*cmdline && (*cmdline)[0] == u'\0') {
                BS->FreePool(*cmdline);
                *cmdline = nullptr;
        }

        const pe_section_span *embedded = &sections[UNIFIED_SECTION_CMDLINE];
        bool has_embedded = pe_section_span_is_set(embedded);

        /* Load options are not signed: under Secure Boot they may not override the image's own
         * line, nor steer a confidential guest. */
        if (*cmdline && secure_boot_on() && (has_embedded || running_in_confidential_vm())) {
                BS->FreePool(*cmdline);
                *cmdline = nullptr;
        }

        if (*cmdline) {
                bool measured = false;
                (void) tpm_log_load_options(*cmdline, &measured);
                combine_measured_flag(parameters_measured, measured);
                return;
        }

        /* The embedded line is already in PCR 11 with the image's sections. */
        if (has_embedded) {
                *cmdline = xutf8_to_str16_n((const char *) loaded_image->ImageBase + embedded->memory_offset,
                                            embedded->memory_size);
                normalize_cmdline16(*cmdline);
        }
}

/* Takes `part` over: measures it alone, then joins it to the line or makes it the line. */
static void cmdline_append_and_measure(char16_t **cmdline, char16_t *part, int *parameters_measured) {
        normalize_cmdline16(part);
        if (part[0] == u'\0') {
                BS->FreePool(part);
                return;
        }

        bool measured = false;
        (void) tpm_log_load_options(part, &measured);
        combine_measured_flag(parameters_measured, measured);

        if (*cmdline && (*cmdline)[0] != u'\0') {
                char16_t *joined = xformat_str16("%ls %ls", *cmdline, part);
                BS->FreePool(*cmdline);
                BS->FreePool(part);
                *cmdline = joined;
                return;
        }

        if (*cmdline)
                BS->FreePool(*cmdline);
        *cmdline = part;
}

void append_addon_cmdline(char16_t **cmdline, const char16_t *addon_cmdline, int *parameters_measured) {
        assert(cmdline);
        assert(parameters_measured);

        if (!addon_cmdline || addon_cmdline[0] == u'\0')
                return;
        cmdline_append_and_measure(cmdline, xdup_str16(addon_cmdline), parameters_measured);
}

void append_smbios_cmdline(char16_t **cmdline, int *parameters_measured) {
        assert(cmdline);
        assert(parameters_measured);

        /* The host controls SMBIOS; a confidential guest does not take its word. */
        if (running_in_confidential_vm())
                return;

        const char *extra = smbios_find_oem_string(SMBIOS_CMDLINE_EXTRA_KEY);
        if (!extra || extra[0] == '\0')
                return;
        cmdline_append_and_measure(cmdline, xutf8_to_str16_n(extra, strlen8(extra)), parameters_measured);
}

/* ---- initrd pieces and embedded archives ---- */


/* ---- variables ---- */


/* Releases what the boot still holds, in the order that matters for the firmware's tables. */
static void boot_state_release(boot_state *s) {
        if (s->initrd_pages.n_pages > 0) {
                BS->FreePages(s->initrd_pages.addr, s->initrd_pages.n_pages);
                s->initrd_pages = {};
        }

        /* add-on records: ucode, initrd, devicetree */

        if (s->initrd_pieces) {
                BS->FreePool(s->initrd_pieces);
                s->initrd_pieces = nullptr;
                s->n_initrd_pieces = 0;
        }

        if (s->uname) {
                BS->FreePool(s->uname);
                s->uname = nullptr;
        }

        /* initrd slots 2-9 */

        if (s->addon_cmdline) {
                BS->FreePool(s->addon_cmdline);
                s->addon_cmdline = nullptr;
        }

        if (s->cmdline) {
                BS->FreePool(s->cmdline);
                s->cmdline = nullptr;
        }

        devicetree_restore(&s->dt_state);
}

/* Runs the release sequence on every return of `run`. */
struct boot_state_owner {
        boot_state s = {};
        ~boot_state_owner() { boot_state_release(&s); }
};

EFI_STATUS run(EFI_HANDLE stub_image) {
        boot_state_owner owner;
        boot_state *s = &owner.s;
        s->stub_image = stub_image;
        s->parameters_measured = s->sections_measured = s->sysext_measured = s->confext_measured = -1;
        EFI_STATUS err;

        /* 1: our own loaded image */
        err = handle_protocol(s->stub_image, &s->loaded_image);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

        /* 2: profile and custom command line from the load options or the shell */
        process_arguments(s->stub_image, s->loaded_image, &s->profile, &s->cmdline);

        /* 3: sections and profile */
        err = find_sections(s->loaded_image, s->profile, s->sections);
        if (err != EFI_SUCCESS)
                return err;

        /* 4: profile measurement */
        measure_profile(s->profile, &s->parameters_measured);

        /* 5: section measurement */
        measure_sections(s->loaded_image, s->sections, &s->sections_measured);

        /* 6: splash */
        display_splash(s->loaded_image, s->sections);

        /* 7: random seed */

        /* 8: kernel release text */
        s->uname = pe_section_to_str8(s->loaded_image, &s->sections[UNIFIED_SECTION_UNAME]);

        /* 9: settle the command line */
        settle_command_line(s->loaded_image, s->sections, &s->cmdline, &s->parameters_measured);

        /* 10: add-ons */

        /* 11: add-on command line */
        append_addon_cmdline(&s->cmdline, s->addon_cmdline, &s->parameters_measured);

        /* 12: SMBIOS extra command line */
        append_smbios_cmdline(&s->cmdline, &s->parameters_measured);

        /* 13, 14: Loader and Stub variables */

        /* 15, 16: devicetrees */
        install_embedded_devicetree(s->loaded_image, s->sections, &s->dt_state);
        if (s->n_dt_addons > 0)
                install_addon_devicetrees(&s->dt_state, s->dt_addons, s->n_dt_addons, &s->parameters_measured);

        /* 17: side-car archives */

        /* 18, 19: one-file archives and the embedded initrds */

        /* 20-22: initrd pieces */

        /* 23: PCR variables */

        /* 24: combine the initrd pieces */

        /* 25: kernel start */
        s->kernel = {
                .iov_base = (uint8_t *) s->loaded_image->ImageBase + s->sections[UNIFIED_SECTION_LINUX].memory_offset,
                .iov_len = s->sections[UNIFIED_SECTION_LINUX].memory_size,
        };
        err = linux_exec(s->stub_image, s->cmdline, &s->kernel, &s->initrd);
        /* The kernel may have left the console in graphics mode. */
        (void) set_console_graphics(false);
        return err;
}

/* The guard changes inside seed_stack_guard, which this calls, so this frame must not be checked. */
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image,
                                                                              EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;

        seed_stack_guard();

        EFI_STATUS err = run(image);

        pause_for_log_messages();
        return err;
}
