// Decoding UTF-8 one code point at a time: the descriptor's texts, which sd-bus must accept,
// and the announcer's instance names are checked with it.
#pragma once

#include <cstddef>
#include <string_view>

// The code point of the UTF-8 sequence at text[*at], stepping *at past it; -1 for bytes that
// are not one whole, shortest-form sequence.
long next_code_point(std::string_view text, size_t *at);
