#include "export-vars.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "efivars.h"
#include "util.h"

/* A boot manager of our family may have set these with better knowledge; any read failure counts
 * as absent. */
static bool loader_variable_is_set(const char16_t *name) {
        return efivar_get_raw(&loader_guid, name, nullptr, nullptr) == EFI_SUCCESS;
}

void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        assert(loaded_image);

        if (loaded_image->DeviceHandle && !loader_variable_is_set(u"LoaderDevicePartUUID")) {
                pool_ptr<char16_t> uuid(partition_uuid_of_handle(loaded_image->DeviceHandle));
                if (uuid)
                        (void) efivar_set_str16(&loader_guid, u"LoaderDevicePartUUID", uuid.get());
        }

        if (loaded_image->FilePath && !loader_variable_is_set(u"LoaderImageIdentifier")) {
                pool_ptr<char16_t> s;
                /* A path that is only its end node converts to no text; there is nothing to say. */
                if (device_path_to_str(loaded_image->FilePath, s.out()) == EFI_SUCCESS && s)
                        (void) efivar_set_str16(&loader_guid, u"LoaderImageIdentifier", s.get());
        }

        if (!loader_variable_is_set(u"LoaderFirmwareInfo")) {
                pool_ptr<char16_t> s(xformat_str16("%ls %u.%02u", ST->FirmwareVendor, ST->FirmwareRevision >> 16,
                                                   ST->FirmwareRevision & 0xFFFF));
                (void) efivar_set_str16(&loader_guid, u"LoaderFirmwareInfo", s.get());
        }

        if (!loader_variable_is_set(u"LoaderFirmwareType")) {
                pool_ptr<char16_t> s(xformat_str16("UEFI %u.%02u", ST->Hdr.Revision >> 16, ST->Hdr.Revision & 0xFFFF));
                (void) efivar_set_str16(&loader_guid, u"LoaderFirmwareType", s.get());
        }
}
