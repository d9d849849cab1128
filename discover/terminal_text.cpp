// Escaping for a terminal, and display width. Nothing here depends on the locale: the same
// bytes give the same table whatever LANG says.
#include "terminal_text.h"

#include <cstdio>
#include <iterator>

namespace
{

struct Range {
    long first, last;
};

// Scalar values a terminal does not show as themselves: C0 and DEL, C1, the invisible
// direction marks and overrides, and the line and paragraph separators.
constexpr Range escaped[] = {
    {0x00, 0x1f},     {0x7f, 0x9f},     {0x061c, 0x061c}, {0x200e, 0x200f},
    {0x2028, 0x202e}, {0x2066, 0x2069}, {0xfeff, 0xfeff},
};

// Characters of no width: combining marks and zero-width characters.
constexpr Range zero_width[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
    {0x064b, 0x065f}, {0x0e31, 0x0e31}, {0x0e34, 0x0e3a}, {0x200b, 0x200d},
    {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f},
};

// East Asian wide and fullwidth characters, and the emoji blocks.
constexpr Range wide[] = {
    {0x1100, 0x115f},   {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},
    {0x4e00, 0x9fff},   {0xa000, 0xa4cf},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},
    {0xfe30, 0xfe4f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x1f300, 0x1f64f},
    {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
};

template <size_t N> bool in(const Range (&ranges)[N], long point)
{
    for (const Range &r : ranges) {
        if (point >= r.first && point <= r.last)
            return true;
    }
    return false;
}

void append_escape(std::string &out, const char *format, long value)
{
    char text[12];
    (void)snprintf(text, sizeof text, format, static_cast<unsigned>(value));
    out += text;
}

} // namespace

long next_code_point(std::string_view text, size_t &at)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xc2 && lead <= 0xdf ? 2
                    : (lead & 0xf0) == 0xe0        ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || at + length > text.size()) {
        at++;
        return -1;
    }
    long point = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            at++;
            return -1;
        }
        point = point << 6 | (byte(at + i) & 0x3f);
    }
    constexpr long shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
        at++;
        return -1;
    }
    at += length;
    return point;
}

std::string terminal_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const long point = next_code_point(text, at);
        if (point < 0)
            append_escape(out, "\\x%02x", static_cast<unsigned char>(text[start]));
        else if (point == '\\')
            out += "\\\\";
        else if (!in(escaped, point))
            out.append(text.substr(start, at - start));
        else if (point < 0x80)
            append_escape(out, "\\x%02x", point);
        else
            append_escape(out, "\\u%04x", point);
    }
    return out;
}

size_t display_width(std::string_view text)
{
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        const long point = next_code_point(text, at);
        if (point >= 0 && in(zero_width, point))
            continue;
        width += point >= 0 && in(wide, point) ? 2 : 1;
    }
    return width;
}
