/* The image's entry point and the boot sequence. */
#pragma once

#include "devicetree.h"
#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/simple-file-system.h"
#include "pe.h"
#include "util.h"

/* One section taken from one add-on: its file name and a copy of its bytes. */
struct addon_blob {
        char16_t *filename;
        void *data;
        size_t data_size;
};

/* The ten initrd slots, in the order in which they reach the kernel. */
enum initrd_slot {
        INITRD_UCODE,
        INITRD_BASE,
        INITRD_CREDENTIAL,
        INITRD_GLOBAL_CREDENTIAL,
        INITRD_SYSEXT,
        INITRD_CONFEXT,
        INITRD_PCRSIG,
        INITRD_PCRPKEY,
        INITRD_OSREL,
        INITRD_PROFILE,
        _INITRD_MAX,
};

/* Everything one boot keeps, from the loaded-image lookup to the kernel start. */
struct boot_state {
        EFI_HANDLE stub_image;
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1];
        uint32_t profile;
        char16_t *cmdline;
        char *uname;
        char16_t *addon_cmdline;
        addon_blob *dt_addons, *initrd_addons, *ucode_addons;
        size_t n_dt_addons, n_initrd_addons, n_ucode_addons;
        dt_install_state dt_state;
        iovec initrds[_INITRD_MAX];
        int parameters_measured, sections_measured, sysext_measured, confext_measured;
        iovec *initrd_pieces;
        size_t n_initrd_pieces;
        page_allocation initrd_pages;
        iovec kernel, initrd;
};

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
EFI_STATUS run(EFI_HANDLE stub_image);

EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile, pe_section_span sections[]);
char *pe_section_to_str8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span *section);

/* The kernel command line: profile selector and custom line from the load options or the shell,
 * the choice between the custom and the embedded line, and the parts appended after it. */
void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *ret_profile,
                       char16_t **ret_cmdline);
void parse_profile_from_cmdline(char16_t **cmdline, uint32_t *ret_profile);
bool parse_profile_from_argument(const char16_t *arg, uint32_t *ret_profile);
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                         char16_t **cmdline, int *parameters_measured);
/* Steps 11 and 12: each part is normalised, measured alone and joined to the line by a blank. */
void append_addon_cmdline(char16_t **cmdline, const char16_t *addon_cmdline, int *parameters_measured);
void append_smbios_cmdline(char16_t **cmdline, int *parameters_measured);

/* Add-ons from "\\loader\\addons" and the image's drop-in directory: their sections are copied
 * into the results, which only grow. An output given as null is not taken. */
void load_all_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     char16_t **cmdline_addons, addon_blob **dt_addons, size_t *n_dt_addons,
                     addon_blob **initrd_addons, size_t *n_initrd_addons, addon_blob **ucode_addons,
                     size_t *n_ucode_addons);
EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *prefix,
                       const char *uname, char16_t **cmdline_addons, addon_blob **dt_addons, size_t *n_dt_addons,
                       addon_blob **initrd_addons, size_t *n_initrd_addons, addon_blob **ucode_addons,
                       size_t *n_ucode_addons);
/* The sorted names of the add-on files in one directory; none when it does not exist. */
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const char16_t *prefix, char16_t ***ret_items,
                                size_t *ret_n_items);
/* Admits what shim's Verify accepts; an image_validator for the security override. */
bool shim_lock_validator(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                         size_t file_size);

/* Steps of `run` whose failures the boot survives. */
void display_splash(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[]);
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
void install_embedded_devicetree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                                 dt_install_state *dt_state);
void install_addon_devicetrees(dt_install_state *dt_state, const addon_blob *addons, size_t n_addons,
                               int *parameters_measured);

/* The initrd pieces: add-ons measured as tagged events, the ten slots, and their combination
 * into one buffer when there is more than one. */
void measure_and_append_ucode_addons(const addon_blob *ucode_addons, size_t n_ucode_addons,
                                     int *parameters_measured, iovec **initrd_pieces, size_t *n_initrd_pieces);
void measure_and_append_initrd_addons(const addon_blob *initrd_addons, size_t n_initrd_addons,
                                      int *parameters_measured, iovec **initrd_pieces, size_t *n_initrd_pieces);
void initrd_slots_append(const iovec initrds[], iovec **initrd_pieces, size_t *n_initrd_pieces);
EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds, iovec *ret_initrd, page_allocation *ret_pages);
void initrds_free(iovec initrds[]);
void named_addon_free_many(addon_blob *a, size_t n);
/* The credentials and extension archives (slots 2 to 5), each measured into its PCR. */
void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec initrds[], int *parameters_measured,
                              int *sysext_measured, int *confext_measured);
void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                               iovec initrds[]);
void lookup_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const pe_section_span sections[],
                             iovec initrds[]);

/* The Stub variables, every boot, and the PCR variables for the flags that say measured. */
void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);
void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured, int confext_measured);
