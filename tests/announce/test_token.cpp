// The API list's token: stable for one answer, changed by any byte, order or framing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "announce.h"
#include "token.h"

namespace
{

// The check inside does not stop the test: when api_list_token() fails, the failure is reported
// here and the caller goes on with whatever token holds.
std::string token_of(const std::vector<ApiEntries> &list)
{
    std::string token;
    EXPECT_TRUE(api_list_token(list, token));
    return token;
}

// The tests change copies of this list by position, so the order of the entries matters: 0 is the
// id, 1 the version, 2 the name and 4 the docLink.
const ApiEntries alpha = {{"id", "alpha"},
                          {"version", "1.0"},
                          {"name", "Alpha"},
                          {"status", "released"},
                          {"docLink", ""}};
const ApiEntries beta = {{"id", "beta"},
                         {"version", "2.1"},
                         {"name", "Beta"},
                         {"status", "beta"},
                         {"docLink", "https://example.com/beta"}};

TEST(Token, KnownValues)
{
    // The encoding of [] is four zero bytes; of [[]], 1 then 0. Fixed here, so that a change
    // of the encoding, which every device and client would see as a new list, shows.
    EXPECT_EQ(api_list_encoding({}), std::string(4, '\0'));
    // The explicit lengths are needed because the expected bytes hold NULs, at which a plain
    // literal would end.
    EXPECT_EQ(api_list_encoding({{}}), std::string("\0\0\0\1\0\0\0\0", 8));
    // 19 bytes: the count of dictionaries (4), the count of entries (4), the key's length (4) and
    // its 1 byte, the value's length (4) and its 2 bytes. The numbers are big-endian.
    EXPECT_EQ(api_list_encoding({{{"a", "bc"}}}),
              std::string("\0\0\0\1\0\0\0\1\0\0\0\1a\0\0\0\2bc", 19));
    // As sha256sum gives them for those bytes.
    EXPECT_EQ(token_of({}), "df3f619804a92fdb");
    // A SHA-256 has 64 hex digits; the token is the first 16 of them.
    EXPECT_EQ(token_of({{}}), "cbbc48750debb853");
}

TEST(Token, SameListSameTokenWithSixteenLowercaseHexDigits)
{
    // The list is built anew for the second call below, so an equal token shows that only the
    // contents count.
    const std::string token = token_of({alpha, beta});
    EXPECT_EQ(token.size(), token_digits);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(token_of({alpha, beta}), token);
}

TEST(Token, AnyChangeGivesAnotherToken)
{
    ApiEntries alpha_version = alpha;
    alpha_version[1].second = "1.1";
    ApiEntries alpha_byte = alpha;
    // "Alpha" becomes "alpha": the length stays the same, so only the byte itself can tell the two
    // lists apart. The key "doclink" below does the same for a key.
    alpha_byte[2].second = "alpha";
    ApiEntries alpha_keys = alpha;
    std::swap(alpha_keys[0], alpha_keys[1]);
    ApiEntries alpha_more = alpha;
    alpha_more.emplace_back("extra", "");
    ApiEntries alpha_key_byte = alpha;
    alpha_key_byte[4].first = "doclink";
    struct Case {
        const char *what;
        std::vector<ApiEntries> list;
    } cases[] = {
        {"the list", {alpha, beta}},
        {"the APIs in another order", {beta, alpha}},
        {"one API fewer", {alpha}},
        {"nothing", {}},
        {"one empty dictionary", {{}}},
        {"two empty dictionaries", {{}, {}}},
        {"a version changed", {alpha_version, beta}},
        {"one byte of a value", {alpha_byte, beta}},
        {"one byte of a key", {alpha_key_byte, beta}},
        {"the keys in another order", {alpha_keys, beta}},
        {"an entry more", {alpha_more, beta}},
        {"an API twice", {alpha, beta, beta}},
        // Framing: the same bytes cut elsewhere.
        {"[ab, c]", {{{"ab", "c"}}}},
        {"[a, bc]", {{{"a", "bc"}}}},
        {"an entry moved to the next dictionary", {{{"a", "b"}, {"c", "d"}}, {}}},
        {"the entry in the next dictionary", {{{"a", "b"}}, {{"c", "d"}}}},
        {"a key and its value swapped", {{{"b", "a"}}}},
        {"the key", {{{"a", "b"}}}},
        {"an empty key", {{{"", "ab"}}}},
        {"an empty value", {{{"ab", ""}}}},
    };
    // Each pair is compared once, not just each case with the first: 20 cases make 190 pairs. A
    // new case must therefore differ from all those already in the table.
    for (size_t i = 0; i < std::size(cases); i++)
        for (size_t j = i + 1; j < std::size(cases); j++) {
            // Encodings and tokens are compared apart, so a failure shows which step lost the
            // difference. Without lengths, [ab, c] and [a, bc] would both encode as "abc".
            EXPECT_NE(api_list_encoding(cases[i].list), api_list_encoding(cases[j].list))
                << cases[i].what << " vs " << cases[j].what;
            EXPECT_NE(token_of(cases[i].list), token_of(cases[j].list))
                << cases[i].what << " vs " << cases[j].what;
        }
}

TEST(Token, TxtCarriesTheTokenOnceRead)
{
    // An empty token leaves the whole item out, rather than giving "token=" with no value.
    EXPECT_EQ(announced_txt("/api/discovery", ""),
              (std::vector<std::string>{"txtvers=1", "path=/api/discovery"}));
    EXPECT_EQ(announced_txt("/x", "0123456789abcdef"),
              (std::vector<std::string>{"txtvers=1", "path=/x", "token=0123456789abcdef"}));
}

} // namespace
