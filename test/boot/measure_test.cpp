/*
 * Checks what the measuring code extends into TPM PCRs and confidential computing (CC) registers,
 * and which status and flag it hands back. The fakes keep a record of the extends they accept, and
 * the tests compare it with event bytes and digests rebuilt here independently. A single event
 * reports through a bool; groups of events use an int that is -1 for no result, 0 when something
 * was not measured and 1 when everything was. The Firmware object has to exist before the fakes,
 * which register themselves with it, and the table tests build a fresh one for each row so that
 * injected failures don't carry over.
 */
#include <gtest/gtest.h>

#include <regex>

#include "boot/devicetree.h"
#include "boot/measure.h"
#include "boot/pe.h"
#include "boot/stub.h"
#include "firmware/fake.h"
#include "firmware/fdt.h"
#include "firmware/stub-image.h"
#include "firmware/tpm.h"

using fake::Call;
using fake::CcMeasurement;
using fake::Firmware;
using fake::Tpm;
using bytes = std::vector<uint8_t>;

// Appends in little-endian order whatever the host's order: 14 becomes 0E 00 00 00.
static void put32(bytes &v, uint32_t x) {
        for (int i = 0; i < 4; i++)
                v.push_back((uint8_t) (x >> (8 * i)));
}

// Little-endian UTF-16 with a two-byte terminator, so "hi" takes 6 bytes.
static bytes utf16z(const std::u16string &s) {
        bytes v;
        for (char16_t c : s) {
                v.push_back((uint8_t) c);
                v.push_back((uint8_t) (c >> 8));
        }
        v.push_back(0);
        v.push_back(0);
        return v;
}

// Rebuilds the 18 packed bytes in front of an event's payload. The size argument counts the whole
// event including these bytes, while the constant 14 covers the header without the leading size
// field: 4 + 2 + 4 + 4.
static bytes event_header(uint32_t size, uint32_t index, uint32_t type) {
        bytes v;
        put32(v, size);
        put32(v, 14);
        v.push_back(1);
        v.push_back(0);
        put32(v, index);
        put32(v, type);
        return v;
}


/* The TPM and the CC protocol a case asks for, each present or not; built in place, since the
 * fakes publish their own addresses. */
struct Registers {
        // An empty optional means the protocol is not installed at all, which is a different case
        // from one that is installed but reports itself absent.
        std::optional<Tpm> tpm;
        std::optional<CcMeasurement> cc;

        Registers(Firmware &fw, bool with_tpm, bool with_cc) {
                if (with_tpm)
                        tpm.emplace(fw);
                if (with_cc)
                        cc.emplace(fw);
        }
};

TEST(measure, ev_ipl_event_bytes) {
        Firmware fw;
        Tpm tpm(fw);
        CcMeasurement cc(fw);

        bool measured = false;
        // The three bytes "abc" are what gets hashed; the description "hi" goes into the event log
        // and has no influence on the register.
        EXPECT_EQ(tpm_log_ipl_event(11, "abc", 3, u"hi", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);

        // 24 is the 18 header bytes plus 6 for "hi" with its terminator.
        bytes want = event_header(24, 11, 13);
        bytes d = utf16z(u"hi");
        want.insert(want.end(), d.begin(), d.end());
        ASSERT_EQ(tpm.extends.size(), 1u);
        EXPECT_EQ(tpm.extends[0].event, want);
        EXPECT_EQ(tpm.extends[0].data, (bytes{ 'a', 'b', 'c' }));
        EXPECT_EQ(tpm.extends[0].flags, 0u);
        // The register starts at zero and is extended once, so the expected value follows from the
        // data alone.
        EXPECT_EQ(tpm.pcrs[11], fake::extend256({}, "abc", 3));

        /* The CC record is the same with the mapped register (PCR 11 is TDX's RTMR 2, index 3). */
        bytes want_cc = event_header(24, 3, 13);
        want_cc.insert(want_cc.end(), d.begin(), d.end());
        ASSERT_EQ(cc.extends.size(), 1u);
        EXPECT_EQ(cc.extends[0].event, want_cc);
        EXPECT_EQ(cc.extends[0].data, (bytes{ 'a', 'b', 'c' }));
        // CC registers use SHA-384, so the same data gives a different digest than in the SHA-256
        // PCR.
        EXPECT_EQ(cc.mrs[3], fake::extend384({}, "abc", 3));
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(measure, ev_event_tag_bytes) {
        Firmware fw;
        Tpm tpm(fw);
        CcMeasurement cc(fw);

        bool measured = false;
        EXPECT_EQ(tpm_log_tagged_event("xy", 2, UCODE_ADDON_EVENT_TAG_ID, u"a.efi", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);

        // 38 is 18 header bytes, 8 for the tag and payload length written next, and 12 for "a.efi"
        // with its terminator. That 12 is also the payload length.
        bytes want = event_header(38, 12, 6);
        put32(want, 0xDAC08E1A);
        put32(want, 12);
        bytes d = utf16z(u"a.efi");
        want.insert(want.end(), d.begin(), d.end());
        ASSERT_EQ(tpm.extends.size(), 1u);
        EXPECT_EQ(tpm.extends[0].event, want);
        EXPECT_EQ(tpm.extends[0].data, (bytes{ 'x', 'y' }));
        /* Tagged events never go to the CC registers. */
        EXPECT_TRUE(cc.extends.empty());
        EXPECT_EQ(fw.calls(Call::CcGetCapability), 0u);
        EXPECT_EQ(fw.live_pool(), 0u);
}

// The first result replaces -1; after that the flag can only fall. 1 combined with false gives 0,
// and 0 combined with true stays 0, so one unmeasured event marks the whole group.
TEST(measure, combination_rule) {
        struct {
                int flag;
                bool m;
                int want;
        } cases[] = { { -1, true, 1 }, { -1, false, 0 }, { 1, true, 1 }, { 1, false, 0 }, { 0, true, 0 }, { 0, false, 0 } };
        for (auto &c : cases) {
                int f = c.flag;
                combine_measured_flag(&f, c.m);
                EXPECT_EQ(f, c.want) << c.flag << " " << c.m;
        }
}

/* Which protocols exist and what fails, against the status, the out bool (preset to true, so an
 * unwritten one stays true) and which registers were extended. */
TEST(measure, ipl_event_protocol_table) {
        // A protocol that is missing, absent by its own report or unable to state its capabilities
        // is skipped with success. Only a failure to map the register or to extend it becomes the
        // returned status.
        struct Case {
                const char *name;
                bool tpm, cc;
                std::function<void(Firmware &, Tpm *, CcMeasurement *)> setup;
                EFI_STATUS status;
                bool measured;
                size_t tpm_extends, cc_extends;
        } cases[] = {
                { "neither", false, false, {}, EFI_SUCCESS, false, 0, 0 },
                { "tpm only", true, false, {}, EFI_SUCCESS, true, 1, 0 },
                { "cc only", false, true, {}, EFI_SUCCESS, true, 0, 1 },
                { "both", true, true, {}, EFI_SUCCESS, true, 1, 1 },
                { "tpm not present", true, false, [](Firmware &, Tpm *t, CcMeasurement *) { t->present = false; },
                  EFI_SUCCESS, false, 0, 0 },
                { "tpm capability fails", true, false,
                  [](Firmware &fw, Tpm *, CcMeasurement *) { fw.fail_next(Call::Tcg2GetCapability, EFI_DEVICE_ERROR); },
                  EFI_SUCCESS, false, 0, 0 },
                { "1.0 record, flag only at 16", true, false,
                  [](Firmware &, Tpm *t, CcMeasurement *) {
                          // With structure minor version 0 the presence flag may sit at either of
                          // two offsets, and one set flag is enough. Here the flag at offset 10 is
                          // cleared and the one at 16 keeps its default.
                          t->structure_minor = 0;
                          t->present_v1_0 = false;
                  },
                  EFI_SUCCESS, true, 1, 0 },
                { "1.0 record, flag only at 10", true, false,
                  [](Firmware &, Tpm *t, CcMeasurement *) {
                          // The mirror case: offset 16 is cleared and 10 is set. Under the default
                          // version, clearing the first of these alone makes the TPM count as
                          // absent, as an earlier row shows.
                          t->structure_minor = 0;
                          t->present = false;
                          t->present_v1_0 = true;
                  },
                  EFI_SUCCESS, true, 1, 0 },
                { "tpm extend fails", true, false,
                  [](Firmware &fw, Tpm *, CcMeasurement *) { fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, true, 0, 0 },
                { "cc without the TCG2 log format", true, true,
                  [](Firmware &, Tpm *, CcMeasurement *c) { c->supported_event_logs = 1; }, EFI_SUCCESS, true, 1, 0 },
                { "cc capability fails", false, true,
                  [](Firmware &fw, Tpm *, CcMeasurement *) { fw.fail_next(Call::CcGetCapability, EFI_DEVICE_ERROR); },
                  EFI_SUCCESS, false, 0, 0 },
                { "cc cannot map the pcr", true, true,
                  [](Firmware &, Tpm *, CcMeasurement *c) { c->map = [](uint32_t) { return std::nullopt; }; },
                  EFI_NOT_FOUND, true, 0, 0 },
                { "cc extend fails", true, true,
                  [](Firmware &fw, Tpm *, CcMeasurement *) { fw.fail_next(Call::CcHashLogExtendEvent, EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, true, 0, 0 },
                { "tpm fails after cc", true, true,
                  [](Firmware &fw, Tpm *, CcMeasurement *) { fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_ABORTED); },
                  EFI_ABORTED, true, 0, 1 },
        };
        for (auto &c : cases) {
                Firmware fw;
                Registers registers(fw, c.tpm, c.cc);
                auto &tpm = registers.tpm;
                auto &cc = registers.cc;
                // Rows without a setup hold an empty std::function, and calling one would throw. A
                // setup gets null for a protocol its row leaves out.
                if (c.setup)
                        c.setup(fw, tpm ? &*tpm : nullptr, cc ? &*cc : nullptr);

                bool measured = true;
                // The CC registers come first and an error ends the call. So "cc extend fails"
                // leaves the TPM untouched, while "tpm fails after cc" keeps one CC extend. On an
                // error the bool is not written, which is why those rows expect the preset true.
                EXPECT_EQ(tpm_log_ipl_event(12, "x", 1, u"d", &measured), c.status) << c.name;
                EXPECT_EQ(measured, c.measured) << c.name;
                EXPECT_EQ(tpm ? tpm->extends.size() : 0u, c.tpm_extends) << c.name;
                EXPECT_EQ(cc ? cc->extends.size() : 0u, c.cc_extends) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
                // Failures are reported by status alone; printing a message is left to callers
                // such as tpm_log_load_options.
                EXPECT_TRUE(fw.console().empty()) << c.name;
        }
}

TEST(measure, no_register_index_touches_nothing) {
        Firmware fw;
        Tpm tpm(fw);
        CcMeasurement cc(fw);
        bool measured = true;
        // UINT32_MAX stands for no register. It is the one index for which a null description is
        // accepted, and the call returns before it looks up any protocol, though it still writes
        // false to the bool.
        EXPECT_EQ(tpm_log_ipl_event(UINT32_MAX, "x", 1, nullptr, &measured), EFI_SUCCESS);
        EXPECT_FALSE(measured);
        EXPECT_EQ(fw.calls(Call::LocateProtocol), 0u);
}

TEST(measure, tagged_event_protocol_table) {
        struct Case {
                const char *name;
                bool tpm, cc;
                bool fail;
                EFI_STATUS status;
                bool measured;
        } cases[] = {
                { "neither", false, false, false, EFI_SUCCESS, false },
                { "tpm", true, false, false, EFI_SUCCESS, true },
                { "cc only", false, true, false, EFI_SUCCESS, false },
                { "both", true, true, false, EFI_SUCCESS, true },
                { "tpm fails", true, true, true, EFI_DEVICE_ERROR, true },
        };
        for (auto &c : cases) {
                Firmware fw;
                Registers registers(fw, c.tpm, c.cc);
                auto &cc = registers.cc;
                if (c.fail)
                        fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
                bool measured = true;
                // Zero bytes of data still make an event, since the tag and description are
                // logged, so the rows with a working TPM expect true.
                EXPECT_EQ(tpm_log_tagged_event("", 0, INITRD_ADDON_EVENT_TAG_ID, u"r", &measured), c.status) << c.name;
                EXPECT_EQ(measured, c.measured) << c.name;
                EXPECT_EQ(cc ? cc->extends.size() : 0u, 0u) << c.name;
                EXPECT_EQ(fw.live_pool(), 0u) << c.name;
        }
}

TEST(measure, null_description_halts) {
        // Three entry points run into the same check: an IPL event, a tagged event and a section
        // event whose empty name yields no description.
        for (int which = 0; which < 3; which++) {
                Firmware fw;
                Tpm tpm(fw);
                bool m;
                EXPECT_FALSE(fw.guard([&] {
                        if (which == 0)
                                tpm_log_ipl_event(11, "x", 1, nullptr, &m);
                        else if (which == 1)
                                tpm_log_tagged_event("x", 1, 1, nullptr, &m);
                        else /* an empty section name converts to no text */
                                tpm_log_section_event("x", 1, "", &m);
                }));
                EXPECT_NE(fw.console().find("Assertion 'description || pcrindex == UINT32_MAX' failed at src/boot/measure:"),
                          std::string::npos)
                        << fw.console();
                // The check comes before any extend, so a halt leaves no half-recorded
                // measurement.
                EXPECT_TRUE(tpm.extends.empty());
        }
}

TEST(measure, load_options_hash_the_line_with_its_nul_and_log_a_failure) {
        Firmware fw;
        Tpm tpm(fw);
        bool measured = false;
        EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm.extends.size(), 1u);
        EXPECT_EQ(tpm.extends[0].index, 12u);
        // The terminator is part of the hashed data: 12 bytes for the five characters of "quiet".
        // Anyone recomputing PCR 12 has to include it.
        EXPECT_EQ(tpm.extends[0].data, utf16z(u"quiet"));
        EXPECT_EQ(tpm.extends[0].description(), u"quiet");
        EXPECT_TRUE(fw.console().empty());

        fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
        measured = false;
        EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_DEVICE_ERROR);
        // The failed call leaves the bool as it was preset.
        EXPECT_FALSE(measured);
        EXPECT_TRUE(std::regex_match(fw.console(),
                                     std::regex("src/boot/measure:[0-9]+@tpm_log_load_options: Unable to add load "
                                                "options \\(i\\.e\\. kernel command\\) line measurement to PCR 12: "
                                                "Device error\r\n")))
                << fw.console();
}

// Profile 0 logs nothing and leaves the flag at -1. Any other number is sent as a tagged event,
// which the CC registers don't take, so a machine with CC alone ends at 0 just like one with
// neither.
TEST(measure, profile_tag_and_its_flag) {
        struct {
                uint32_t profile;
                bool tpm, cc;
                int want_flag;
                size_t tpm_events;
        } cases[] = {
                { 0, true, true, -1, 0 }, { 7, true, false, 1, 1 }, { 7, false, true, 0, 0 }, { 7, false, false, 0, 0 },
                { 4294967295u, true, false, 1, 1 },
        };
        for (auto &c : cases) {
                Firmware fw;
                Registers registers(fw, c.tpm, c.cc);
                auto &tpm = registers.tpm;
                auto &cc = registers.cc;
                int flag = -1;
                measure_profile(c.profile, &flag);
                EXPECT_EQ(flag, c.want_flag) << c.profile;
                if (tpm) {
                        ASSERT_EQ(tpm->extends.size(), c.tpm_events) << c.profile;
                        if (c.tpm_events) {
                                auto &x = tpm->extends[0];
                                // The number is measured as decimal text, with a terminator in the
                                // hashed data; 4294967295 checks that the largest 32-bit value is
                                // neither cut nor turned negative.
                                std::u16string text = fake::to_u16(std::to_string(c.profile));
                                EXPECT_EQ(x.event_type, 6u);
                                EXPECT_EQ(x.tag(), 0x13AED6DBu);
                                EXPECT_EQ(x.data, utf16z(text));
                                EXPECT_EQ(x.description(), text);
                        }
                }
                if (cc) {
                        EXPECT_TRUE(cc->extends.empty());
                }
                EXPECT_EQ(fw.live_pool(), 0u);
        }
}

/* An image in memory with the shipped sections and a few that must not be measured. */
struct SectionImage {
        std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000);
        EFI_LOADED_IMAGE_PROTOCOL loaded{};
        // Indexed by slot; an entry left at zero size counts as an absent section.
        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};

        // ImageBase points into this object's own buffer, so pass the object by reference: a copy
        // would still point at the original's memory.
        SectionImage() { loaded.ImageBase = memory.data(); }
        // Records the same span for file and memory. The offset plus the length must stay within
        // the 0x10000 bytes above, and sections must not overlap.
        void put(image_section_slot slot, uint64_t offset, const std::string &contents) {
                sections[slot] = { contents.size(), offset, contents.size(), offset };
                std::memcpy(memory.data() + offset, contents.data(), contents.size());
        }
        std::string contents(image_section_slot slot) const {
                return { (const char *) memory.data() + sections[slot].memory_offset, sections[slot].memory_size };
        }
};

/* Added in PE-header order, which is not the table's. */
static void shipped_shape(SectionImage &img) {
        img.put(UNIFIED_SECTION_OSREL, 0x1000, "ID=appliance\n");
        img.put(UNIFIED_SECTION_CMDLINE, 0x2000, "ro console=ttyS0,115200n8");
        img.put(UNIFIED_SECTION_UNAME, 0x3000, "6.16.0");
        img.put(UNIFIED_SECTION_SBAT, 0x3800, "sbat,1\n");
        img.put(UNIFIED_SECTION_LINUX, 0x4000, "MZkernel");
        img.put(UNIFIED_SECTION_INITRD, 0x8000, "070701initrd");
}

TEST(measure, sections_in_table_order_name_before_contents) {
        Firmware fw;
        Tpm tpm(fw);
        CcMeasurement cc(fw);
        SectionImage img;
        shipped_shape(img);
        // Present and not empty, yet missing from the expected order below: .pcrsig is located but
        // not measured.
        img.put(UNIFIED_SECTION_PCRSIG, 0x9000, "{\"sig\":1}");
        img.sections[UNIFIED_SECTION_SPLASH] = { 0, 0xA000, 0, 0xA000 }; /* absent: size 0 */

        // Starting from 0 and ending at 1 shows that the result is stored, not combined with the
        // old flag, since combining could not raise a 0.
        int flag = 0;
        measure_sections(&img.loaded, img.sections, &flag);
        EXPECT_EQ(flag, 1);

        // Table order differs from the order of offsets: .linux comes first although it lies at
        // 0x4000, behind .osrel at 0x1000.
        const image_section_slot order[] = { UNIFIED_SECTION_LINUX,  UNIFIED_SECTION_OSREL, UNIFIED_SECTION_CMDLINE,
                                             UNIFIED_SECTION_INITRD, UNIFIED_SECTION_UNAME, UNIFIED_SECTION_SBAT };
        ASSERT_EQ(tpm.extends.size(), 12u);
        fake::Digest256 pcr{};
        for (size_t i = 0; i < 6; i++) {
                std::string name = unified_sections[order[i]];
                // Each section gives two events: the name at 2 * i, hashed as single-byte
                // characters with a NUL, then the contents at 2 * i + 1, hashed without one.
                auto &n = tpm.extends[2 * i], &c = tpm.extends[2 * i + 1];
                bytes name_bytes(name.begin(), name.end());
                name_bytes.push_back(0);
                std::string contents = img.contents(order[i]);
                EXPECT_EQ(n.data, name_bytes) << name;
                EXPECT_EQ(c.data, bytes(contents.begin(), contents.end())) << name;
                for (auto *x : { &n, &c }) {
                        EXPECT_EQ(x->index, 11u);
                        EXPECT_EQ(x->event_type, 13u);
                        EXPECT_EQ(x->description(), fake::to_u16(name));
                }
                // Replays the extends by hand. Every step hashes the previous value in, so a
                // swapped pair or a changed order would give a different PCR.
                pcr = fake::extend256(pcr, name_bytes.data(), name_bytes.size());
                pcr = fake::extend256(pcr, contents.data(), contents.size());
        }
        EXPECT_EQ(tpm.pcrs[11], pcr);
        EXPECT_EQ(cc.extends.size(), 12u);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(measure, every_name_of_the_section_table_has_its_slot_and_its_place_in_the_order) {
        Firmware fw;
        Tpm tpm(fw);
        /* The firmware's own devicetree makes the .dtbauto blob the one to take. */
        static constexpr EFI_GUID dtb_guid = EFI_DTB_TABLE_GUID;
        bytes firmware_dt = fake::fdt_blob("acme,a");
        // Words instead of bytes give the blob 4-byte alignment; the + 1 makes room for a size
        // that is not a multiple of 4.
        std::vector<uint32_t> aligned(firmware_dt.size() / 4 + 1);
        std::memcpy(aligned.data(), firmware_dt.data(), firmware_dt.size());
        fw.add_config_table(dtb_guid, aligned.data());

        // Written out by hand in slot order, so a position in this list doubles as the slot number
        // in the check below.
        const std::vector<std::string> table = { ".linux",  ".osrel",  ".cmdline", ".initrd",  ".ucode",
                                                 ".splash", ".dtb",    ".uname",   ".sbat",    ".pcrsig",
                                                 ".pcrpkey", ".profile", ".dtbauto", ".hwids" };
        // .dtbauto needs a real devicetree whose compatible string equals the firmware's,
        // "acme,a", or it would not be selected; the other sections can hold any distinct text.
        auto contents = [](const std::string &name) {
                return name == ".dtbauto" ? fake::fdt_blob("acme,a") : fake::text_bytes("contents of " + name);
        };
        /* Headers in reverse table order, .profile last so that it opens profile 0. */
        std::vector<fake::PeSection> headers;
        // Counts down with i one above the index used, because an unsigned i could not go below 0
        // to end the loop.
        for (size_t i = table.size(); i > 0; i--)
                if (table[i - 1] != ".profile")
                        headers.push_back({ table[i - 1], contents(table[i - 1]) });
        headers.push_back({ ".profile", contents(".profile") });
        fake::StubImage img(fw, headers);

        pe_section_span sections[_UNIFIED_SECTION_MAX + 1] = {};
        // The headers are in a different order from the table, so finding the right contents in
        // each slot proves that lookup goes by name.
        ASSERT_EQ(find_sections(&img.loaded, 0, sections), EFI_SUCCESS);
        for (size_t slot = 0; slot < table.size(); slot++) {
                const uint8_t *p = (const uint8_t *) img.loaded.ImageBase + sections[slot].memory_offset;
                EXPECT_EQ(bytes(p, p + sections[slot].memory_size), contents(table[slot])) << "slot " << slot;
        }

        int flag = MEASURED_NO_RESULT;
        measure_sections(&img.loaded, sections, &flag);
        std::vector<std::pair<std::u16string, bytes>> want, got;
        for (auto &name : table)
                if (name != ".pcrsig") {
                        bytes name_bytes(name.begin(), name.end());
                        name_bytes.push_back(0);
                        want.emplace_back(fake::to_u16(name), name_bytes);
                        want.emplace_back(fake::to_u16(name), contents(name));
                }
        for (auto *x : tpm.events_for(11))
                got.emplace_back(x->description(), x->data);
        // Comparing the whole lists checks order and number as well as contents: 13 measured
        // sections give 26 events.
        EXPECT_EQ(got, want);
        EXPECT_EQ(flag, MEASURED_YES);
        EXPECT_EQ(fw.live_pool(), 0u);
}

TEST(measure, sections_flag_table) {
        struct {
                const char *name;
                bool tpm, cc, with_sections;
                unsigned fail_skip; /* fail the n-th TPM extend; 0 for none */
                int want;
        } cases[] = {
                { "tpm", true, false, true, 0, 1 },     { "cc only", false, true, true, 0, 1 },
                { "neither", false, false, true, 0, 0 }, { "no sections", true, false, false, 0, -1 },
                { "one extend fails", true, false, true, 5, 0 },
        };
        for (auto &c : cases) {
                Firmware fw;
                Registers registers(fw, c.tpm, c.cc);
                auto &tpm = registers.tpm;
                // The last argument is how many calls to let through first. A value of 5 passes 4
                // and fails the fifth, which is the name event of .cmdline after the pairs for
                // .linux and .osrel.
                if (c.fail_skip)
                        fw.fail_next(Call::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR, c.fail_skip - 1);
                SectionImage img;
                if (c.with_sections)
                        shipped_shape(img);
                // Preset to 1 so that the row without sections shows the flag being overwritten
                // with -1.
                int flag = 1;
                measure_sections(&img.loaded, img.sections, &flag);
                EXPECT_EQ(flag, c.want) << c.name;
                /* A failed event does not stop the others. */
                if (c.fail_skip) {
                        // Six sections make 12 events, and the one refused leaves 11.
                        EXPECT_EQ(tpm->extends.size(), 11u);
                }
                EXPECT_TRUE(fw.console().empty()) << c.name;
        }
}
