// Showing a device's text visibly escaped; see escape.h.
#include "escape.h"

#include <cstdio>

namespace
{

// The length of the well-formed UTF-8 sequence at the start of s and its code point, or 0.
size_t utf8_sequence(std::string_view s, char32_t &code)
{
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so s must not be empty; escape_text calls this only while
    // text is left.
    unsigned char lead = b(0);
    // The leads 0x80 to 0xc1 and 0xf5 upwards give 0: they are continuation bytes, two-byte
    // overlong forms, or would pass U+10FFFF.
    size_t n = lead < 0x80                    ? 1
               : lead >= 0xc2 && lead <= 0xdf ? 2
               : (lead & 0xf0) == 0xe0        ? 3
               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                              : 0;
    if (n == 0 || n > s.size())
        return 0;
    // The shift leaves the lead's payload bits: for e2 80 8e, 0xe2 & 0x0f is 2, and the loop makes
    // it 0x80, then 0x200e.
    code = n == 1 ? lead : lead & (0x7f >> n);
    for (size_t i = 1; i < n; i++) {
        if ((b(i) & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (b(i) & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return n;
}

bool is_bidi_control(char32_t c)
{
    return c == 0x61c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

void append_escape(std::string &out, const char *format, unsigned value)
{
    char text[8];
    (void)snprintf(text, sizeof text, format, value);
    out += text;
}

} // namespace

std::string escape_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t code = 0;
        size_t n = utf8_sequence(text, code);
        if (n == 0) {
            // Only one byte is consumed, so decoding restarts at the next one and a valid
            // character right after a broken sequence is still shown.
            append_escape(out, "\\x%02x", static_cast<unsigned char>(text[0]));
            n = 1;
        } else if (code < 0x20 || code == 0x7f) {
            append_escape(out, "\\x%02x", static_cast<unsigned>(code));
        } else if ((code >= 0x80 && code <= 0x9f) || is_bidi_control(code)) {
            append_escape(out, "\\u%04x", static_cast<unsigned>(code));
        } else if (code == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}
