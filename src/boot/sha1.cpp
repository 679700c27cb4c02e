#include "sha1.h"

#include "util.h"

static inline uint32_t rol32(uint32_t x, unsigned n) {
        return (x << n) | (x >> (32 - n));
}

void sha1_init(sha1_state *s) {
        assert(s);

        s->h[0] = 0x67452301;
        s->h[1] = 0xEFCDAB89;
        s->h[2] = 0x98BADCFE;
        s->h[3] = 0x10325476;
        s->h[4] = 0xC3D2E1F0;
        s->count[0] = s->count[1] = 0;
        memset(s->buffer, 0, sizeof(s->buffer));
}

void sha1_compress(sha1_state *s, const uint8_t block[64]) {
        uint32_t w[80];
        for (size_t i = 0; i < 16; i++)
                w[i] = (uint32_t) block[4 * i] << 24 | (uint32_t) block[4 * i + 1] << 16 |
                       (uint32_t) block[4 * i + 2] << 8 | (uint32_t) block[4 * i + 3];
        for (size_t i = 16; i < 80; i++)
                w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

        uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4];
        for (size_t i = 0; i < 80; i++) {
                uint32_t f, k;
                if (i < 20) {
                        f = (b & c) | (~b & d);
                        k = 0x5A827999;
                } else if (i < 40) {
                        f = b ^ c ^ d;
                        k = 0x6ED9EBA1;
                } else if (i < 60) {
                        f = (b & c) | (b & d) | (c & d);
                        k = 0x8F1BBCDC;
                } else {
                        f = b ^ c ^ d;
                        k = 0xCA62C1D6;
                }
                uint32_t t = rol32(a, 5) + f + e + k + w[i];
                e = d;
                d = c;
                c = rol32(b, 30);
                b = a;
                a = t;
        }
        s->h[0] += a;
        s->h[1] += b;
        s->h[2] += c;
        s->h[3] += d;
        s->h[4] += e;
}

void sha1_update(const void *data, uint64_t len, sha1_state *s) {
        assert(s);

        if (len == 0)
                return;

        const uint8_t *p = (const uint8_t *) data;
        size_t buffered = (s->count[0] >> 3) & 63;

        uint32_t low = s->count[0];
        s->count[0] += (uint32_t) (len << 3);
        if (s->count[0] < low)
                s->count[1]++;
        s->count[1] += (uint32_t) (len >> 29);

        if (buffered + len <= 63) {
                memcpy(s->buffer + buffered, p, len);
                return;
        }

        size_t fill = 64 - buffered;
        memcpy(s->buffer + buffered, p, fill);
        sha1_compress(s, s->buffer);

        uint64_t i = fill;
        for (; len - i >= 64; i += 64)
                sha1_compress(s, p + i);
        memcpy(s->buffer, p + i, len - i);
}

void sha1_finish(sha1_state *s, uint8_t out[SHA1_DIGEST_SIZE]) {
        assert(s);
        assert(out);

        uint8_t length[8];
        for (size_t i = 0; i < 4; i++) {
                length[i] = (uint8_t) (s->count[1] >> (24 - 8 * i));
                length[4 + i] = (uint8_t) (s->count[0] >> (24 - 8 * i));
        }

        static const uint8_t first_pad = 0x80, zero = 0;
        sha1_update(&first_pad, 1, s);
        while ((s->count[0] & 511) != 448)
                sha1_update(&zero, 1, s);
        sha1_update(length, sizeof(length), s);

        for (size_t i = 0; i < SHA1_DIGEST_SIZE; i++)
                out[i] = (uint8_t) (s->h[i / 4] >> (24 - 8 * (i % 4)));

        memset(s, 0, sizeof(*s));
}
