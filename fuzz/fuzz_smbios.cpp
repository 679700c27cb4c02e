/* SMBIOS entry points, structures and strings: the OEM-string command line, the structure and
 * string lookups and the hardware-id fields. The table ends at an inaccessible page, so a read
 * past its stated size faults. */
#include "boot/chid.h"
#include "boot/efi-string.h"
#include "boot/smbios.h"
#include "boot/stub.h"
#include "boot/util.h"
#include "firmware/smbios.h"
#include "harness.h"

enum : uint8_t {
        MODE_V3 = 1 << 0,
        MODE_V2 = 1 << 1,
        MODE_V2_TABLE = 1 << 2, /* the 2.x entry point has its own table (the second part) */
};

/* A string handed out must end inside the table. */
static void check_string(fake::Firmware &fw, const char *s, const uint8_t *table, size_t size) {
        // Null means that no string was found, which is a valid answer.
        if (!s)
                return;
        const uint8_t *p = (const uint8_t *) s;
        if (p < table || p >= table + size)
                fuzz::finding(&fw, "SMBIOS string outside the table");
        // The search is limited to the bytes left in the table: for a string at offset 90 of 100,
        // it covers 10 bytes. The check above must come first, since a pointer beyond the end
        // would make this difference wrap to a huge size.
        if (!memchr(p, 0, (size_t) (table + size - p)))
                fuzz::finding(&fw, "SMBIOS string without its NUL inside the table");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fuzz::Input in(data, size);
        uint8_t mode = in.u8();
        // Both length bytes are read whatever the mode, so the input layout doesn't shift when the
        // entry point bits change.
        uint8_t v3_length = in.u8(), v2_length = in.u8();
        std::vector<uint8_t> v2_table = (mode & MODE_V2_TABLE) ? in.part() : std::vector<uint8_t>{};
        std::vector<uint8_t> table = in.rest();

        fake::Firmware fw;
        fuzz::limit_memory(fw);
        fake::Smbios smbios(fw);
        const uint8_t *t = nullptr, *t2 = nullptr;
        if (mode & MODE_V3) {
                t = smbios.place(table);
                smbios.install_v3_at((uint64_t) (uintptr_t) t, (uint32_t) table.size(), v3_length);
        }
        if (mode & MODE_V2) {
                const auto &bytes = (mode & MODE_V2_TABLE) ? v2_table : table;
                // The 2.x entry point states the table size in 16 bits. A table of 70000 bytes
                // would be announced as 4464, and the bounds checked below would no longer be the
                // stated ones.
                if (bytes.size() > UINT16_MAX)
                        return 0;
                t2 = smbios.place(bytes);
                // The cast keeps only the low 32 bits of the address, so place() has to return
                // memory below 4 GiB.
                smbios.install_v2_at((uint32_t) (uintptr_t) t2, (uint16_t) bytes.size(), v2_length);
        }
        size_t t2_size = (mode & MODE_V2_TABLE) ? v2_table.size() : table.size();
        // Tells which table a pointer belongs to, as a lookup may answer from either. A pointer
        // outside the first one is paired with the second without a test; the callers' checks then
        // catch one that lies in neither.
        auto inside = [&](const void *s) {
                const uint8_t *p = (const uint8_t *) s;
                if (t && p >= t && p < t + table.size())
                        return std::make_pair(t, table.size());
                return std::make_pair(t2, t2_size);
        };

        fuzz::run_guarded(fw, [&] {
                const char *extra = smbios_find_oem_string("io.korvane.stub.kernel-cmdline-extra");
                if (extra) {
                        auto [base, n] = inside(extra);
                        check_string(fw, extra, base, n);
                }

                // The command line is passed by address, so whatever the variable holds after the
                // call is the string to free.
                char16_t *cmdline = xdup_str16(u"root=/dev/sda1");
                int measured = -1;
                append_smbios_cmdline(&cmdline, &measured);
                BS->FreePool(cmdline);

                static const uint8_t types[] = { 0, 1, 2, 3, 11, 127 };
                for (uint8_t type : types) {
                        uint64_t left = 0;
                        const smbios_structure_header *h = smbios_find_structure(type, 4, &left);
                        if (!h)
                                continue;
                        auto [base, n] = inside(h);
                        // The bytes left count from the structure's own header to the end of the
                        // table: at offset 0x20 of a 0x80-byte table they must be 0x60. The string
                        // lookups below rely on this value as their limit.
                        if ((const uint8_t *) h + left != base + n)
                                fuzz::finding(&fw, "SMBIOS structure's bytes left do not reach the table's end");
                        // SMBIOS numbers strings from 1, with 0 for none. The range thus covers 0
                        // and, for a structure with four strings like the type 1 seed, a number
                        // past the last.
                        for (uint64_t nr = 0; nr < 6; nr++)
                                check_string(fw, smbios_get_string(h, nr, left), base, n);
                }

                /* The hardware-id fields come from types 1 and 2; a table with no entry still
                 * makes them be read. */
                const hwid_device_entry *entry = nullptr;
                static const uint8_t hwids[sizeof(hwid_device_entry)] = {};
                (void) chid_match(hwids, sizeof(hwids), &entry);
                for (const char *f : chid_smbios_fields.fields)
                        if (f) {
                                auto [base, n] = inside(f);
                                check_string(fw, f, base, n);
                        }
        });
        fuzz::expect_clean(fw);
        return 0;
}

static std::vector<uint8_t> bytes_of(const std::string &s) {
        return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<std::vector<uint8_t>> fuzz::seeds() {
        // These arrays leave out the 4-byte structure header, hence the "- 4" on each offset. The
        // values are string numbers: the 4 at offset 0x19 names "RR-1", the fourth string of s1.
        std::vector<uint8_t> type1(0x1B - 4, 0), type2(4, 0);
        type1[0] = 1;
        type1[1] = 3;
        type1[0x19 - 4] = 4;
        type1[0x1A - 4] = 2;
        type2[0] = 1;
        type2[1] = 2;
        auto s1 = fake::smbios_structure(1, type1, { "Acme", "Laptop", "Roadrunner", "RR-1" });
        auto s2 = fake::smbios_structure(2, type2, { "Acme Boards", "RB-2" });
        auto s11 = fake::smbios_structure(11, { 2 }, { "io.korvane.other=1", "io.korvane.stub.kernel-cmdline-extra=quiet splash" });
        // Names strings 1 and 2 but has none.
        auto s0 = fake::smbios_structure(0, { 1, 2, 0, 0 }, {});
        auto end = fake::smbios_structure(127, {}, {});

        std::vector<std::vector<uint8_t>> out;
        auto add = [&](uint8_t mode, uint8_t l3, uint8_t l2, const std::vector<uint8_t> &table,
                       const std::vector<uint8_t> &v2 = {}) {
                InputWriter w;
                w.u8(mode).u8(l3).u8(l2);
                if (mode & MODE_V2_TABLE)
                        w.part(v2);
                out.push_back(w.rest(table).bytes);
        };
        auto full = fake::smbios_table({ s0, s1, s2, s11, end });
        add(MODE_V3, 0x18, 0x1F, full);
        add(MODE_V2, 0x18, 0x1F, full);
        // States a 3.x entry point length of 0x19, one more than its real 0x18.
        add(MODE_V3 | MODE_V2, 0x19, 0x1F, full);
        // Splits the structures: the OEM strings are only in the 3.x table, types 1 and 2 only in
        // the 2.x one.
        add(MODE_V3 | MODE_V2 | MODE_V2_TABLE, 0x18, 0x1F, fake::smbios_table({ s11 }), fake::smbios_table({ s1, s2 }));
        add(MODE_V3, 0x18, 0x1F, fake::smbios_table({ s11 }));
        // A hand-made type 11 structure whose string runs to the table's last byte without a NUL.
        // The explicit length 5 is needed because the header contains zero bytes, at which the
        // literal would otherwise end.
        add(MODE_V3, 0x18, 0x1F, bytes_of(std::string("\x0b\x05\x00\x00\x01", 5) + "io.korvane.stub.kernel-cmdline-extra=x"));
        return out;
}
