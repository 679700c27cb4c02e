#include "devicetree.h"

#include "efi-string.h"
#include "efi/protocol/devicetree-fixup.h"
#include "util.h"

static constexpr EFI_GUID dtb_table_guid = EFI_DTB_TABLE_GUID;

/* Flattened-devicetree header and structure-block layout; all fields are big-endian. */
enum : uint32_t {
        FDT_MAGIC = 0xD00DFEEDu,
        FDT_HEADER_SIZE = 40,
        FDT_OFF_MAGIC = 0,
        FDT_OFF_TOTALSIZE = 4,
        FDT_OFF_DT_STRUCT = 8,
        FDT_OFF_DT_STRINGS = 12,
        FDT_OFF_SIZE_DT_STRINGS = 32,
        FDT_OFF_SIZE_DT_STRUCT = 36,
};

enum : uint32_t {
        FDT_BEGIN_NODE = 1,
        FDT_END_NODE = 2,
        FDT_PROP = 3,
        FDT_NOP = 4,
        FDT_END = 9,
};

static constexpr char compatible_name[] = "compatible";

static uint32_t read_be32(const uint8_t *p) {
        return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

void *devicetree_find_table(void) {
        for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
                if (efi_guid_equal(&ST->ConfigurationTable[i].VendorGuid, &dtb_table_guid))
                        return ST->ConfigurationTable[i].VendorTable;
        return nullptr;
}

EFI_STATUS devicetree_allocate(dt_install_state *state, size_t size) {
        assert(state);

        uint64_t n_pages = EFI_SIZE_TO_PAGES((uint64_t) size);
        EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, n_pages, &state->addr);
        if (err == EFI_SUCCESS)
                state->n_pages = n_pages;
        return err;
}

const char *devicetree_get_compatible(const void *dtb) {
        assert(dtb);

        if ((uintptr_t) dtb % 4 != 0)
                return nullptr;

        const uint8_t *p = (const uint8_t *) dtb;
        if (read_be32(p + FDT_OFF_MAGIC) != FDT_MAGIC)
                return nullptr;

        uint32_t total_size = read_be32(p + FDT_OFF_TOTALSIZE), struct_off = read_be32(p + FDT_OFF_DT_STRUCT),
                 strings_off = read_be32(p + FDT_OFF_DT_STRINGS),
                 strings_size = read_be32(p + FDT_OFF_SIZE_DT_STRINGS),
                 struct_size = read_be32(p + FDT_OFF_SIZE_DT_STRUCT), end;
        uintptr_t top;
        if (ADD_OVERFLOW((uintptr_t) dtb, (uintptr_t) total_size, &top))
                return nullptr;
        if (ADD_OVERFLOW(strings_off, strings_size, &end) || end > total_size)
                return nullptr;
        if (struct_off % 4 != 0 || struct_size % 4 != 0)
                return nullptr;
        if (ADD_OVERFLOW(struct_off, struct_size, &end) || end > strings_off)
                return nullptr;

        /* Every read below stays inside the structure block: word i is at block + 4i, and the block
         * has n_words of them. */
        const uint8_t *block = p + struct_off, *strings = p + strings_off;
        uint64_t n_words = struct_size / 4;
        for (uint64_t i = 0; i < n_words;) {
                switch (read_be32(block + 4 * i)) {
                case FDT_BEGIN_NODE:
                        /* Only the root has an empty name; a named node means the root's
                         * properties are over, so children are never searched. */
                        if (i + 1 >= n_words || read_be32(block + 4 * (i + 1)) != 0)
                                return nullptr;
                        i += 2;
                        break;

                case FDT_NOP:
                        i += 1;
                        break;

                case FDT_PROP: {
                        if (i + 3 >= n_words)
                                return nullptr;
                        uint64_t len = read_be32(block + 4 * (i + 1)), name_off = read_be32(block + 4 * (i + 2));
                        uint64_t value_words = (len + 3) / 4;
                        if (name_off + sizeof(compatible_name) - 1 < strings_size &&
                            memcmp(strings + name_off, compatible_name, sizeof(compatible_name)) == 0) {
                                if (len == 0)
                                        return nullptr;
                                if (i + 3 + value_words > n_words)
                                        return nullptr;
                                const char *value = (const char *) (block + 4 * (i + 3));
                                if (value[len - 1] != '\0')
                                        return nullptr;
                                return value;
                        }
                        i += 3 + value_words;
                        break;
                }

                default: /* FDT_END_NODE, FDT_END and anything unknown */
                        return nullptr;
                }
        }
        return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t dtb_size, const char *compat) {
        assert(dtb);

        if ((uintptr_t) dtb % 4 != 0)
                return EFI_INVALID_PARAMETER;
        if (dtb_size < FDT_HEADER_SIZE || dtb_size < read_be32((const uint8_t *) dtb + FDT_OFF_TOTALSIZE))
                return EFI_INVALID_PARAMETER;

        const char *found = devicetree_get_compatible(dtb);
        if (!found)
                return EFI_INVALID_PARAMETER;

        return compare_str8_n(found, compat, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS devicetree_install_from_memory(dt_install_state *state, const void *dtb_buffer, size_t dtb_length) {
        EFI_STATUS err;

        assert(state);
        assert(dtb_buffer && dtb_length > 0);

        /* The new pages enter the state only once they exist: when the allocation fails, the state
         * still describes the copy that an earlier installation put in the table, together with the
         * table from before that one, so the exit path never frees pages that stay installed. */
        dt_install_state copy = { .addr = 0, .n_pages = 0, .previous = devicetree_find_table() };
        err = devicetree_allocate(&copy, dtb_length);
        if (err != EFI_SUCCESS)
                return err;
        /* Pages of an earlier installation that failed after allocating are not the table, and
         * nothing else points at them; as reclaim memory they would outlive the stub. The copy of
         * one that succeeded is the table now and stays. */
        if (state->n_pages > 0 && PHYSICAL_ADDRESS_TO_POINTER(state->addr) != copy.previous)
                (void) BS->FreePages(state->addr, state->n_pages);
        *state = copy;
        memcpy(PHYSICAL_ADDRESS_TO_POINTER(state->addr), dtb_buffer, dtb_length);

        EFI_DT_FIXUP_PROTOCOL *fixup;
        if (locate_protocol(&fixup) == EFI_SUCCESS && fixup) {
                static constexpr UINT32 flags = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;
                UINTN size = state->n_pages * EFI_PAGE_SIZE;
                err = fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(state->addr), &size, flags);
                if (err == EFI_BUFFER_TOO_SMALL) {
                        /* The fixups need more room: move to pages of the size asked for, once. */
                        page_allocation old = { state->addr, state->n_pages };
                        dt_install_state bigger = { .addr = 0, .n_pages = 0, .previous = state->previous };
                        /* Never less than the blob itself, whatever size the firmware names: the
                         * whole blob is copied over. */
                        err = devicetree_allocate(&bigger, max_u<size_t>(size, dtb_length));
                        if (err != EFI_SUCCESS)
                                return err;
                        *state = bigger;
                        memcpy(PHYSICAL_ADDRESS_TO_POINTER(state->addr), PHYSICAL_ADDRESS_TO_POINTER(old.addr),
                               dtb_length);
                        err = BS->FreePages(old.addr, old.n_pages);
                        if (err != EFI_SUCCESS)
                                return err;

                        size = state->n_pages * EFI_PAGE_SIZE;
                        err = fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(state->addr), &size, flags);
                }
                if (err != EFI_SUCCESS)
                        return err;
        }

        return BS->InstallConfigurationTable(&dtb_table_guid, PHYSICAL_ADDRESS_TO_POINTER(state->addr));
}

void devicetree_restore(dt_install_state *state) {
        assert(state);

        if (state->n_pages == 0)
                return;

        /* Only when the copy is no longer the table may its pages go. Removing an entry that is not
         * there (an installation that failed on firmware without a devicetree) leaves nothing that
         * points to the copy either, and a copy that never became the table may go whatever the
         * firmware answers. */
        bool installed = devicetree_find_table() == PHYSICAL_ADDRESS_TO_POINTER(state->addr);
        EFI_STATUS err = BS->InstallConfigurationTable(&dtb_table_guid, state->previous);
        if (err == EFI_SUCCESS || (err == EFI_NOT_FOUND && !state->previous) || !installed)
                BS->FreePages(state->addr, state->n_pages);
        *state = {};
}
