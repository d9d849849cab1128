// Decoding UTF-8, for the checks of the texts that go on the bus and into DNS-SD names.
#include "utf8.h"

// The caller must keep *at below text.size(), since the lead byte is read unchecked; on -1 *at
// stays put.
long next_code_point(std::string_view text, size_t *at)
{
    const auto lead = static_cast<unsigned char>(text[*at]);
    size_t length = lead < 0x80             ? 1
                    : (lead & 0xe0) == 0xc0 ? 2
                    : (lead & 0xf0) == 0xe0 ? 3
                    : (lead & 0xf8) == 0xf0 ? 4
                                            : 0;
    if (length == 0 || text.size() - *at < length)
        return -1;
    // The shifted mask keeps the lead's payload bits: for length 3, 0x7f >> 3 is 0x0f, so 0xe2
    // gives 2.
    long point = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t i = 1; i < length; i++) {
        const auto next = static_cast<unsigned char>(text[*at + i]);
        if ((next & 0xc0) != 0x80)
            return -1;
        point = point << 6 | (next & 0x3f);
    }
    // Smallest point per length: 0xc0 0x80 decodes to 0, below 0x80, so it is refused.
    constexpr long shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length])
        return -1;
    *at += length;
    return point;
}
