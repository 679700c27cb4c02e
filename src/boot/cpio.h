/* Writer of cpio archives in the newc format ("070701"), the small initrds that the stub builds
 * at boot. */
#pragma once

#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"
#include "util.h"

char *write_cpio_word(char *p, uint32_t v);
char *pad4(char *p, const char *start);

/* An archive under construction is (cpio_buffer, cpio_buffer_size, inode_counter); a refusal
 * leaves all three as they were. */
EFI_STATUS pack_cpio_one(const char16_t *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, uint32_t *inode_counter,
                         void **cpio_buffer, size_t *cpio_buffer_size);
EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size);
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size);
/* Closes an archive with its trailer. */
void pack_cpio_trailer(void **cpio_buffer, size_t *cpio_buffer_size);

/* A complete archive holding one file; `ret_buffer` is left alone on failure. */
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const char16_t *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             struct iovec *ret_buffer);

/* One archive of the files of a directory on the volume the image was loaded from (the image's own
 * drop-in directory when `dropin_dir` is null), each named `target_dir_prefix`/name, measured into
 * `tpm_pcr`. (null, 0) and not measured when there is nothing to pack; on failure nothing is
 * written. */
EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char16_t *dropin_dir, const char16_t *match_suffix,
                     const char16_t *exclude_suffix, const char *target_dir_prefix, uint32_t dir_mode,
                     uint32_t access_mode, uint32_t tpm_pcr, const char16_t *tpm_description,
                     struct iovec *ret_buffer, bool *ret_measured);
