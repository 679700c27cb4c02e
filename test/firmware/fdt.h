/* Flattened devicetrees for the tests, assembled token by token. */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fake {

/* A flattened devicetree assembled from structure-block words and a strings block; the header's
 * fields can be edited afterwards. Kept in 4-byte-aligned storage. */
struct Fdt {
        // Multi-byte text is packed into these words by be() and unpacked by build() with the same
        // shift order, so "abc" plus NUL is 0x61626300 here and comes out as the original bytes.
        std::vector<uint32_t> words; /* struct block, host order */
        std::string strings;
        std::vector<uint32_t> storage;
        size_t size = 0;

        // Returns the offset of n in the strings block, adding it only if absent. The search
        // includes the NUL, so a name may also share the tail of a longer one.
        uint32_t name(const std::string &n) {
                size_t at = strings.find(n + '\0');
                if (at != std::string::npos)
                        return (uint32_t) at;
                at = strings.size();
                strings += n;
                strings += '\0';
                return (uint32_t) at;
        }
        Fdt &begin(const std::string &node = "") {
                words.push_back(1);
                std::string padded = node;
                // Adding 4 leaves room for at least one NUL: an empty name takes 4 bytes, "abc" 4
                // and "abcd" 8.
                padded.resize((node.size() + 4) / 4 * 4, '\0');
                for (size_t i = 0; i < padded.size(); i += 4)
                        words.push_back(be(padded.data() + i));
                return *this;
        }
        Fdt &prop(const std::string &n, const std::string &value) { return prop_at(name(n), value, value.size()); }
        // Takes the name offset and length as given, so a test can declare a length that differs
        // from the data. No terminator is added to value, and an empty value adds no data words.
        Fdt &prop_at(uint32_t name_off, const std::string &value, uint32_t len) {
                words.push_back(3);
                words.push_back(len);
                words.push_back(name_off);
                std::string padded = value;
                padded.resize((value.size() + 3) / 4 * 4, '\0');
                for (size_t i = 0; i < padded.size(); i += 4)
                        words.push_back(be(padded.data() + i));
                return *this;
        }
        Fdt &token(uint32_t t) {
                words.push_back(t);
                return *this;
        }
        static uint32_t be(const char *p) {
                auto *u = (const uint8_t *) p;
                return (uint32_t) u[0] << 24 | u[1] << 16 | u[2] << 8 | u[3];
        }

        /* Lays out header, struct block, strings block. */
        const void *build() {
                uint32_t struct_size = (uint32_t) words.size() * 4, strings_off = 40 + struct_size;
                size = strings_off + strings.size();
                // Rounds up and adds a spare zero word: 83 bytes give 22 words. Rebuilding resets
                // the storage, dropping edits made through set() and invalidating earlier
                // pointers.
                storage.assign((size + 3) / 4 + 1, 0);
                set(0, 0xD00DFEED);
                set(4, (uint32_t) size);
                set(8, 40);
                set(12, strings_off);
                set(32, (uint32_t) strings.size());
                set(36, struct_size);
                auto *b = bytes();
                for (size_t i = 0; i < words.size(); i++)
                        for (int k = 0; k < 4; k++)
                                b[40 + 4 * i + k] = (uint8_t) (words[i] >> (24 - 8 * k));
                std::memcpy(b + strings_off, strings.data(), strings.size());
                return b;
        }
        uint8_t *bytes() { return (uint8_t *) storage.data(); }
        // Writes v big-endian at byte offset off; build() must have run first, since storage
        // starts empty.
        void set(size_t off, uint32_t v) {
                for (int k = 0; k < 4; k++)
                        bytes()[off + k] = (uint8_t) (v >> (24 - 8 * k));
        }
};

/* A blob whose root node has the given "compatible" value (NUL-terminated strings inside). */
inline std::vector<uint8_t> fdt_blob(const std::string &compatible) {
        Fdt f;
        f.begin().prop("compatible", compatible + '\0').token(2).token(9);
        f.build();
        // Copies exactly size bytes, without the spare word, because f's storage ends with this
        // function.
        return std::vector<uint8_t>(f.bytes(), f.bytes() + f.size);
}

} // namespace fake
