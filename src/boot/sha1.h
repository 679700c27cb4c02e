/* SHA-1, incremental over a caller-owned state; the hardware-id code's name-based UUIDs. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHA1_DIGEST_SIZE 20

struct sha1_state {
        uint32_t h[5];
        uint32_t count[2]; /* message length in bits, low half first */
        uint8_t buffer[64]; /* holds (count[0] / 8) mod 64 bytes */
};

void sha1_init(sha1_state *s);
void sha1_update(const void *data, uint64_t len, sha1_state *s);
void sha1_compress(sha1_state *s, const uint8_t block[64]);
/* Writes the digest and wipes the state, which must be initialised again before further use. */
void sha1_finish(sha1_state *s, uint8_t out[SHA1_DIGEST_SIZE]);
