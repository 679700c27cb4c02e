/* Console logging with the fixed prefix, assertions and halting. */
#pragma once

#include "efi/efi.h"
#include "../fundamental/macro-fundamental.h"

extern "C" {
extern uint32_t log_pending_count;
extern bool assert_in_progress;
}

EFI_STATUS log_status_message(EFI_STATUS status, uint8_t attribute, const char *format, ...);

[[noreturn]] void halt_forever(void);
[[noreturn]] void halt_with_message(const char16_t *message);
[[noreturn]] void halt_unknown_error(void);

void pause_for_log_messages(void);

#define log_full(status, attribute, fmt, ...)                                                          \
        log_status_message((status), (attribute), "%s:%i@%s: " fmt, KV_MODULE, (int) __LINE__, __func__, \
                           ##__VA_ARGS__)
#define log_error_status(status, fmt, ...) log_full(status, EFI_LIGHTRED, fmt, ##__VA_ARGS__)
#define log_warning_status(status, fmt, ...) log_full(status, EFI_YELLOW, fmt, ##__VA_ARGS__)
#define log_error(fmt, ...) log_error_status(EFI_INVALID_PARAMETER, fmt, ##__VA_ARGS__)
