/*
 * Reads and writes EFI variables through the runtime services. A read asks for the size, allocates
 * a pool buffer and fetches the value into it; the writers share one attribute mask, and numbers
 * are stored as decimal text through the string setter. The Secure Boot check builds on the raw
 * read and treats a failure as off.
 */
#include "efivars.h"

#include "efi-string.h"
#include "util.h"

static constexpr UINT32 variable_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const char16_t *name, void **ret_data, uint64_t *ret_size) {
        assert(vendor);
        assert(name);

        UINTN size = 0;
        // With no buffer, an existing value answers EFI_BUFFER_TOO_SMALL and sets size. Any other
        // status is returned with the outputs untouched, so callers preset them, as
        // secure_boot_on() does.
        EFI_STATUS err = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
        if (err != EFI_BUFFER_TOO_SMALL)
                return err;

        pool_ptr<void> buf(xmalloc(size));
        err = RT->GetVariable(name, vendor, nullptr, &size, buf.get());
        if (err != EFI_SUCCESS)
                return err;

        // Both outputs are optional, so passing null for each makes this an existence test.
        // Otherwise the caller takes over the buffer.
        if (ret_data)
                *ret_data = buf.release();
        if (ret_size)
                *ret_size = size;
        return EFI_SUCCESS;
}

EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const char16_t *name, const void *buf, size_t size) {
        return RT->SetVariable(name, vendor, variable_attributes, size, buf);
}

EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const char16_t *name, const char16_t *value) {
        assert(vendor);
        assert(name);

        // The size is in bytes and includes the terminator: u"ab" gives (2 + 1) * 2 = 6. A null
        // value gives 0, which deletes the variable.
        size_t size = value ? (strlen16(value) + 1) * sizeof(char16_t) : 0;
        return RT->SetVariable(name, vendor, variable_attributes, size, value);
}

void efivar_set_uint64_str16(const EFI_GUID *vendor, const char16_t *name, uint64_t value) {
        assert(vendor);
        assert(name);

        pool_ptr<char16_t> s(xformat_str16("%lu", value));
        (void) efivar_set_str16(vendor, name, s.get());
}

bool secure_boot_on(void) {
        pool_ptr<uint8_t> value;
        uint64_t size = 0;

        if (efivar_get_raw(&efi_global_guid, u"SecureBoot", (void **) value.out(), &size) != EFI_SUCCESS)
                return false;
        /* A firmware may answer with success and no value at all; there is no byte to read then. */
        return value && size > 0 && value[0] != 0;
}
