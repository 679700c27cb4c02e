/* SHA-256, streaming over a caller-owned state. Nothing here wipes anything: a caller hashing
 * secrets clears the state and its digests itself. */
#pragma once

#include "macro-fundamental.h"

#define SHA256_DIGEST_SIZE 32

struct sha256_state {
        uint32_t H[8];
        uint64_t total;      /* bytes compressed so far */
        uint32_t buflen;     /* bytes waiting in buffer */
        alignas(4) uint8_t buffer[128];
};

void sha256_init(sha256_state *ctx);
void sha256_process_block(const void *buffer, size_t len, sha256_state *ctx);
void sha256_process_bytes(const void *buffer, size_t len, sha256_state *ctx);
uint8_t *sha256_finish(sha256_state *ctx, uint8_t result[SHA256_DIGEST_SIZE]);
