/*
 * Checks the streaming SHA-1 code against OpenSSL's EVP_Digest for generated messages, and against
 * the well-known digest of "abc". Messages run through init, one or more updates and finish in one
 * shared helper, so the tests vary only the length and the cuts. The last test looks at the state
 * that finish leaves behind.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "boot/sha1.h"
#include "firmware/fake.h"

using fake::Firmware;

using digest = std::array<uint8_t, SHA1_DIGEST_SIZE>;

static digest reference(const uint8_t *data, size_t n) {
        digest d{};
        unsigned len = 0;
        EXPECT_EQ(EVP_Digest(data, n, d.data(), &len, EVP_sha1(), nullptr), 1);
        return d;
}

static std::vector<uint8_t> message(size_t n) {
        std::vector<uint8_t> v(n);
        // The i >> 8 term keeps 256-byte stretches from repeating: i = 0 gives 0, i = 256 gives 1.
        for (size_t i = 0; i < n; i++)
                v[i] = (uint8_t) (i * 31 + (i >> 8));
        return v;
}

static digest hash_in_pieces(const uint8_t *data, const std::vector<size_t> &pieces) {
        sha1_state s;
        sha1_init(&s);
        size_t off = 0;
        for (size_t n : pieces) {
                // An empty piece goes in as a null pointer with length 0, which update has to
                // accept.
                sha1_update(n ? data + off : nullptr, n, &s);
                off += n;
        }
        digest d{};
        sha1_finish(&s, d.data());
        return d;
}

TEST(sha1, one_update_gives_the_standard_digest_at_every_padding_boundary) {
        Firmware fw;
        // Padding needs one 0x80 byte and an 8-byte length, so 55 bytes still fit one 64-byte
        // block and 56 spill into a second; 119 and 120 are the same edge one block later.
        for (size_t n : { 0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000 }) {
                auto m = message(n);
                EXPECT_EQ(hash_in_pieces(m.data(), { n }), reference(m.data(), n)) << n << " bytes";
        }
        const uint8_t abc[] = { 'a', 'b', 'c' };
        static const digest abc_digest = { 0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                           0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d };
        EXPECT_EQ(hash_in_pieces(abc, { 3 }), abc_digest);
}

TEST(sha1, pieces_do_not_change_the_digest) {
        Firmware fw;
        auto m = message(500);
        digest want = reference(m.data(), m.size());
        const std::vector<std::vector<size_t>> splits = {
                { 0, 500, 0 }, { 63, 1, 64, 372 }, { 1, 63, 0, 128, 308 }, { 16, 16, 16, 16, 436 }, { 200, 0, 299, 1 },
        };
        for (auto &split : splits)
                EXPECT_EQ(hash_in_pieces(m.data(), split), want) << "first piece " << split[0];
        EXPECT_EQ(hash_in_pieces(m.data(), std::vector<size_t>(500, 1)), want);
}

TEST(sha1, finish_wipes_the_whole_state) {
        Firmware fw;
        // 70 bytes are one whole block and 6 over, so finish starts with a partial block pending.
        auto m = message(70);
        sha1_state s;
        sha1_init(&s);
        sha1_update(m.data(), m.size(), &s);
        digest d{};
        sha1_finish(&s, d.data());
        EXPECT_EQ(d, reference(m.data(), m.size()));
        sha1_state zero{};
        EXPECT_EQ(std::memcmp(&s, &zero, sizeof(s)), 0);
}
