/*
 * Checks the SHA-256 code against libcrypto and a published digest, over message lengths, ways of
 * splitting the input and buffer alignments. Further tests look at the state between calls, at how
 * many bytes get copied, and at the assertion on a null state. Most digests go through
 * hash_in_pieces, which drives init, process and finish in that order, and are compared with
 * reference() over the same bytes.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "firmware/fake.h"
#include "boot/log.h"
#include "fundamental/sha256-fundamental.h"

using fake::Firmware;

using digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

static digest reference(const uint8_t *data, size_t n) {
        digest d{};
        unsigned len = 0;
        EXPECT_EQ(EVP_Digest(data, n, d.data(), &len, EVP_sha256(), nullptr), 1);
        return d;
}

// The seed is fixed, so failures repeat exactly, and a shorter message is a prefix of a longer
// one.
static std::vector<uint8_t> message(size_t n) {
        std::vector<uint8_t> v(n);
        uint32_t x = 0x12345678;
        for (auto &b : v) {
                x = x * 1103515245 + 12345;
                b = (uint8_t) (x >> 16);
        }
        return v;
}

// The pieces are consumed back to back and must not add up to more than the buffer holds. A piece
// of 0 still makes a call.
static digest hash_in_pieces(const uint8_t *data, const std::vector<size_t> &pieces) {
        sha256_state s;
        sha256_init(&s);
        size_t off = 0;
        for (size_t n : pieces) {
                sha256_process_bytes(data + off, n, &s);
                off += n;
        }
        digest d{};
        // sha256_finish must also return the pointer it was given for the result.
        EXPECT_EQ(sha256_finish(&s, d.data()), d.data());
        return d;
}

TEST(sha256, one_call_gives_the_standard_digest_at_every_padding_boundary) {
        Firmware fw;
        // Padding takes at least 9 bytes: the 0x80 marker and an 8-byte length. So 55 bytes still
        // fit one block (55 + 9 = 64) while 56 need a second; 119 and 120 repeat this one block
        // later. The other values near 64 and 128 test the block edges themselves.
        for (size_t n : { 0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096 }) {
                auto m = message(n);
                EXPECT_EQ(hash_in_pieces(m.data(), { n }), reference(m.data(), n)) << n << " bytes";
        }
        /* "abc", as published. */
        const uint8_t abc[] = { 'a', 'b', 'c' };
        static const digest abc_digest = { 0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                           0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                           0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad };
        EXPECT_EQ(hash_in_pieces(abc, { 3 }), abc_digest);
}

TEST(sha256, pieces_and_alignments_do_not_change_the_digest) {
        Firmware fw;
        const size_t n = 700;
        // The 8 spare bytes leave room to shift the message by up to 3.
        std::vector<uint8_t> storage(n + 8);
        // Each list must add up to 700, or its digest could not match the one of the whole
        // message.
        const std::vector<std::vector<size_t>> splits = {
                { 0, 700, 0 },
                { 1, 63, 0, 64, 572 },
                { 10, 54, 64, 572 },       /* leaves exactly 64 buffered, then whole blocks */
                { 10, 54, 0, 636 },
                { 63, 1, 1, 127, 128, 380 },
                { 100, 100, 100, 100, 100, 100, 100 },
                { 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 60 },
                { 120, 8, 129, 443 },
                { 5, 200, 3, 492 },
        };
        // Offsets 0 to 3 cover each position within a 4-byte word.
        for (size_t align = 0; align < 4; align++) {
                uint8_t *data = storage.data() + align;
                auto m = message(n);
                std::memcpy(data, m.data(), n);
                digest want = reference(data, n);
                for (auto &split : splits)
                        EXPECT_EQ(hash_in_pieces(data, split), want) << "alignment " << align << ", first piece " << split[0];
                /* One byte at a time. */
                EXPECT_EQ(hash_in_pieces(data, std::vector<size_t>(n, 1)), want) << "alignment " << align;
        }
}

TEST(sha256, a_full_block_stays_buffered_until_more_data_or_the_finish) {
        Firmware fw;
        auto m = message(64 + 64);
        sha256_state s;
        sha256_init(&s);
        sha256_process_bytes(m.data(), 10, &s);
        sha256_process_bytes(m.data() + 10, 54, &s);
        // 10 + 54 bytes fill the buffer exactly, yet nothing has been compressed: `total` is still
        // 0 and H[0] still has the SHA-256 initial value.
        EXPECT_EQ(s.buflen, 64u);
        EXPECT_EQ(s.total, 0u);
        EXPECT_EQ(s.H[0], 0x6a09e667u);

        sha256_state before = s;
        sha256_process_bytes(nullptr, 0, &s);
        EXPECT_EQ(std::memcmp(&before, &s, sizeof(s)), 0) << "a 0-byte call changes nothing";

        // Finishing works on a copy, so that `s` can go on taking data from the same point.
        sha256_state other = s;
        digest d{};
        sha256_finish(&other, d.data());
        EXPECT_EQ(d, reference(m.data(), 64));

        // One more byte pushes out the held block, leaving `total` at 64 and that single byte
        // buffered. The 63 bytes after it fill the second block, for 128 in all.
        sha256_process_bytes(m.data() + 64, 1, &s);
        EXPECT_EQ(s.total, 64u);
        EXPECT_EQ(s.buflen, 1u);
        sha256_process_bytes(m.data() + 65, 63, &s);
        sha256_finish(&s, d.data());
        EXPECT_EQ(d, reference(m.data(), 128));
}

TEST(sha256, aligned_input_is_compressed_in_place) {
        Firmware fw;
        // The explicit alignment guarantees that `data` is aligned and `data + 1` is not; a plain
        // byte array promises neither.
        alignas(8) uint8_t data[700];
        auto m = message(sizeof(data));
        std::memcpy(data, m.data(), sizeof(data));

        struct {
                const uint8_t *p;
                size_t n;
                uint64_t copied;
        } cases[] = {
                { data, 640, 0 },       /* whole blocks straight from the caller */
                { data, 650, 10 },      /* only the tail is staged */
                { data + 1, 640, 640 }, /* unaligned input goes through the staging buffer */
        };
        for (auto &c : cases) {
                sha256_state s;
                sha256_init(&s);
                // The counter belongs to `fw`, which all cases share, so only the difference
                // counts. For 650 bytes, ten blocks cover 640 and the remaining 10 are copied.
                uint64_t before = fw.bytes_copied;
                sha256_process_bytes(c.p, c.n, &s);
                EXPECT_EQ(fw.bytes_copied - before, c.copied) << c.n;
        }
}

TEST(sha256, null_state_is_a_programming_error) {
        Firmware fw;
        uint8_t b[64] = {};
        // The lambda is expected not to finish: guard returns false and the halted state keeps the
        // console text that is searched below.
        EXPECT_FALSE(fw.guard([&] { sha256_process_bytes(b, 1, nullptr); }));
        EXPECT_NE(fw.halted->console.find("Assertion 'ctx' failed at src/fundamental/sha256-fundamental:"),
                  std::string::npos)
                << fw.halted->console;
        EXPECT_NE(fw.halted->console.find("@sha256_process_bytes"), std::string::npos);
        // Cleared so that the second failure starts from the same state as the first.
        assert_in_progress = false;
        // The block function is called directly because it must make its own check; the console
        // has to name it, which the first failure's function name would not satisfy.
        EXPECT_FALSE(fw.guard([&] { sha256_process_block(b, 64, nullptr); }));
        EXPECT_NE(fw.halted->console.find("@sha256_process_block"), std::string::npos);
}
