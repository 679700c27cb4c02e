/*
 * Computes SHA-256 incrementally: init loads the starting hash, process_bytes takes input in
 * pieces of any length, and finish pads the message and writes the digest. Whole blocks go to
 * process_block, which folds them into H, while the rest waits in the state's buffer. At most 64
 * bytes wait there between calls, so the 128-byte buffer has room for the padding. After finish
 * the state needs init before it can take a new message.
 */
#include "sha256-fundamental.h"

/* The firmware-backed memcpy, the only service this needs. */
#include "../boot/util.h"

static constexpr uint32_t sha256_initial[8] = {
        0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

static constexpr uint32_t sha256_round_constants[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Only the first byte is set; the rest are zero. 64 bytes cover the longest padding finish asks
// for, 120 - 56.
static constexpr uint8_t sha256_padding[64] = { 0x80 };

// n must be 1 to 31, since a shift by 32 would be undefined; the callers use 2 to 25.
static inline uint32_t ror32(uint32_t x, unsigned n) {
        return (x >> n) | (x << (32 - n));
}

void sha256_init(sha256_state *ctx) {
        assert(ctx);

        for (size_t i = 0; i < 8; i++)
                ctx->H[i] = sha256_initial[i];
        ctx->total = 0;
        ctx->buflen = 0;
}

void sha256_process_block(const void *buffer, size_t len, sha256_state *ctx) {
        assert(ctx);

        const uint8_t *p = (const uint8_t *) buffer;
        // The whole len is counted but only full blocks are compressed, so callers pass multiples
        // of 64.
        ctx->total += len;

        for (; len >= 64; len -= 64, p += 64) {
                uint32_t w[64];
                // Message words are big-endian, whatever the CPU's own byte order.
                for (size_t t = 0; t < 16; t++)
                        w[t] = (uint32_t) p[4 * t] << 24 | (uint32_t) p[4 * t + 1] << 16 |
                               (uint32_t) p[4 * t + 2] << 8 | (uint32_t) p[4 * t + 3];
                for (size_t t = 16; t < 64; t++) {
                        uint32_t s0 = ror32(w[t - 15], 7) ^ ror32(w[t - 15], 18) ^ (w[t - 15] >> 3);
                        uint32_t s1 = ror32(w[t - 2], 17) ^ ror32(w[t - 2], 19) ^ (w[t - 2] >> 10);
                        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
                }

                uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3];
                uint32_t e = ctx->H[4], f = ctx->H[5], g = ctx->H[6], h = ctx->H[7];
                for (size_t t = 0; t < 64; t++) {
                        uint32_t t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) +
                                      sha256_round_constants[t] + w[t];
                        uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
                        h = g;
                        g = f;
                        f = e;
                        e = d + t1;
                        d = c;
                        c = b;
                        b = a;
                        a = t1 + t2;
                }
                // Adding the previous hash back in chains this block to the ones before it.
                ctx->H[0] += a;
                ctx->H[1] += b;
                ctx->H[2] += c;
                ctx->H[3] += d;
                ctx->H[4] += e;
                ctx->H[5] += f;
                ctx->H[6] += g;
                ctx->H[7] += h;
        }
}

void sha256_process_bytes(const void *buffer, size_t len, sha256_state *ctx) {
        assert(ctx);

        const uint8_t *p = (const uint8_t *) buffer;

        if (ctx->buflen != 0) {
                size_t left_over = ctx->buflen;
                // Fills the buffer up to 128 bytes at most. If input remains after this, the
                // buffer was full, both blocks were compressed and buflen is 0, which the code
                // below relies on.
                size_t add = min_u(sizeof(ctx->buffer) - left_over, len);

                memcpy(&ctx->buffer[left_over], p, add);
                ctx->buflen += add;

                /* A full block alone stays buffered: the next data or the finish compresses it. */
                if (ctx->buflen > 64) {
                        sha256_process_block(ctx->buffer, ctx->buflen & ~63u, ctx);
                        ctx->buflen &= 63;
                        // With 40 bytes waiting and 60 added, 64 are compressed and the 36 from
                        // offset 64 move to the front.
                        memcpy(ctx->buffer, &ctx->buffer[(left_over + add) & ~(size_t) 63], ctx->buflen);
                }

                p += add;
                len -= add;
        }

        if (len >= 64) {
                // Aligned input is compressed in place; other input goes through the aligned
                // buffer one block at a time, and its last 1 to 64 bytes are left for the tail
                // step.
                if ((uintptr_t) p % 4 == 0) {
                        sha256_process_block(p, len & ~(size_t) 63, ctx);
                        p += len & ~(size_t) 63;
                        len &= 63;
                } else
                        while (len > 64) {
                                memcpy(ctx->buffer, p, 64);
                                sha256_process_block(ctx->buffer, 64, ctx);
                                p += 64;
                                len -= 64;
                        }
        }

        if (len > 0) {
                size_t left_over = ctx->buflen;

                memcpy(&ctx->buffer[left_over], p, len);
                left_over += len;
                // Reached only with exactly 64 bytes left from unaligned input; nothing then
                // remains buffered.
                if (left_over >= 64) {
                        sha256_process_block(ctx->buffer, 64, ctx);
                        left_over -= 64;
                        memcpy(ctx->buffer, &ctx->buffer[64], left_over);
                }
                ctx->buflen = left_over;
        }
}

uint8_t *sha256_finish(sha256_state *ctx, uint8_t result[SHA256_DIGEST_SIZE]) {
        uint32_t bytes = ctx->buflen;
        // Pads to 8 bytes short of a block end: 55 waiting bytes need 1 and fill one block, 56
        // need 64 and fill two.
        size_t pad = bytes >= 56 ? 120 - bytes : 56 - bytes;

        ctx->total += bytes;
        memcpy(&ctx->buffer[bytes], sha256_padding, pad);

        // Taken before the last compression, which adds the padding to total as well.
        uint64_t bits = ctx->total << 3;
        for (size_t i = 0; i < 8; i++)
                ctx->buffer[bytes + pad + i] = (uint8_t) (bits >> (56 - 8 * i));

        sha256_process_block(ctx->buffer, bytes + pad + 8, ctx);

        for (size_t i = 0; i < SHA256_DIGEST_SIZE; i++)
                result[i] = (uint8_t) (ctx->H[i / 4] >> (24 - 8 * (i % 4)));
        return result;
}
