/*
 * Boots a Linux kernel carried in the sections of this UEFI image, together with its command line,
 * initrds, microcode and devicetrees. stub_entry stores the system tables and calls run, which
 * works through a fixed sequence on one boot_state: choose a profile, locate sections, settle the
 * command line, gather add-ons, build the initrd pieces, start the kernel. Later steps rely on
 * what earlier ones stored there, so the order matters. Outside command lines, add-on data and
 * side-car files are measured as they are taken up, and the results are folded into flags that
 * decide which PCR variables get exported. boot_state_owner releases the state whenever run
 * returns.
 */
#include "stub.h"

#include "console.h"
#include "cpio.h"
#include "device-path-util.h"
#include "efi-string.h"
#include "efivars.h"
#include "export-vars.h"
#include "efi/protocol/shell-parameters.h"
#include "efi/protocol/shim-lock.h"
#include "linux.h"
#include "log.h"
#include "measure.h"
#include "part-discovery.h"
#include "random-seed.h"
#include "secure-boot.h"
#include "smbios.h"
#include "splash.h"
#include "util.h"
#include "vmm.h"
#include "../fundamental/string-util-fundamental.h"

/* The SBAT lines and the identification text travel in sections of their own. */
__attribute__((used, section(".sbat"))) static const char sbat[] =
        "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
        "korvane-stub,1,Korvane,korvane-stub,257.8-1~vok9r2x,https://korvane.invalid/\n";

// No code here refers to this string, so the used attribute is what keeps the compiler from
// dropping it. A tool can then find it in the image by section name without running the stub.
__attribute__((used, section(".kvmagic"))) static const char kvmagic[] =
        "#### LoaderInfo: korvane-stub 257.8-1~vok9r2x ####";

// Returns a fresh copy that the caller frees, or null when the section is absent. A section has a
// size rather than a promised terminator, so memory_size bounds the copy. run uses it for .uname,
// where null makes load_addons skip the kernel release check.
char *pe_section_to_str8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span *section) {
        assert(loaded_image);
        assert(section);

        if (!pe_section_span_is_set(section))
                return nullptr;
        return xdup_str8_n((const char *) loaded_image->ImageBase + section->memory_offset, section->memory_size);
}

/* ---- splash and devicetrees ---- */

static constexpr char16_t apple_firmware_vendor[] = u"Apple";

// The picture is optional: without a .splash section the screen is left alone, and the status of
// graphics_splash is dropped so that a bad picture cannot stop the boot.
void display_splash(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[]) {
        assert(loaded_image);

        const pe_section_span *splash = &sections[UNIFIED_SECTION_SPLASH];
        if (!pe_section_span_is_set(splash))
                return;

        /* These machines show a light grey screen while they start, so the picture goes on that. */
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = {};
        // The zeroed pixel set above is black and stays in force for other vendors. 0xC0 is 192 of
        // 255 in each of the three colours, which gives the light grey.
        if (compare_str16_no_case(ST->FirmwareVendor, apple_firmware_vendor) == 0)
                background = { .Blue = 0xC0, .Green = 0xC0, .Red = 0xC0, .Reserved = 0 };

        (void) graphics_splash((const uint8_t *) loaded_image->ImageBase + splash->memory_offset, splash->memory_size,
                               background);
}

// Picks at most one tree from the image, .dtbauto before .dtb, and hands it over with dt_state,
// the same state devicetree_restore gets when the boot is torn down. A failure is logged and the
// boot goes on.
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

// Works through the trees in the order load_addons recorded them, after
// install_embedded_devicetree has had its turn. Each tree is installed first and measured second.
void install_addon_devicetrees(dt_install_state *dt_state, const addon_blob *addons, size_t n_addons,
                               int *parameters_measured) {
        assert(addons || n_addons == 0);

        for (size_t i = 0; i < n_addons; i++) {
                const addon_blob *a = &addons[i];
                EFI_STATUS err = devicetree_install_from_memory(dt_state, a->data, a->data_size);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Error loading addon devicetree, ignoring: %m");
                        // A tree that could not be installed has no effect on the system, so it is
                        // not measured either, and the next one still gets its chance.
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
                // Folds this tree's result into the flag shared with the command line and the
                // other add-ons, since they go into the same register.
                combine_measured_flag(parameters_measured, measured);
        }
}

/* ---- random seed ---- */

static constexpr char16_t loader_features_variable[] = u"LoaderFeatures";

// Best effort: without a device handle or an EFI system partition there is no seed file to work
// on, and the boot continues without a message from here.
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        assert(loaded_image);

        if (!loaded_image->DeviceHandle)
                return;

        /* A boot manager that already refreshed the seed says so; then the file is left alone. */
        {
                pool_ptr<uint8_t> features;
                uint64_t size = 0;
                // The exact size check comes before the bytes are read, so the loop below always
                // has eight of them. A variable of another length counts as no answer and the seed
                // is refreshed.
                if (efivar_get_raw(&loader_guid, loader_features_variable, (void **) features.out(), &size) ==
                            EFI_SUCCESS &&
                    size == sizeof(uint64_t)) {
                        // The variable holds the mask in little-endian byte order, so byte i
                        // supplies bits 8*i and up. Bytes 05 01 followed by six zeros give 0x105.
                        // Building it bytewise makes no demand on the buffer's alignment.
                        uint64_t value = 0;
                        for (size_t i = 0; i < sizeof(value); i++)
                                value |= (uint64_t) features[i] << (8 * i);
                        if (value & EFI_LOADER_FEATURE_RANDOM_SEED)
                                return;
                }
        }

        EFI_FILE_PROTOCOL *esp_dir = nullptr;
        if (partition_open(&esp_guid, loaded_image->DeviceHandle, &esp_dir) != EFI_SUCCESS)
                return;

        (void) process_random_seed(esp_dir);
}

/* ---- sections (find_sections) ---- */

EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, pe_section_span sections[]) {
        assert(loaded_image);

        size_t n_section_table = 0;
        uint64_t size_of_image = 0;
        const pe_section_header *section_table =
                pe_section_table_from_base(loaded_image->ImageBase, loaded_image->ImageSize, &n_section_table,
                                           &size_of_image);
        if (!section_table)
                return log_error_status(EFI_LOAD_ERROR, "Unable to locate PE section table: %m");

        // The base lookup comes first and the profile lookup below writes into the same array, so
        // the rest of the boot sees one set of sections and need not know which lookup supplied an
        // entry.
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

        // Checked once here, after both lookups, so that either of them may supply the kernel. run
        // later takes the .linux address and size without testing them again.
        if (!pe_section_span_is_set(&sections[UNIFIED_SECTION_LINUX]))
                return log_error_status(EFI_NOT_FOUND, "Image lacks .linux section.");

        return EFI_SUCCESS;
}


/* ---- command line (process_arguments, settle_command_line, the joins) ---- */

/* The SMBIOS OEM string whose value is appended to the kernel command line. */
static constexpr char SMBIOS_CMDLINE_EXTRA_KEY[] = "io.korvane.stub.kernel-cmdline-extra";

/* The digits of a profile selector after its "@": one or more, with a value below 2^32. */
static bool parse_profile_number(const char16_t *s, uint32_t *ret_profile, const char16_t **ret_end) {
        // Collected in 64 bits with overflow checks, so a long run of digits is refused rather
        // than wrapped to a small number. "4294967296" fits here but fails the 32-bit test below.
        uint64_t value = 0;
        const char16_t *p = s;

        for (; *p >= u'0' && *p <= u'9'; p++)
                if (MUL_OVERFLOW(value, UINT64_C(10), &value) || ADD_OVERFLOW(value, (uint64_t) (*p - u'0'), &value))
                        return false;

        // p still equal to s means that no digit followed the "@". The outputs are written only
        // after both tests, so a refused selector leaves the caller's values as they were.
        if (p == s || value > UINT32_MAX)
                return false;

        *ret_profile = (uint32_t) value;
        *ret_end = p;
        return true;
}

// Strips a leading selector from the line and stores its number. "@12 quiet" becomes profile 12
// and "quiet", while "@12quiet" stays as it is with the profile unchanged. *cmdline must be a pool
// string, since it is freed and replaced on success.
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
        // One blank belongs to the selector and is dropped with it. Further blanks stay in the
        // line, and process_arguments normalizes it afterwards.
        if (*end == u' ')
                end++;

        // The rest is copied before the old line is freed, because end points into that old line.
        char16_t *rest = xdup_str16(end);
        BS->FreePool(*cmdline);
        *cmdline = rest;
        *ret_profile = profile;
}

// Stricter than the command line form: the selector must fill the whole argument. "@1" is
// accepted, but a quoted argument "@1 quiet" is not and stays text for the kernel.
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

        // Index of the first argument that belongs to the kernel line. With the arguments "@1",
        // "quiet", "debug" it becomes 2, the profile is 1 and the line is "quiet debug". With "@1"
        // alone nothing is left, so the line stays null and an embedded one can be used.
        UINTN first = 1;
        if (parse_profile_from_argument(arg, ret_profile))
                first = 2;
        /* A null argument ends the list, wherever Argc says it ends. */
        if (first >= shell->Argc || !shell->Argv[first])
                return;

        char16_t *cmdline = xdup_str16(shell->Argv[first]);
        for (UINTN i = first + 1; i < shell->Argc && shell->Argv[i]; i++) {
                // The joined text is a new allocation that reads the old one, so the old line may
                // be freed only after this call.
                char16_t *joined = xformat_str16("%ls %ls", cmdline, shell->Argv[i]);
                BS->FreePool(cmdline);
                cmdline = joined;
        }
        *ret_cmdline = cmdline;
}

// Sets both outputs in every case: profile 0 and a null line unless the shell or the load options
// say otherwise. A line returned here is a pool string that the caller owns.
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
                // The return follows even when the shell gave no arguments, so stale load options
                // cannot slip in behind an empty shell line.
                process_shell_arguments(shell, ret_profile, ret_cmdline);
                return;
        }

        /* Boot entries carry binary load options too; only text that starts printable is a line. */
        const char16_t *options = (const char16_t *) loaded_image->LoadOptions;
        // The size is tested before the first code unit is read. The last test also turns away a
        // string that starts with its terminator, as zero is below 0x20.
        if (!options || loaded_image->LoadOptionsSize < sizeof(char16_t) || options[0] <= 0x1F)
                return;

        // LoadOptionsSize counts bytes, so 12 bytes are 6 code units. The copy is bounded by that
        // count because the option data need not end in a terminator.
        char16_t *cmdline = xdup_str16_n(options, loaded_image->LoadOptionsSize / sizeof(char16_t));
        if (cmdline[0] == u'@')
                parse_profile_from_cmdline(&cmdline, ret_profile);
        // Runs after the selector has been looked for, so "@" must be the very first character of
        // the raw options: a blank in front of it makes it ordinary text.
        normalize_cmdline16(cmdline);
        *ret_cmdline = cmdline;
}


// Decides between the custom line from process_arguments and the embedded one. The custom line
// wins where it is allowed. On return *cmdline is either null, when neither exists, or a pool
// string that the append steps may free and replace.
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                         char16_t **cmdline, int *parameters_measured) {
        assert(loaded_image);
        assert(sections);
        assert(cmdline);
        assert(parameters_measured);

        // An empty line counts as no line. Without this, blank options would hide the embedded
        // line, because the tests below only ask whether the pointer is set.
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
                // The status of the measurement is ignored and the boot goes on, but the flag
                // records what happened, so export_pcr_variables can take it into account.
                combine_measured_flag(parameters_measured, measured);
                return;
        }

        /* The embedded line is already in PCR 11 with the image's sections. */
        if (has_embedded) {
                *cmdline = xutf8_to_str16_n((const char *) loaded_image->ImageBase + embedded->memory_offset,
                                            embedded->memory_size);
                // Normalized in the same way as load options, so the text joined on later meets
                // the same form whichever source won.
                normalize_cmdline16(*cmdline);
        }
}

/* Takes `part` over: measures it alone, then joins it to the line or makes it the line. */
static void cmdline_append_and_measure(char16_t **cmdline, char16_t *part, int *parameters_measured) {
        // Normalized before it is tested and measured, so a part that comes out empty leaves no
        // event, and the text measured is exactly the text that gets joined.
        normalize_cmdline16(part);
        if (part[0] == u'\0') {
                BS->FreePool(part);
                return;
        }

        // Measured even if the TPM call then fails: the part is still used, and only the flag
        // carries the result.
        bool measured = false;
        (void) tpm_log_load_options(part, &measured);
        combine_measured_flag(parameters_measured, measured);

        // A line "quiet" and a part "debug" give "quiet debug". Both inputs are freed only after
        // the joined copy exists.
        if (*cmdline && (*cmdline)[0] != u'\0') {
                char16_t *joined = xformat_str16("%ls %ls", *cmdline, part);
                BS->FreePool(*cmdline);
                BS->FreePool(part);
                *cmdline = joined;
                return;
        }

        // Here the old line is null or empty. It is dropped so that the part does not gain a
        // leading blank, and the part itself becomes the line without another copy.
        if (*cmdline)
                BS->FreePool(*cmdline);
        *cmdline = part;
}

// The add-on text was already joined over all the add-ons found, so it is measured here as one
// event. It is duplicated because the helper takes its argument over, while the original stays
// with the boot state, which frees it later.
void append_addon_cmdline(char16_t **cmdline, const char16_t *addon_cmdline, int *parameters_measured) {
        assert(cmdline);
        assert(parameters_measured);

        if (!addon_cmdline || addon_cmdline[0] == u'\0')
                return;
        cmdline_append_and_measure(cmdline, xdup_str16(addon_cmdline), parameters_measured);
}

// Comes last in run, so the host's text stands at the end of the kernel line, behind the add-on
// text.
void append_smbios_cmdline(char16_t **cmdline, int *parameters_measured) {
        assert(cmdline);
        assert(parameters_measured);

        /* The host controls SMBIOS; a confidential guest does not take its word. */
        if (running_in_confidential_vm())
                return;

        const char *extra = smbios_find_oem_string(SMBIOS_CMDLINE_EXTRA_KEY);
        if (!extra || extra[0] == '\0')
                return;
        // The string found is left alone: the conversion makes a new pool string, and that is what
        // the helper takes over.
        cmdline_append_and_measure(cmdline, xutf8_to_str16_n(extra, strlen8(extra)), parameters_measured);
}

/* ---- add-ons ---- */

static constexpr char16_t GLOBAL_ADDONS_DIR[] = u"\\loader\\addons";
static constexpr char16_t ADDON_SUFFIX[] = u".addon.efi";
/* The longest add-on name taken, in code units. */
static constexpr size_t ADDON_FILENAME_MAX = 255;

/* A loaded image that is unloaded when the owner goes out of scope. */
struct image_owner {
        // Filled in through its address by LoadImage. Null means there is nothing to unload.
        EFI_HANDLE h = nullptr;

        image_owner() = default;
        // Copying is ruled out because two owners of one handle would unload the same image twice.
        image_owner(const image_owner &) = delete;
        image_owner &operator=(const image_owner &) = delete;
        ~image_owner() {
                if (h)
                        BS->UnloadImage(h);
        }
};

/* Add-on names travel into device paths and messages: only plain ASCII names of sane length. */
static bool addon_name_acceptable(const EFI_FILE_INFO *entry, size_t entry_size) {
        // The entry's type, size and name length are checked first, so the suffix test works on a
        // name that has passed them.
        return dirent_is_plain_file(entry, entry_size, ADDON_FILENAME_MAX) &&
               endswith_no_case(entry->FileName, ADDON_SUFFIX) != nullptr;
}

// Lists the add-on files of one directory as a sorted array of names, which passes to the caller.
// A missing directory is normal and gives an empty list with success. On other failures the
// outputs are not written.
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const char16_t *prefix, char16_t ***ret_items,
                                size_t *ret_n_items) {
        assert(root);
        assert(ret_items);
        assert(ret_n_items);

        file_ptr dir;
        EFI_STATUS err = open_directory(root, prefix, dir.out());
        if (err == EFI_NOT_FOUND) {
                *ret_items = nullptr;
                *ret_n_items = 0;
                return EFI_SUCCESS;
        }
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open addons directory '%ls': %m", prefix);

        // Owns the names while the directory is read, so an error return from inside the loop
        // frees those gathered so far.
        string_array_owner items;
        size_t n_items = 0, n_allocated = 0;
        pool_ptr<EFI_FILE_INFO> dirent;
        size_t dirent_size = 0;

        for (;;) {
                // The entry buffer and its size are kept across calls, so readdir can use them
                // again. A success that leaves dirent null marks the end of the directory.
                err = readdir(dir.get(), &dirent.p, &dirent_size);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to read addons directory of loaded image: %m");
                if (!dirent)
                        break;

                if (!addon_name_acceptable(dirent.get(), dirent_size))
                        continue;

                if (string_array_append(&items.p, &n_items, &n_allocated, dirent->FileName) != EFI_SUCCESS)
                        return log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
        }

        dir.reset();

        // Directories list files in no promised order. Sorting makes the joined command line, the
        // order of measurements and the order of the initrd pieces the same on each boot with the
        // same files.
        if (n_items > 0)
                sort_pointer_array((void **) items.p, n_items, compare_str16_entries);

        *ret_items = items.p;
        // Ownership has moved to the caller. Clearing the pointer keeps the local owner from
        // freeing the array on return.
        items.p = nullptr;
        *ret_n_items = n_items;
        return EFI_SUCCESS;
}

// Installed by load_addons around a single LoadImage call. True means shim accepted the bytes.
// Every other outcome, such as an unreadable file or an absent shim, is false.
bool shim_lock_validator(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                         size_t file_size) {
        pool_ptr<char> file_copy;

        /* Asked by device path alone: shim only checks bytes, so read the file ourselves. */
        if (!file_buffer) {
                if (!device_path)
                        return false;

                EFI_HANDLE device = nullptr;
                // LocateDevicePath moves this pointer past the part that names the device, so what
                // remains is the path of the file on that volume. The caller's own pointer is not
                // changed.
                auto *remainder = (EFI_DEVICE_PATH_PROTOCOL *) device_path;
                if (BS->LocateDevicePath(guid_of<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(), &remainder, &device) !=
                    EFI_SUCCESS)
                        return false;

                file_ptr root;
                if (open_volume(device, root.out()) != EFI_SUCCESS)
                        return false;

                pool_ptr<char16_t> file_name;
                if (device_path_to_str(remainder, file_name.out()) != EFI_SUCCESS)
                        return false;

                size_t n = 0;
                if (file_read(root.get(), file_name.get(), file_copy.out(), &n) != EFI_SUCCESS)
                        return false;
                // From here on both ways of being asked look the same. file_copy keeps the bytes
                // alive until the function returns, which is after Verify has read them.
                file_buffer = file_copy.get();
                file_size = n;
        }

        SHIM_LOCK_PROTOCOL *shim_lock = nullptr;
        if (locate_protocol(&shim_lock) != EFI_SUCCESS || !shim_lock)
                return false;

        /* Verify takes a 32-bit size; a cut-down size would vouch for fewer bytes than get loaded. */
        if (file_size > UINT32_MAX)
                return false;

        return shim_lock->Verify((void *) file_buffer, (UINT32) file_size) == EFI_SUCCESS;
}

static char16_t *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span *section) {
        assert(loaded_image);
        assert(section);

        // Like pe_section_to_str8, bounded by the section's size, but converted from UTF-8. It
        // does not test whether the section is set, so callers have to do that first.
        return xutf8_to_str16_n((const char *) loaded_image->ImageBase + section->memory_offset,
                                section->memory_size);
}

/* The records only ever grow by one, so each append makes an array of exactly the new count. */
static void addon_blob_append(addon_blob **blobs, size_t *n_blobs, const char16_t *filename,
                              const EFI_LOADED_IMAGE_PROTOCOL *addon, const pe_section_span *section) {
        // The old records are moved over bytewise, so the name and data pointers in them stay
        // valid and only the old array is freed.
        addon_blob *a = xnew<addon_blob>(*n_blobs + 1);
        if (*blobs) {
                memcpy(a, *blobs, *n_blobs * sizeof(addon_blob));
                BS->FreePool(*blobs);
        }

        // The bytes are copied because the add-on image is unloaded at the end of its turn in
        // load_addons, long before they are measured and used.
        void *data = xmalloc(section->memory_size);
        memcpy(data, (const uint8_t *) addon->ImageBase + section->memory_offset, section->memory_size);
        a[*n_blobs] = addon_blob{
                .filename = xdup_str16(filename),
                .data = data,
                .data_size = section->memory_size,
        };
        *blobs = a;
        (*n_blobs)++;
}

static void addon_cmdline_append(char16_t **cmdline_addons, const EFI_LOADED_IMAGE_PROTOCOL *addon,
                                 const pe_section_span *section) {
        pool_ptr<char16_t> text(pe_section_to_str16(addon, section));
        normalize_cmdline16(text.get());

        // The first text becomes the list itself. release gives up ownership, so the pool_ptr does
        // not free it on return.
        if (!*cmdline_addons) {
                *cmdline_addons = text.release();
                return;
        }

        // "quiet" and "debug" give "quiet debug". If the earlier add-ons came to an empty string,
        // no blank is put in front.
        char16_t *joined = xformat_str16("%ls%ls%ls", *cmdline_addons, (*cmdline_addons)[0] != u'\0' ? u" " : u"",
                                         text.get());
        BS->FreePool(*cmdline_addons);
        *cmdline_addons = joined;
}

// Takes add-ons from one directory in name order and appends what they carry to the caller's
// lists. A null output means that kind is not wanted. The add-on images are loaded but never
// started, as only their sections are read. A faulty add-on is usually logged and skipped, and
// records already appended stay with the caller even when an error is returned.
EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *prefix,
                       const char *uname, char16_t **cmdline_addons, addon_blob **dt_addons, size_t *n_dt_addons,
                       addon_blob **initrd_addons, size_t *n_initrd_addons, addon_blob **ucode_addons,
                       size_t *n_ucode_addons) {
        assert(stub_image);
        assert(loaded_image);

        // An image that did not come from a device, or whose device has no file system, has no
        // place to look for add-ons. Both cases count as success.
        if (!loaded_image->DeviceHandle)
                return EFI_SUCCESS;

        file_ptr root;
        EFI_STATUS err = open_volume(loaded_image->DeviceHandle, root.out());
        if (err == EFI_UNSUPPORTED)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to open root directory: %m");

        string_array_owner items;
        size_t n_items = 0;
        err = load_addons_from_dir(root.get(), prefix, &items.p, &n_items);
        if (err != EFI_SUCCESS)
                return err;

        for (size_t i = 0; i < n_items; i++) {
                const char16_t *name = items.p[i];
                // Declared inside the loop so that each add-on starts with no section set and
                // cannot inherit one from the add-on before it.
                pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};

                /* Released in reverse: the path, then the image, then its device path. */
                pool_ptr<EFI_DEVICE_PATH_PROTOCOL> addon_dp;
                image_owner addon;
                pool_ptr<char16_t> addon_path(xformat_str16("%ls\\%ls", prefix, name));

                err = make_file_device_path(loaded_image->DeviceHandle, addon_path.get(), addon_dp.out());
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Error making device path for %ls: %m", addon_path.get());

                /* shim's keys admit add-ons that the firmware's own database does not know. */
                SHIM_LOCK_PROTOCOL *shim_lock = nullptr;
                // The override is needed only where Secure Boot is on and shim is present. In
                // other cases LoadImage runs under the firmware's own rules alone.
                bool use_shim = locate_protocol(&shim_lock) == EFI_SUCCESS && shim_lock && secure_boot_on();
                if (use_shim)
                        security_override_install(shim_lock_validator, nullptr);

                // This is where the add-on's signature is checked under Secure Boot. The override
                // is taken back right after the call, before its status is looked at, so it covers
                // this one file and is removed on failure too.
                err = BS->LoadImage(FALSE, stub_image, addon_dp.get(), nullptr, 0, &addon.h);
                if (use_shim)
                        security_override_restore();
                // LoadImage can report a security violation and still create a handle. addon holds
                // it in that case, so the continue unloads the image as well.
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", name,
                                         addon_path.get());
                        continue;
                }

                EFI_LOADED_IMAGE_PROTOCOL *addon_image = nullptr;
                err = handle_protocol(addon.h, &addon_image);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to find protocol in %ls: %m", name);

                err = pe_memory_locate_sections(addon_image->ImageBase, addon_image->ImageSize, unified_sections,
                                                sections);
                // An add-on must carry at least one section that this function can use. One with
                // only a .uname, for example, is reported and skipped.
                if (err != EFI_SUCCESS || (!pe_section_span_is_set(&sections[UNIFIED_SECTION_CMDLINE]) &&
                                           !pe_section_span_is_set(&sections[UNIFIED_SECTION_DTB]) &&
                                           !pe_section_span_is_set(&sections[UNIFIED_SECTION_DTBAUTO]) &&
                                           !pe_section_span_is_set(&sections[UNIFIED_SECTION_INITRD]) &&
                                           !pe_section_span_is_set(&sections[UNIFIED_SECTION_UCODE]))) {
                        // The lookup itself went well but nothing useful was found, so the message
                        // gets a fitting status in place of success.
                        if (err == EFI_SUCCESS)
                                err = EFI_NOT_FOUND;
                        log_error_status(err,
                                         "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections "
                                         "in %ls, ignoring: %m",
                                         name);
                        continue;
                }

                // A full kernel image also has sections such as .cmdline and .initrd and would
                // pass the test above. The .linux section is what tells the two apart.
                if (pe_section_span_is_set(&sections[UNIFIED_SECTION_LINUX])) {
                        log_error_status(EFI_INVALID_PARAMETER, "%ls is a UKI, not an addon, ignoring.", name);
                        continue;
                }

                /* An add-on built for another kernel must not configure this one. */
                const pe_section_span *addon_uname = &sections[UNIFIED_SECTION_UNAME];
                // The check applies only when both sides name a release. An add-on without .uname
                // fits any kernel, and a stub without one accepts them all.
                if (uname && pe_section_span_is_set(addon_uname) &&
                    compare_str8_n(uname, (const char *) addon_image->ImageBase + addon_uname->memory_offset,
                                   addon_uname->memory_size) != 0) {
                        log_error_status(EFI_INVALID_PARAMETER, ".uname mismatch between %ls and UKI, ignoring",
                                         name);
                        continue;
                }

                if (cmdline_addons && pe_section_span_is_set(&sections[UNIFIED_SECTION_CMDLINE]))
                        addon_cmdline_append(cmdline_addons, addon_image, &sections[UNIFIED_SECTION_CMDLINE]);

                /* A .dtbauto section is only located when it fits this machine, and then it wins. */
                const pe_section_span *dtb = &sections[UNIFIED_SECTION_DTBAUTO];
                if (!pe_section_span_is_set(dtb))
                        dtb = &sections[UNIFIED_SECTION_DTB];
                if (dt_addons && n_dt_addons && pe_section_span_is_set(dtb))
                        addon_blob_append(dt_addons, n_dt_addons, name, addon_image, dtb);

                // The tests are separate rather than alternatives, so one add-on may supply a
                // command line, a tree, an initrd and microcode at once.
                if (initrd_addons && n_initrd_addons && pe_section_span_is_set(&sections[UNIFIED_SECTION_INITRD]))
                        addon_blob_append(initrd_addons, n_initrd_addons, name, addon_image,
                                          &sections[UNIFIED_SECTION_INITRD]);

                if (ucode_addons && n_ucode_addons && pe_section_span_is_set(&sections[UNIFIED_SECTION_UCODE]))
                        addon_blob_append(ucode_addons, n_ucode_addons, name, addon_image,
                                          &sections[UNIFIED_SECTION_UCODE]);
        }

        return EFI_SUCCESS;
}

// Looks in the shared directory first and then in the one belonging to this image, adding to the
// same lists. Image-specific entries therefore come later: last on the command line and among the
// initrds, but first among the microcode, which is taken in reverse. A failure in one directory
// does not stop the other.
void load_all_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     char16_t **cmdline_addons, addon_blob **dt_addons, size_t *n_dt_addons,
                     addon_blob **initrd_addons, size_t *n_initrd_addons, addon_blob **ucode_addons,
                     size_t *n_ucode_addons) {
        assert(loaded_image);

        EFI_STATUS err = load_addons(stub_image, loaded_image, GLOBAL_ADDONS_DIR, uname, cmdline_addons, dt_addons,
                                     n_dt_addons, initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading global addons, ignoring: %m");

        // Null means that no directory could be derived from the image's path, so only the shared
        // add-ons count.
        pool_ptr<char16_t> dropin_dir(extra_dir_for_image(loaded_image->FilePath));
        if (!dropin_dir)
                return;

        err = load_addons(stub_image, loaded_image, dropin_dir.get(), uname, cmdline_addons, dt_addons, n_dt_addons,
                          initrd_addons, n_initrd_addons, ucode_addons, n_ucode_addons);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading UKI-specific addons, ignoring: %m");
}

/* ---- side-car archives ---- */

/* Which measured flag an archive's result goes into. */
enum sidecar_flag {
        // These values index the flags array in generate_sidecar_initrds, so a change of order
        // here has to be made there as well.
        SIDECAR_PARAMETERS,
        SIDECAR_SYSEXT,
        SIDECAR_CONFEXT,
};

/* In the order they are packed and measured; a null directory is the image's own. */
static constexpr struct {
        // The result goes to this slot whatever the row's position. Row order sets the order of
        // measurement, while slot order sets the place in the final initrd.
        initrd_slot slot;
        const char16_t *dir;
        // "net.confext.raw" also ends in ".raw", so the system extension row excludes the longer
        // suffix. Without that, the file would be packed as both kinds of extension.
        const char16_t *match_suffix, *exclude_suffix;
        const char *target_dir;
        // Octal permission bits inside the archive. Credentials get 0500 and 0400, readable by
        // their owner alone, while extensions get 0555 and 0444, readable by everybody.
        uint32_t dir_mode, access_mode;
        uint32_t pcr;
        const char16_t *description;
        sidecar_flag flag;
} sidecar_archives[] = {
        { INITRD_CREDENTIAL, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, TPM2_PCR_KERNEL_CONFIG,
          u"Credentials initrd", SIDECAR_PARAMETERS },
        { INITRD_GLOBAL_CREDENTIAL, u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500,
          0400, TPM2_PCR_KERNEL_CONFIG, u"Global credentials initrd", SIDECAR_PARAMETERS },
        { INITRD_SYSEXT, nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, TPM2_PCR_SYSEXTS,
          u"System extension initrd", SIDECAR_SYSEXT },
        { INITRD_CONFEXT, nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444, TPM2_PCR_KERNEL_CONFIG,
          u"Configuration extension initrd", SIDECAR_CONFEXT },
};

void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[], int *parameters_measured,
                              int *sysext_measured, int *confext_measured) {
        assert(loaded_image);
        assert(initrds);

        // Must follow the order of sidecar_flag, because the rows pick their entry by that number.
        int *flags[] = { parameters_measured, sysext_measured, confext_measured };

        for (auto &a : sidecar_archives) {
                bool measured = false;
                /* pack_cpio has said what went wrong; the slot just stays empty. */
                if (pack_cpio(loaded_image, a.dir, a.match_suffix, a.exclude_suffix, a.target_dir, a.dir_mode,
                              a.access_mode, a.pcr, a.description, &initrds[a.slot], &measured) != EFI_SUCCESS)
                        continue;
                // Reached only after packing succeeded, so an archive that failed leaves the flag
                // as it was.
                combine_measured_flag(flags[a.flag], measured);
        }
}

/* ---- initrd pieces and embedded archives ---- */

static void initrd_pieces_append(iovec **initrd_pieces, size_t *n_initrd_pieces, void *base, size_t len) {
        assert(initrd_pieces);
        assert(n_initrd_pieces);

        // Grows by one entry per call. Only the array is owned here: the bytes a piece points to
        // stay with their add-on, slot or section and have to outlive the array's use.
        iovec *a = xnew<iovec>(*n_initrd_pieces + 1);
        if (*initrd_pieces) {
                memcpy(a, *initrd_pieces, *n_initrd_pieces * sizeof(iovec));
                BS->FreePool(*initrd_pieces);
        }
        a[(*n_initrd_pieces)++] = iovec{ base, len };
        *initrd_pieces = a;
}

/* The microcode must reach the kernel first, and the add-on found last is the one meant to win. */
void measure_and_append_ucode_addons(const addon_blob *ucode_addons, size_t n_ucode_addons,
                                     int *parameters_measured, iovec **initrd_pieces, size_t *n_initrd_pieces) {
        assert(ucode_addons || n_ucode_addons == 0);
        assert(parameters_measured);

        // Counts down from n and uses i - 1, since an unsigned index could not go below zero to
        // end the loop. Add-ons A, B, C are measured and appended as C, B, A.
        for (size_t i = n_ucode_addons; i > 0; i--) {
                const addon_blob *a = &ucode_addons[i - 1];
                bool measured = false;

                EFI_STATUS err = tpm_log_tagged_event(a->data, a->data_size, UCODE_ADDON_EVENT_TAG_ID, a->filename,
                                                      &measured);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Unable to extend PCR %i with UCODE addon '%ls': %m",
                                         (int) TPM2_PCR_KERNEL_CONFIG, a->filename);
                        // Neither this add-on nor those still to come are handed to the kernel. If
                        // B of A, B, C fails, only C is in the list.
                        return;
                }

                combine_measured_flag(parameters_measured, measured);
                // Empty data is measured but adds no piece, so a single real piece can still be
                // passed on without a combined copy.
                if (a->data_size > 0 && a->data)
                        initrd_pieces_append(initrd_pieces, n_initrd_pieces, a->data, a->data_size);
        }
}

// Runs forward, unlike the microcode, and after the slots have been appended. The kernel unpacks
// joined archives in order, so a file in a later add-on replaces one with the same path from an
// earlier archive.
void measure_and_append_initrd_addons(const addon_blob *initrd_addons, size_t n_initrd_addons,
                                      int *parameters_measured, iovec **initrd_pieces, size_t *n_initrd_pieces) {
        assert(initrd_addons || n_initrd_addons == 0);
        assert(parameters_measured);

        for (size_t i = 0; i < n_initrd_addons; i++) {
                const addon_blob *a = &initrd_addons[i];
                bool measured = false;

                EFI_STATUS err = tpm_log_tagged_event(a->data, a->data_size, INITRD_ADDON_EVENT_TAG_ID, a->filename,
                                                      &measured);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Unable to extend PCR %i with INITRD addon '%ls': %m",
                                         (int) TPM2_PCR_KERNEL_CONFIG, a->filename);
                        // Stops at the first add-on that cannot be measured: it and those after it
                        // are left out, while the pieces already appended stay.
                        return;
                }

                combine_measured_flag(parameters_measured, measured);
                if (a->data_size > 0 && a->data)
                        initrd_pieces_append(initrd_pieces, n_initrd_pieces, a->data, a->data_size);
        }
}

// Goes by slot number, so the numbering of the slots fixes the order of the archives in the final
// initrd. Empty slots are skipped.
void initrd_slots_append(const iovec initrds[], iovec **initrd_pieces, size_t *n_initrd_pieces) {
        assert(initrds);

        for (size_t i = 0; i < _INITRD_MAX; i++)
                if (iovec_is_set(&initrds[i]))
                        initrd_pieces_append(initrd_pieces, n_initrd_pieces, initrds[i].iov_base, initrds[i].iov_len);
}

// Copies the pieces into one run of pages, each filled up with zeros to a multiple of four.
// Lengths 5 and 8 take 8 + 8 = 16 bytes, with three zeros after the first. The caller owns the
// pages through ret_pages. The outputs are written only on success.
EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds, iovec *ret_initrd, page_allocation *ret_pages) {
        assert(initrds || n_initrds == 0);
        assert(ret_initrd);
        assert(ret_pages);

        /* The kernel looks for each cpio archive on a 4-byte boundary. */
        size_t n = 0;
        for (size_t i = 0; i < n_initrds; i++) {
                size_t padded;
                // Adding 3 and clearing the two lowest bits rounds up: 5 becomes 8 and 8 stays 8.
                // Both additions are checked, because a wrapped total would make the allocation
                // smaller than the copies below.
                if (ADD_OVERFLOW(initrds[i].iov_len, (size_t) 3, &padded) ||
                    ADD_OVERFLOW(n, padded & ~(size_t) 3, &n))
                        return EFI_OUT_OF_RESOURCES;
        }

        // Rounds up without adding to n first, which could overflow near the top of the range.
        // 4096 bytes take one page and 4097 take two.
        uint64_t n_pages = n / EFI_PAGE_SIZE + (n % EFI_PAGE_SIZE != 0);

        /* Kernels that cannot read above 4 GiB still find their initrd below it. */
        page_allocation pages = { UINT32_MAX, n_pages };
        // With AllocateMaxAddress the address field is read as the highest address allowed and
        // then overwritten with the one found. The fallback accepts any address when there is no
        // room below the limit.
        if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, n_pages, &pages.addr) != EFI_SUCCESS)
                pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, n_pages, 0);

        uint8_t *p = (uint8_t *) PHYSICAL_ADDRESS_TO_POINTER(pages.addr);
        for (size_t i = 0; i < n_initrds; i++) {
                memcpy(p, initrds[i].iov_base, initrds[i].iov_len);
                p += initrds[i].iov_len;

                size_t pad = ALIGN_TO(initrds[i].iov_len, (size_t) 4) - initrds[i].iov_len;
                // The pages come with undefined contents, so the gap has to be cleared. The kernel
                // skips zero bytes between archives but would stumble over leftover data.
                memset(p, 0, pad);
                p += pad;
        }

        // Sizing and copying round up in two different ways. This holds them together: the last
        // byte written must be the last one counted.
        assert(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);

        *ret_initrd = iovec{ PHYSICAL_ADDRESS_TO_POINTER(pages.addr), n };
        *ret_pages = pages;
        return EFI_SUCCESS;
}

// Each slot is cleared after it is freed, so a second call does nothing. run relies on that, as it
// may free the slots after combining them and the release sequence then calls this again.
void initrds_free(iovec initrds[]) {
        assert(initrds);

        /* Slots 0 and 1 point into the loaded image. */
        for (size_t i = INITRD_CREDENTIAL; i < _INITRD_MAX; i++) {
                if (initrds[i].iov_base)
                        BS->FreePool(initrds[i].iov_base);
                initrds[i] = {};
        }
}

// Frees the records with their names and data, then the array. An array with a count of zero is
// freed as well, and a null array is accepted only with that count.
void named_addon_free_many(addon_blob *a, size_t n) {
        if (n == 0) {
                if (a)
                        BS->FreePool(a);
                return;
        }
        assert(a || n == 0);

        for (size_t i = 0; i < n; i++) {
                if (a[i].filename) {
                        BS->FreePool(a[i].filename);
                        a[i].filename = nullptr;
                }
                if (a[i].data) {
                        BS->FreePool(a[i].data);
                        a[i].data = nullptr;
                }
                a[i].data_size = 0;
        }
        BS->FreePool(a);
}

/* Sections handed to the system as files under .extra, in the order they are packed. */
static constexpr struct {
        // Each row ties a section to the archive slot it fills and to the file name the system
        // will see. The slot does not depend on the row's position.
        image_section_slot section;
        initrd_slot slot;
        const char16_t *filename;
} embedded_initrds[] = {
        { UNIFIED_SECTION_PCRSIG, INITRD_PCRSIG, u"tpm2-pcr-signature.json" },
        { UNIFIED_SECTION_PCRPKEY, INITRD_PCRPKEY, u"tpm2-pcr-public-key.pem" },
        { UNIFIED_SECTION_PROFILE, INITRD_PROFILE, u"profile" },
        { UNIFIED_SECTION_OSREL, INITRD_OSREL, u"os-release" },
};

// Wraps each section that is present in a one-file archive. A failed one is ignored, and the
// system then simply does not find that file under .extra.
void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                               iovec initrds[]) {
        assert(loaded_image);
        assert(sections);
        assert(initrds);

        for (auto &e : embedded_initrds) {
                const pe_section_span *span = &sections[e.section];
                if (!pe_section_span_is_set(span))
                        continue;
                /* Already measured as sections, or (the signature) never measured. */
                (void) pack_cpio_literal((const uint8_t *) loaded_image->ImageBase + span->memory_offset,
                                         span->memory_size, ".extra", e.filename, 0555, 0444, &initrds[e.slot]);
        }
}

// Stores addresses inside the loaded image without copying. These two slots must not be freed,
// which is why initrds_free starts behind them.
void lookup_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                             iovec initrds[]) {
        assert(loaded_image);
        assert(sections);
        assert(initrds);

        const pe_section_span *initrd = &sections[UNIFIED_SECTION_INITRD], *ucode = &sections[UNIFIED_SECTION_UCODE];
        if (pe_section_span_is_set(initrd))
                initrds[INITRD_BASE] = iovec{ (uint8_t *) loaded_image->ImageBase + initrd->memory_offset,
                                              initrd->memory_size };
        if (pe_section_span_is_set(ucode))
                initrds[INITRD_UCODE] = iovec{ (uint8_t *) loaded_image->ImageBase + ucode->memory_offset,
                                               ucode->memory_size };
}


/* ---- variables ---- */

void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
        assert(loaded_image);

        (void) efivar_set_str16(&loader_guid, u"StubInfo", u"korvane-stub 257.8-1~vok9r2x");

        /* A 64-bit little-endian mask; the system reads it back as raw bytes. */
        static constexpr uint64_t stub_features = 0x7FF;
        // Byte i gets bits 8*i and up, so 0x7FF is stored as FF 07 followed by six zeros, whatever
        // the byte order of the machine.
        uint8_t features[sizeof(stub_features)];
        for (size_t i = 0; i < sizeof(features); i++)
                features[i] = (uint8_t) (stub_features >> (8 * i));
        (void) efivar_set_raw(&loader_guid, u"StubFeatures", features, sizeof(features));

        efivar_set_uint64_str16(&loader_guid, u"StubProfile", profile);

        if (loaded_image->DeviceHandle) {
                // Not every device handle stands for a partition with an identifier. In that case
                // the variable is left unset rather than written empty.
                pool_ptr<char16_t> uuid(partition_uuid_of_handle(loaded_image->DeviceHandle));
                if (uuid)
                        (void) efivar_set_str16(&loader_guid, u"StubDevicePartUUID", uuid.get());
        }

        if (loaded_image->FilePath) {
                pool_ptr<char16_t> s;
                if (device_path_to_str(loaded_image->FilePath, s.out()) == EFI_SUCCESS && s)
                        (void) efivar_set_str16(&loader_guid, u"StubImageIdentifier", s.get());
        }
}

/* Only a register that every contributor reached is named; the system trusts these names. */
void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured, int confext_measured) {
        // The flags must be final at this point, so run calls this after the add-ons and side-car
        // archives have been measured. Anything measured later would not be reflected in these
        // variables.
        if (sections_measured == MEASURED_YES)
                efivar_set_uint64_str16(&loader_guid, u"StubPcrKernelImage", TPM2_PCR_KERNEL_BOOT);
        if (parameters_measured == MEASURED_YES)
                efivar_set_uint64_str16(&loader_guid, u"StubPcrKernelParameters", TPM2_PCR_KERNEL_CONFIG);
        if (sysext_measured == MEASURED_YES)
                efivar_set_uint64_str16(&loader_guid, u"StubPcrInitRDSysExts", TPM2_PCR_SYSEXTS);
        if (confext_measured == MEASURED_YES)
                efivar_set_uint64_str16(&loader_guid, u"StubPcrInitRDConfExts", TPM2_PCR_KERNEL_CONFIG);
}


/* Releases what the boot still holds, in the order that matters for the firmware's tables. */
static void boot_state_release(boot_state *s) {
        // A page count above zero tells that combine_initrds allocated. With one piece or none the
        // count stays zero, and the initrd memory belongs to a slot, an add-on or the image.
        if (s->initrd_pages.n_pages > 0) {
                BS->FreePages(s->initrd_pages.addr, s->initrd_pages.n_pages);
                s->initrd_pages = {};
        }

        if (s->ucode_addons) {
                named_addon_free_many(s->ucode_addons, s->n_ucode_addons);
                s->ucode_addons = nullptr;
                s->n_ucode_addons = 0;
        }
        if (s->initrd_addons) {
                named_addon_free_many(s->initrd_addons, s->n_initrd_addons);
                s->initrd_addons = nullptr;
                s->n_initrd_addons = 0;
        }
        if (s->dt_addons) {
                named_addon_free_many(s->dt_addons, s->n_dt_addons);
                s->dt_addons = nullptr;
                s->n_dt_addons = 0;
        }

        if (s->initrd_pieces) {
                // Only the array is freed here. The pieces are views of memory owned elsewhere,
                // and by now some of it has been released.
                BS->FreePool(s->initrd_pieces);
                s->initrd_pieces = nullptr;
                s->n_initrd_pieces = 0;
        }

        if (s->uname) {
                BS->FreePool(s->uname);
                s->uname = nullptr;
        }

        initrds_free(s->initrds);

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
        // Zeroed, so the release sequence can tell what was never filled in, even when run returns
        // after its first step.
        boot_state s = {};
        ~boot_state_owner() { boot_state_release(&s); }
};

// Carries out the boot and returns only when it failed or the kernel gave control back. The kernel
// line grows from left to right: custom or embedded text, then add-ons, then SMBIOS. The release
// text has to be read before the add-ons are loaded, as they are matched against it.
EFI_STATUS run(EFI_HANDLE stub_image) {
        boot_state_owner owner;
        boot_state *s = &owner.s;
        s->stub_image = stub_image;
        // No measurement has been reported yet. The steps below fold their results into these
        // through combine_measured_flag.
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
        // Without a kernel section there is nothing to boot. The message has been logged by
        // find_sections, and the owner frees the custom line.
        if (err != EFI_SUCCESS)
                return err;

        /* 4: profile measurement */
        measure_profile(s->profile, &s->parameters_measured);

        /* 5: section measurement */
        measure_sections(s->loaded_image, s->sections, &s->sections_measured);

        /* 6: splash */
        display_splash(s->loaded_image, s->sections);

        /* 7: random seed */
        refresh_random_seed(s->loaded_image);

        /* 8: kernel release text */
        s->uname = pe_section_to_str8(s->loaded_image, &s->sections[UNIFIED_SECTION_UNAME]);

        /* 9: settle the command line */
        settle_command_line(s->loaded_image, s->sections, &s->cmdline, &s->parameters_measured);

        /* 10: add-ons */
        load_all_addons(s->stub_image, s->loaded_image, s->uname, &s->addon_cmdline, &s->dt_addons, &s->n_dt_addons,
                        &s->initrd_addons, &s->n_initrd_addons, &s->ucode_addons, &s->n_ucode_addons);

        /* 11: add-on command line */
        append_addon_cmdline(&s->cmdline, s->addon_cmdline, &s->parameters_measured);

        /* 12: SMBIOS extra command line */
        append_smbios_cmdline(&s->cmdline, &s->parameters_measured);

        /* 13, 14: Loader and Stub variables */
        export_common_variables(s->loaded_image);
        export_stub_variables(s->loaded_image, s->profile);

        /* 15, 16: devicetrees */
        install_embedded_devicetree(s->loaded_image, s->sections, &s->dt_state);
        if (s->n_dt_addons > 0)
                install_addon_devicetrees(&s->dt_state, s->dt_addons, s->n_dt_addons, &s->parameters_measured);

        /* 17: side-car archives */
        generate_sidecar_initrds(s->loaded_image, s->initrds, &s->parameters_measured, &s->sysext_measured,
                                 &s->confext_measured);

        /* 18, 19: one-file archives and the embedded initrds */
        generate_embedded_initrds(s->loaded_image, s->sections, s->initrds);
        lookup_embedded_initrds(s->loaded_image, s->sections, s->initrds);

        /* 20-22: initrd pieces */
        if (s->n_ucode_addons > 0)
                measure_and_append_ucode_addons(s->ucode_addons, s->n_ucode_addons, &s->parameters_measured,
                                                &s->initrd_pieces, &s->n_initrd_pieces);
        // Comes after the microcode add-ons and before the initrd add-ons. The slots must all be
        // filled by now, as a slot set later would not reach the kernel.
        initrd_slots_append(s->initrds, &s->initrd_pieces, &s->n_initrd_pieces);
        if (s->n_initrd_addons > 0)
                measure_and_append_initrd_addons(s->initrd_addons, s->n_initrd_addons, &s->parameters_measured,
                                                 &s->initrd_pieces, &s->n_initrd_pieces);

        /* 23: PCR variables */
        export_pcr_variables(s->sections_measured, s->parameters_measured, s->sysext_measured, s->confext_measured);

        /* 24: combine the initrd pieces */
        if (s->n_initrd_pieces == 1)
                s->initrd = s->initrd_pieces[0];
        else if (s->n_initrd_pieces > 1) {
                // Needed only for two or more pieces. A single piece is passed on as it lies, so
                // its slot or add-on must stay allocated until the kernel has been started.
                err = combine_initrds(s->initrd_pieces, s->n_initrd_pieces, &s->initrd, &s->initrd_pages);
                if (err != EFI_SUCCESS)
                        return err;
                /* Their bytes live on in the combined copy. */
                initrds_free(s->initrds);
        }

        /* 25: kernel start */
        s->kernel = {
                .iov_base = (uint8_t *) s->loaded_image->ImageBase + s->sections[UNIFIED_SECTION_LINUX].memory_offset,
                .iov_len = s->sections[UNIFIED_SECTION_LINUX].memory_size,
        };
        // If there were no pieces, s->initrd is still zeroed and the kernel gets an empty initrd.
        // The command line may likewise be null when no source supplied one.
        err = linux_exec(s->stub_image, s->cmdline, &s->kernel, &s->initrd);
        /* The kernel may have left the console in graphics mode. */
        (void) set_console_graphics(false);
        // This is the status from linux_exec. That of the console call is dropped so that it
        // cannot hide why the kernel did not run.
        return err;
}

/* The guard changes inside seed_stack_guard, which this calls, so this frame must not be checked. */
extern "C" __attribute__((no_stack_protector)) EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image,
                                                                              EFI_SYSTEM_TABLE *system_table) {
        // These globals come first because the code below reaches the firmware through them: even
        // the release sequence in run frees memory through BS.
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;

        seed_stack_guard();

        // run is called after the guard has its final value, so the check in its own frame
        // compares like with like. Its state is released before it returns here.
        EFI_STATUS err = run(image);

        // Comes after the release and before control goes back to the caller, so that logged
        // errors can still be read.
        pause_for_log_messages();
        return err;
}
