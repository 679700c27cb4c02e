/*
 * Turns printf-style formats into UTF-16 text for the UEFI console or the caller, and measures,
 * compares, copies, converts and trims strings. printf_internal walks the format: plain runs and
 * newlines go straight to push_str, while a % item goes to handle_format_specifier, which fills a
 * format_spec and passes it to push_str or push_num. They share one format_output, whose buffer
 * starts on the stack and moves to pool memory when it fills, so grow_buf has to run before units
 * are appended. Returned strings belong to the caller.
 */
#include "efi-string.h"

#include "util.h"

/* ---- formatting engine ---- */

namespace {

// State of one formatting run. buf may point at stack_buf inside this same object, so the object
// must not be copied or moved: the copy would still write into the old one.
struct format_output {
        char16_t stack_buf[128];
        char16_t *dyn_buf;
        // n_buf is its capacity in char16_t units, not bytes, and n the units used. n stays below
        // n_buf between steps, which reserves one unit for the terminator.
        char16_t *buf;
        size_t n_buf;
        size_t n;
        EFI_STATUS status;
        const char *format;
        va_list ap;
};

struct format_spec {
        size_t width;
        // For text, the exact number of units to copy by the time push_str runs; for numbers, the
        // least number of digits. SIZE_MAX marks a precision that was not given.
        size_t precision;
        bool pad_zero;
        bool align_left;
        bool alternative_form;
        bool long_arg;
        bool longlong_arg;
        // Set by '.', not by a width: from then on digits and '*' go to precision.
        bool have_field_width;

        const char *str;
        const char16_t *wstr;

        bool is_signed;
        bool lowercase;
        uint8_t base;
        char sign_pad;
};

// Indexed by the status value itself, so the order follows the EFI_WARN_ numbers, with success at
// 0.
constexpr const char *const warn_table[] = {
        "Success",          "Unknown glyph", "Delete failure", "Write failure",
        "Buffer too small", "Stale data",    "File system",    "Reset required",
};

// Indexed by an error status with its top bit cleared: EFI_NOT_FOUND is EFIERR(14), and entry 14
// is "Not found". The reserved entries keep 31 and up in their places.
constexpr const char *const err_table[] = {
        "Error",
        "Load error",
        "Invalid parameter",
        "Unsupported",
        "Bad buffer size",
        "Buffer too small",
        "Not ready",
        "Device error",
        "Write protected",
        "Out of resources",
        "Volume corrupt",
        "Volume full",
        "No media",
        "Media changed",
        "Not found",
        "Access denied",
        "No response",
        "No mapping",
        "Time out",
        "Not started",
        "Already started",
        "Aborted",
        "ICMP error",
        "TFTP error",
        "Protocol error",
        "Incompatible version",
        "Security violation",
        "CRC error",
        "End of media",
        "Reserved (29)",
        "Reserved (30)",
        "End of file",
        "Invalid language",
        "Compromised data",
        "IP address conflict",
        "HTTP error",
};

static_assert(ELEMENTSOF(warn_table) == 8, "warning names");
static_assert(ELEMENTSOF(err_table) == 36, "error names");

// Makes room for need more units plus a terminator, which is why the capacity must be strictly
// larger than the total. With 100 units used and 40 wanted, 140 does not fit in 128, so 280 are
// allocated.
void grow_buf(format_output *ctx, size_t need) {
        assert(ctx);

        if (ADD_OVERFLOW(need, ctx->n, &need))
                efi_assert("INC_SAFE(&need, ctx->n)", KV_MODULE, __LINE__, __func__);

        if (need < ctx->n_buf)
                return;

        /* Double what is needed now, so that a long text costs a logarithmic number of copies. */
        size_t n_buf;
        if (MUL_OVERFLOW(need, (size_t) 2, &n_buf))
                efi_assert("MUL_ASSIGN_SAFE(&size, n)", KV_MODULE, __LINE__, __func__);

        char16_t *new_buf = (char16_t *) xmalloc_multiply(n_buf, sizeof(char16_t));
        // Has to come before the free below, since buf may be the very dyn_buf being released.
        memcpy(new_buf, ctx->buf, ctx->n * sizeof(char16_t));
        if (ctx->dyn_buf)
                BS->FreePool(ctx->dyn_buf);
        ctx->n_buf = n_buf;
        ctx->buf = ctx->dyn_buf = new_buf;
}

// Does no bounds check; the caller must have reserved the units with grow_buf.
void push_padding(format_output *ctx, char16_t pad, size_t len) {
        while (len-- > 0)
                ctx->buf[ctx->n++] = pad;
}

// Appends exactly sp->precision units without looking for a NUL, and pads with spaces to
// sp->width. A length of 3 with width 8 gives 5 spaces, in front or, with align_left, behind.
void push_str(format_output *ctx, format_spec *sp) {
        assert(ctx);
        assert(sp);

        size_t len = sp->precision;
        size_t padlen = len < sp->width ? sp->width - len : 0;

        grow_buf(ctx, max_u(len, sp->width));

        if (!sp->align_left)
                push_padding(ctx, u' ', padlen);

        // 8-bit text is widened through uint8_t, so byte 0xE9 becomes unit 0x00E9 instead of being
        // sign-extended to 0xFFE9.
        if (sp->wstr)
                for (size_t i = 0; i < len; i++)
                        ctx->buf[ctx->n++] = sp->wstr[i];
        else if (sp->str)
                for (size_t i = 0; i < len; i++)
                        ctx->buf[ctx->n++] = (uint8_t) sp->str[i];
        else
                efi_assert("sp->str || sp->wstr", KV_MODULE, __LINE__, __func__);

        if (sp->align_left)
                push_padding(ctx, u' ', padlen);

        assert(ctx->n < ctx->n_buf);
}

// Appends spaces, sign, 0x prefix, zeros and digits in that order. For "%#06x" of 0x1f, 2 digits
// and a 2-character prefix make 4; zero padding raises that to 6, leaving 2 zeros: 0x001f.
void push_num(format_output *ctx, format_spec *sp, uint64_t u) {
        const char *digits = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
        // Filled from the end backwards because the lowest digit comes out first; a 64-bit value
        // needs at most 20 entries.
        char16_t tmp[32];
        size_t n = 0;

        assert(ctx);
        if (!(sp->base == 10 || sp->base == 16))
                efi_assert("IN_SET(sp->base, 10, 16)", KV_MODULE, __LINE__, __func__);

        /* "%.0u" of 0 prints nothing at all, not even padding. */
        if (u == 0 && sp->precision == 0)
                return;

        if (sp->is_signed && (int64_t) u < 0) {
                /* Take the last digit by signed division so that INT64_MIN works too. */
                int64_t s = (int64_t) u;
                // Division truncates towards zero, so rem is 0 or negative and -rem indexes
                // digits. For INT64_MIN the digit is 8, and the quotient can be negated without
                // overflow.
                int64_t rem = s % (int64_t) sp->base;
                tmp[sizeof(tmp) / sizeof(tmp[0]) - ++n] = digits[-rem];
                u = (uint64_t) -(s / (int64_t) sp->base);
                sp->sign_pad = '-';
        }

        // A value of 0 yields no digit here; with precision 1 the zero fill below then prints the
        // single 0.
        while (u > 0) {
                tmp[sizeof(tmp) / sizeof(tmp[0]) - ++n] = digits[u % sp->base];
                u /= sp->base;
        }

        char prefix[3];
        size_t prefix_len = 0;
        if (sp->sign_pad != 0)
                prefix[prefix_len++] = sp->sign_pad;
        if (sp->alternative_form) {
                prefix[prefix_len++] = '0';
                prefix[prefix_len++] = sp->lowercase ? 'x' : 'X';
        }

        size_t len = prefix_len + max_u(sp->precision, n);
        grow_buf(ctx, max_u(sp->width, len));

        size_t pad_before = 0, pad_after = 0;
        if (sp->pad_zero)
                /* Zero padding wins over align left and applies with a precision too. */
                len = max_u(len, sp->width);
        else if (len < sp->width) {
                if (sp->align_left)
                        pad_after = sp->width - len;
                else
                        pad_before = sp->width - len;
        }

        push_padding(ctx, u' ', pad_before);
        for (size_t i = 0; i < prefix_len; i++)
                ctx->buf[ctx->n++] = (uint8_t) prefix[i];
        // Fills up to the precision, or to the width when pad_zero raised len. These zeros must
        // follow the sign and prefix.
        push_padding(ctx, u'0', len - prefix_len - n);
        for (size_t i = sizeof(tmp) / sizeof(tmp[0]) - n; i < sizeof(tmp) / sizeof(tmp[0]); i++)
                ctx->buf[ctx->n++] = tmp[i];
        push_padding(ctx, u' ', pad_after);

        assert(ctx->n < ctx->n_buf);
}

/* A decimal width or precision; the position ends on its last digit. */
size_t parse_number(format_output *ctx) {
        uint64_t v = 0;
        for (;;) {
                if (MUL_OVERFLOW(v, (uint64_t) 10, &v) || ADD_OVERFLOW(v, (uint64_t) (*ctx->format - '0'), &v))
                        assert_not_reached();
                // Stops on the last digit because the loop in handle_format_specifier takes the
                // next step itself.
                if (ctx->format[1] < '0' || ctx->format[1] > '9')
                        break;
                ctx->format++;
        }
        if (v > INT32_MAX)
                assert_not_reached();
        return (size_t) v;
}

// Parses one item, with format just past the '%'. In the switch, continue moves on to the next
// character of the item, while break means a conversion was printed and ends it.
void handle_format_specifier(format_output *ctx, format_spec *sp) {
        /* Flags, width, precision and length may come in any order; the last one wins. */
        for (;; ctx->format++) {
                char c = *ctx->format;
                switch (c) {
                case '-':
                        sp->align_left = true;
                        continue;
                case '+':
                case ' ':
                        sp->sign_pad = c;
                        continue;
                case '#':
                        sp->alternative_form = true;
                        continue;
                case '.':
                        sp->have_field_width = true;
                        continue;
                case '0':
                        // '0' is a flag only before any '.'; after it, it is a precision digit.
                        // The 0 in "%10d" does not get here, as parse_number consumes it together
                        // with the 1.
                        if (!sp->have_field_width) {
                                sp->pad_zero = true;
                                continue;
                        }
                        [[fallthrough]];
                case '1' ... '9':
                        if (sp->have_field_width)
                                sp->precision = parse_number(ctx);
                        else
                                sp->width = parse_number(ctx);
                        continue;
                case '*': {
                        int i = va_arg(ctx->ap, int);
                        if (!sp->have_field_width) {
                                // A negative width means left alignment; widening before the
                                // negation keeps INT_MIN valid.
                                if (i < 0) {
                                        sp->align_left = true;
                                        sp->width = (size_t) -(int64_t) i;
                                } else
                                        sp->width = (size_t) i;
                        } else if (i >= 0)
                                sp->precision = (size_t) i;
                        continue;
                }
                case 'h':
                        continue;
                case 'l':
                        // long_arg being set means that a character of this item came before, so
                        // format[-1] is still inside the string.
                        if (sp->long_arg && ctx->format[-1] == 'l')
                                sp->longlong_arg = true;
                        // Integers with l, ll, j, t or z are read as 64 bits, so the caller must
                        // pass a 64-bit value. For %s, l selects UTF-16 text and ll 8-bit text.
                        sp->long_arg = true;
                        continue;
                case 'j':
                case 't':
                case 'z':
                        sp->long_arg = true;
                        sp->longlong_arg = false;
                        continue;

                case 'c': {
                        // ch exists only in this block, so push_str has to run before the break.
                        char16_t ch = (char16_t) (va_arg(ctx->ap, int) & 0xFFFF);
                        sp->wstr = &ch;
                        sp->precision = 1;
                        push_str(ctx, sp);
                        break;
                }

                case 'd':
                case 'i': {
                        int64_t v = sp->long_arg ? va_arg(ctx->ap, int64_t) : (int64_t) va_arg(ctx->ap, int);
                        sp->is_signed = true;
                        sp->base = 10;
                        // The SIZE_MAX marker must not reach push_num, which would take it as a
                        // digit count. With 1 instead, a value of 0 prints as "0".
                        if (sp->precision == SIZE_MAX)
                                sp->precision = 1;
                        push_num(ctx, sp, (uint64_t) v);
                        break;
                }

                case 'u':
                case 'x':
                case 'X': {
                        uint64_t v = sp->long_arg ? va_arg(ctx->ap, uint64_t) : (uint64_t) va_arg(ctx->ap, unsigned);
                        sp->base = c == 'u' ? 10 : 16;
                        sp->lowercase = c == 'x';
                        if (sp->precision == SIZE_MAX)
                                sp->precision = 1;
                        push_num(ctx, sp, v);
                        break;
                }

                case 's':
                        if (sp->long_arg && !sp->longlong_arg) {
                                const char16_t *w = va_arg(ctx->ap, const char16_t *);
                                sp->wstr = w ? w : u"(null)";
                                // The precision caps the scan, so with "%.5ls" the string needs no
                                // terminator in its first 5 units.
                                sp->precision = strnlen16(sp->wstr, sp->precision);
                        } else {
                                const char *s = va_arg(ctx->ap, const char *);
                                sp->str = s ? s : "(null)";
                                sp->precision = strnlen8(sp->str, sp->precision);
                        }
                        push_str(ctx, sp);
                        break;

                case 'p': {
                        void *p = va_arg(ctx->ap, void *);
                        if (!p) {
                                sp->str = "(null)";
                                sp->precision = 6;
                                push_str(ctx, sp);
                                break;
                        }
                        sp->base = 16;
                        sp->lowercase = true;
                        sp->alternative_form = true;
                        sp->precision = 0;
                        push_num(ctx, sp, (uint64_t) (uintptr_t) p);
                        break;
                }

                case 'm': {
                        // 0 to 7 index warn_table, the top bit with 0 to 35 indexes err_table, and
                        // other values, such as 0x20, print as hexadecimal. No argument is
                        // consumed.
                        EFI_STATUS status = ctx->status;
                        if (status < ELEMENTSOF(warn_table))
                                sp->str = warn_table[status];
                        else if (EFI_ERROR(status) && (status & ~EFI_ERROR_BIT) < ELEMENTSOF(err_table))
                                sp->str = err_table[status & ~EFI_ERROR_BIT];

                        if (sp->str) {
                                sp->precision = strlen8(sp->str);
                                push_str(ctx, sp);
                        } else {
                                sp->base = 16;
                                sp->lowercase = true;
                                sp->alternative_form = true;
                                sp->precision = 0;
                                push_num(ctx, sp, status);
                        }
                        break;
                }

                case '%':
                        sp->str = "%";
                        sp->precision = 1;
                        push_str(ctx, sp);
                        break;

                // Unknown letters arrive here, and so does a format that ends right after '%'.
                default:
                        assert_not_reached();
                }

                ctx->format++;
                return;
        }
}

} // namespace

// With ret false the text is printed and null returned; with ret true the caller gets a pool
// string and must free it.
char16_t *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool ret) {
        assert(format);

        format_output ctx;
        ctx.dyn_buf = nullptr;
        ctx.buf = ctx.stack_buf;
        ctx.n_buf = ELEMENTSOF(ctx.stack_buf);
        ctx.n = 0;
        ctx.status = status;
        ctx.format = format;
        va_copy(ctx.ap, ap);

        while (*ctx.format != '\0') {
                format_spec sp = {};
                sp.precision = SIZE_MAX;

                switch (*ctx.format) {
                // The console moves down on LF without returning to the first column, so CR is
                // added. Newlines inside a %s argument pass through unchanged.
                case '\n':
                        sp.str = "\r\n";
                        sp.precision = 2;
                        push_str(&ctx, &sp);
                        ctx.format++;
                        break;
                case '%':
                        ctx.format++;
                        handle_format_specifier(&ctx, &sp);
                        break;
                default: {
                        /* Plain text is appended as one run. */
                        size_t len = 0;
                        while (ctx.format[len] != '\0' && ctx.format[len] != '\n' && ctx.format[len] != '%')
                                len++;
                        sp.str = ctx.format;
                        sp.precision = len;
                        push_str(&ctx, &sp);
                        ctx.format += len;
                }
                }
        }

        va_end(ctx.ap);

        // Holds for an empty format too, and guarantees the unit for the terminator.
        assert(ctx.n < ctx.n_buf);
        ctx.buf[ctx.n++] = u'\0';

        if (!ret) {
                ST->ConOut->OutputString(ST->ConOut, ctx.buf);
                if (ctx.dyn_buf)
                        BS->FreePool(ctx.dyn_buf);
                return nullptr;
        }

        if (ctx.dyn_buf)
                return ctx.dyn_buf;

        // stack_buf ends with this call, so short text is copied; n already counts the terminator.
        char16_t *copy = (char16_t *) xmalloc_multiply(ctx.n, sizeof(char16_t));
        memcpy(copy, ctx.buf, ctx.n * sizeof(char16_t));
        return copy;
}

char16_t *xformat_str16(const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        char16_t *s = printf_internal(EFI_SUCCESS, format, ap, true);
        va_end(ap);
        return s;
}

/* ---- strings ---- */

size_t strnlen8(const char *s, size_t n) {
        size_t l = 0;
        // The bound is tested before the read, so s needs no terminator within its first n bytes.
        while (l < n && s[l] != '\0')
                l++;
        return l;
}

size_t strnlen16(const char16_t *s, size_t n) {
        size_t l = 0;
        while (l < n && s[l] != u'\0')
                l++;
        return l;
}

size_t strlen8(const char *s) {
        return strnlen8(s, SIZE_MAX);
}

size_t strlen16(const char16_t *s) {
        return strnlen16(s, SIZE_MAX);
}

/* Null sorts before everything; two nulls are equal. */
template <typename T> static int compare_null(const T *a, const T *b) {
        // Reached only with at least one null pointer, so this tests zero against nonzero and does
        // not order two real addresses.
        return (uintptr_t) a < (uintptr_t) b ? -1 : (uintptr_t) a > (uintptr_t) b ? 1 : 0;
}

// Folds A to Z only; other letters, such as U+00C4, compare by their exact value.
static char16_t fold16(char16_t c) {
        return c >= u'A' && c <= u'Z' ? (char16_t) (c - u'A' + u'a') : c;
}

// Compares units as unsigned values up to the first difference or a common end. A string that is a
// prefix of the other meets its NUL against a larger unit and sorts first.
template <bool fold> static int compare_str16_internal(const char16_t *a, const char16_t *b) {
        if (!a || !b)
                return compare_null(a, b);
        for (;; a++, b++) {
                char16_t x = fold ? fold16(*a) : *a, y = fold ? fold16(*b) : *b;
                if (x == u'\0' || x != y)
                        return x < y ? -1 : x > y ? 1 : 0;
        }
}

int compare_str16(const char16_t *a, const char16_t *b) {
        return compare_str16_internal<false>(a, b);
}

int compare_str16_no_case(const char16_t *a, const char16_t *b) {
        return compare_str16_internal<true>(a, b);
}

int compare_str8_n(const char *a, const char *b, size_t n) {
        if (!a || !b)
                return compare_null(a, b);
        for (size_t i = 0; i < n; i++) {
                // Bytes compare as signed whatever plain char is: 0xC3 is -61 and sorts before
                // 'a', which is 97.
                int8_t x = (int8_t) a[i], y = (int8_t) b[i];
                if (x == 0 || x != y)
                        return x < y ? -1 : x > y ? 1 : 0;
        }
        return 0;
}

// Copies up to n bytes or the first NUL and adds a terminator, so s may be a slice of a longer
// text. Null gives null.
char *xdup_str8_n(const char *s, size_t n) {
        if (!s)
                return nullptr;
        size_t l = strnlen8(s, n);
        char *d = (char *) xmalloc(l + 1);
        memcpy(d, s, l);
        d[l] = '\0';
        return d;
}

char16_t *xdup_str16_n(const char16_t *s, size_t n) {
        if (!s)
                return nullptr;
        size_t l = strnlen16(s, n);
        char16_t *d = (char16_t *) xmalloc_multiply(l + 1, sizeof(char16_t));
        memcpy(d, s, l * sizeof(char16_t));
        d[l] = u'\0';
        return d;
}

// Decodes up to n bytes or a NUL. Input that gives no single unit is dropped, not replaced, so the
// result can be empty; null input or n of 0 gives null instead.
char16_t *xutf8_to_str16_n(const char *s, size_t n) {
        if (!s || n == 0)
                return nullptr;

        /* Every input byte yields at most one unit, and one more for the NUL must not wrap. */
        assert(n < SIZE_MAX);
        char16_t *d = (char16_t *) xmalloc_multiply(n + 1, sizeof(char16_t));
        size_t i = 0, k = 0;

        while (i < n) {
                uint8_t c = (uint8_t) s[i];
                if (c == 0)
                        break;
                if (c < 0x80) {
                        d[k++] = c;
                        i++;
                        continue;
                }

                size_t len;
                uint32_t v;
                // The number of leading one bits gives the sequence length, and the bits after
                // them start the value.
                if ((c & 0xE0) == 0xC0) {
                        len = 2;
                        v = c & 0x1F;
                } else if ((c & 0xF0) == 0xE0) {
                        len = 3;
                        v = c & 0x0F;
                } else if ((c & 0xF8) == 0xF0) {
                        len = 4;
                        v = c & 0x07;
                } else if ((c & 0xFC) == 0xF8) {
                        len = 5;
                        v = c & 0x03;
                } else if ((c & 0xFE) == 0xFC) {
                        len = 6;
                        v = c & 0x01;
                } else {
                        /* A stray continuation byte, 0xFE or 0xFF. */
                        i++;
                        continue;
                }

                // A sequence cut off by the end of input ends the conversion. i is below n here,
                // so the subtraction cannot wrap.
                if (len > n - i)
                        break;

                bool valid = true;
                // Each continuation byte adds 6 bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
                for (size_t j = 1; j < len; j++) {
                        uint8_t cc = (uint8_t) s[i + j];
                        if ((cc & 0xC0) != 0x80)
                                valid = false;
                        v = (v << 6) | (cc & 0x3F);
                }
                i += len;

                // Surrogate values and those above 0xFFFF are dropped; no surrogate pairs are
                // made, so U+1F600 leaves nothing.
                if (valid && (v <= 0xD7FF || (v >= 0xE000 && v <= 0xFFFF)))
                        d[k++] = (char16_t) v;
        }

        d[k] = u'\0';
        return d;
}

// True for NUL as well, so the end of the string must be tested first.
static bool is_cmdline_blank(char16_t c) {
        return c <= 0x20 || c == 0x7F;
}

// Works in place. Leading and trailing blanks go, and each inner blank becomes one space, so runs
// keep their length: tab, a, newline, b, space becomes "a b". s must not be null.
void normalize_cmdline16(char16_t *s) {
        size_t from = 0, to = 0, end = 0;

        while (s[from] != u'\0' && is_cmdline_blank(s[from]))
                from++;

        // to does not pass from, so a write cannot destroy a unit still to be read.
        for (; s[from] != u'\0'; from++) {
                if (is_cmdline_blank(s[from]))
                        s[to++] = u' ';
                else {
                        s[to++] = s[from];
                        // Stays just behind the last non-blank unit, so the cut below drops
                        // trailing blanks; a string of blanks only becomes empty.
                        end = to;
                }
        }

        s[end] = u'\0';
}

// Accepts null, which is what an unused string_array_owner passes from its destructor.
void string_array_free(char16_t **array) {
        if (!array)
                return;
        for (char16_t **i = array; *i; i++)
                BS->FreePool(*i);
        BS->FreePool(array);
}

// Starting from null and zero counts, the first append allocates 16 slots, enough for 15 entries
// and the NULL. The next one needs 17 and grows to 15 + 16 = 31. s must not be null, as a null
// entry would end the array early.
EFI_STATUS string_array_append(char16_t ***array, size_t *n, size_t *n_allocated, const char16_t *s) {
        assert(array);
        assert(n);
        assert(n_allocated);

        /* Room for the new entry and the NULL behind it. */
        if (*n + 2 > *n_allocated) {
                size_t m, bytes;
                // Checked before anything is allocated or stored, so a failure leaves the counts
                // untouched too.
                if (ADD_OVERFLOW(*n, (size_t) 16, &m) || MUL_OVERFLOW(m, sizeof(char16_t *), &bytes))
                        return EFI_OUT_OF_RESOURCES;

                char16_t **grown = (char16_t **) xmalloc(bytes);
                if (*array) {
                        // One more than n takes the NULL along; the strings themselves stay where
                        // they are.
                        memcpy(grown, *array, (*n + 1) * sizeof(char16_t *));
                        BS->FreePool(*array);
                }
                *array = grown;
                *n_allocated = m;
        }

        (*array)[(*n)++] = xdup_str16(s);
        (*array)[*n] = nullptr;
        return EFI_SUCCESS;
}

// a and b are the strings themselves, not pointers to array slots as a qsort comparator would get.
int compare_str16_entries(const void *a, const void *b) {
        return compare_str16((const char16_t *) a, (const char16_t *) b);
}
