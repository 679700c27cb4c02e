#include "log.h"

#include "efi-string.h"
#include "util.h"

extern "C" {
uint32_t log_pending_count = 0;
bool assert_in_progress = false;
}

[[noreturn]] void halt_forever(void) {
        for (;;)
                BS->Stall(60 * 1000 * 1000);
}

[[noreturn]] void halt_with_message(const char16_t *message) {
        if (ST->ConOut->Mode->CursorColumn > 0)
                ST->ConOut->OutputString(ST->ConOut, u"\r\n");
        ST->ConOut->SetAttribute(ST->ConOut, EFI_LIGHTRED);
        ST->ConOut->OutputString(ST->ConOut, message);
        halt_forever();
}

[[noreturn]] void halt_unknown_error(void) {
        halt_with_message(u"korvane-boot: Unknown error, halting.");
}

EFI_STATUS log_status_message(EFI_STATUS status, uint8_t attribute, const char *format, ...) {
        int32_t previous = ST->ConOut->Mode->Attribute;

        if (ST->ConOut->Mode->CursorColumn > 0)
                ST->ConOut->OutputString(ST->ConOut, u"\r\n");
        ST->ConOut->SetAttribute(ST->ConOut, attribute);

        va_list ap;
        va_start(ap, format);
        printf_internal(status, format, ap, false);
        va_end(ap);

        ST->ConOut->OutputString(ST->ConOut, u"\r\n");
        ST->ConOut->SetAttribute(ST->ConOut, (UINTN) previous);

        log_pending_count++;
        return status;
}

[[noreturn]] void efi_assert(const char *expr, const char *file, unsigned line, const char *function) {
        if (assert_in_progress)
                halt_with_message(u"korvane-boot: Nested assertion failure, halting.");
        assert_in_progress = true;

        log_full(EFI_INVALID_PARAMETER, EFI_LIGHTRED, "korvane-boot: Assertion '%s' failed at %s:%u@%s, halting.",
                 expr, file, line, function);
        halt_forever();
}

void pause_for_log_messages(void) {
        if (log_pending_count == 0)
                return;
        BS->Stall(min_u<uint32_t>(log_pending_count, 4) * 2500000u);
        log_pending_count = 0;
}
