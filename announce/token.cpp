// The API list's token: a digest over a framed encoding of the answer.
#include <cstdint>

#include "evp_handles.h"
#include "token.h"

namespace
{

// Writes the highest byte first, so 258 goes out as 00 00 01 02.
void append_number(std::string &out, size_t n)
{
    const auto v = static_cast<uint32_t>(n);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void append_text(std::string &out, const std::string &text)
{
    append_number(out, text.size());
    out += text;
}

} // namespace

std::string api_list_encoding(const std::vector<ApiEntries> &list)
{
    // The bus bounds a message below 2^32 bytes, so each number fits in 4.
    std::string out;
    // The counts and lengths mark where each part ends: the pair "ab", "c" encodes as 2 ab 1 c and
    // the pair "a", "bc" as 1 a 2 bc, though the joined letters are the same.
    append_number(out, list.size());
    for (const ApiEntries &entries : list) {
        append_number(out, entries.size());
        for (const auto &[key, value] : entries) {
            append_text(out, key);
            append_text(out, value);
        }
    }
    return out;
}

bool api_list_token(const std::vector<ApiEntries> &list, std::string &ret_token)
{
    const std::string bytes = api_list_encoding(list);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The test on length keeps the loop below inside the bytes the digest filled: 16 digits need 8
    // bytes, and SHA-256 gives 32.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length * 2 < token_digits)
        return false;
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (size_t i = 0; i < token_digits / 2; i++) {
        // High half first: the byte 0x3f becomes "3f".
        token.push_back(hex[digest[i] >> 4]);
        token.push_back(hex[digest[i] & 0xf]);
    }
    // Set only here, so a failure leaves the caller's token as it was.
    ret_token = std::move(token);
    return true;
}
