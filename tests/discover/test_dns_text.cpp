// Unicast DNS-SD's texts: names in presentation form as ldns writes them, compared as DNS
// compares them; an instance's TXT strings; and the watch's decision for each look.
#include <gtest/gtest.h>

#include "dns_text.h"
#include "watch.h"

namespace
{

// Checks the functions that turn escaped DNS names and raw TXT bytes into plain strings, and those
// that turn two looks at an instance into an event and a waiting time. Nearly all tests walk a
// table of cases, giving each row's input to one function and comparing the result. They use
// EXPECT, not ASSERT, so one failing row does not hide the rows after it, and the row's text goes
// into the message because the line number alone would not tell which row failed. No state passes
// from one test to another.
struct UnescapeCase {
    const char *what;
    std::string text;
    bool ok;
    std::string bytes;
};

// In C++ source "\\032" is the four characters \032, and its digits are decimal: 32 is a space,
// and 195 and 169 are the bytes 0xc3 and 0xa9. So \255 is the last value that fits a byte and \256
// is refused. The NUL row gives its length, 3, since a string built from the bare literal would
// end at the NUL and hold only "a".
const UnescapeCase unescape_cases[] = {
    {"plain", "dev0", true, "dev0"},
    {"a space as ldns writes it", "Tessarin\\032on\\032dev0", true, "Tessarin on dev0"},
    {"an escaped dot and backslash", "a\\.b\\\\c", true, "a.b\\c"},
    {"UTF-8, byte by byte", "caf\\195\\169", true, "caf\xc3\xa9"},
    {"a NUL byte", "a\\000b", true, std::string("a\0b", 3)},
    {"the highest byte", "\\255", true, "\xff"},
    {"above a byte", "\\256", false, ""},
    {"cut short after the backslash", "a\\", false, ""},
    {"cut short in the digits", "a\\03", false, ""},
    {"digits that are not three", "\\03x", false, ""},
};

TEST(DnsText, UnescapePresentation)
{
    for (const UnescapeCase &c : unescape_cases) {
        std::string bytes;
        EXPECT_EQ(unescape_presentation(c.text, bytes), c.ok) << c.what;
        // The bytes are compared only where success is expected, so what a refused text leaves in
        // the output is not fixed here.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.what;
        }
    }
}

struct LabelCase {
    const char *name;
    bool ok;
    std::string label;
};

// The label ends at the first dot that is not escaped, and comes back decoded.
TEST(DnsText, FirstLabelIsTheInstance)
{
    const LabelCase cases[] = {
        {"Tessarin\\032on\\032dev0._tessarin._tcp.site.test.", true, "Tessarin on dev0"},
        {"a\\.b._tessarin._tcp.site.test", true, "a.b"},
        {"a\\\\._tessarin._tcp.site.test", true, "a\\"},
        {"\\046._tessarin._tcp", true, "."},
        {".", false, ""},
        {"", false, ""},
        {"a..b", false, ""},
        {"bad\\9._tcp", false, ""},
    };
    for (const LabelCase &c : cases) {
        // Declared inside the loop so that a label left by an earlier row cannot satisfy a later
        // one.
        std::string label;
        EXPECT_EQ(first_label(c.name, label), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(label, c.label) << c.name;
        }
    }
}

struct SameCase {
    const char *a, *b;
    bool same;
};

TEST(DnsText, NamesComparedWithoutAsciiCase)
{
    // \065 is decimal 65, "A", which then matches "a", so decoding has to come before case
    // folding. The bytes 195 137 and 195 169 are É and é, and stay different. A closing dot makes
    // no difference. A name that cannot be decoded equals nothing, not even itself, as the last
    // row shows.
    const SameCase cases[] = {
        {"Tessarin\\032on\\032dev0._tessarin._tcp.site.test.",
         "tessarin\\032on\\032dev0._tessarin._tcp.site.test.", true},
        {"A.B", "a.b.", true},
        {"\\065.b", "a.b", true},                      // escaped or not, the same byte
        {"a\\.b.c", "a.b.c", false},                   // one label is not two
        {"caf\\195\\169.x", "CAF\\195\\137.x", false}, // case beyond ASCII is not folded
        {"ab.c", "abc", false},
        {"a.b", "a.b.c", false},
        {"bad\\9", "bad\\9", false},
    };
    for (const SameCase &c : cases) {
        EXPECT_EQ(same_dns_name(c.a, c.b), c.same) << c.a << " / " << c.b;
        // Names that compare equal must share a key, or a lookup by key would hold one instance
        // twice. Rows that differ are not checked for different keys here.
        if (c.same) {
            EXPECT_EQ(dns_name_key(c.a), dns_name_key(c.b)) << c.a << " / " << c.b;
        }
    }
    // The first name has two labels, "a.b" and "c", the second has three. Decoded labels merely
    // joined with dots would give a.b.c for both.
    EXPECT_NE(dns_name_key("a\\.b.c"), dns_name_key("a.b.c")) << "keys keep labels apart";
}

struct TokenCase {
    const char *what;
    std::vector<std::string> txt;
    std::string token;
};

TEST(DnsText, TokenOfTheTxt)
{
    // A token is exactly 16 hex digits, returned in lower case; the rows with 15 and 17 digits
    // both give the empty string, which means no token. The first token key decides even when its
    // value is unusable, so the search does not go on to a later one.
    const TokenCase cases[] = {
        {"a token",
         {"txtvers=1", "path=/api/discovery", "token=0123456789abcdef"},
         "0123456789abcdef"},
        {"upper-case digits lowered", {"token=0123456789ABCDEF"}, "0123456789abcdef"},
        {"the key in any case", {"TOKEN=0000000000000001"}, "0000000000000001"},
        {"the first one counts",
         {"token=0000000000000001", "token=0000000000000002"},
         "0000000000000001"},
        {"none: the old service file", {"txtvers=1", "path=/api/discovery"}, ""},
        {"too short", {"token=0123456789abcde"}, ""},
        {"too long", {"token=0123456789abcdef0"}, ""},
        {"not hex", {"token=0123456789abcdeg"}, ""},
        {"empty", {"token="}, ""},
        {"no value", {"token"}, ""},
        {"a key that only starts so", {"tokens=0123456789abcdef"}, ""},
        {"a bad first one hides a good second", {"token=x", "token=0123456789abcdef"}, ""},
    };
    for (const TokenCase &c : cases)
        EXPECT_EQ(txt_token(c.txt), c.token) << c.what;
}

TEST(DnsText, TxtStringsFromTheWire)
{
    // Each string follows one length byte: 9 for txtvers=1, 0 for the empty one, 5 for token. The
    // "- 1" below drops the NUL the compiler adds to the literal, which would otherwise count as
    // one more empty string.
    const unsigned char record[] = "\x09txtvers=1\x00\x05token";
    EXPECT_EQ(txt_wire_strings(record, sizeof record - 1),
              (std::vector<std::string>{"txtvers=1", "", "token"}))
        << "each string after its length, an empty one kept";
    // The literal is in two pieces because a hex escape takes every hex digit after it, and "abc"
    // would be read as part of \x03. The second length says 9 but only 5 bytes follow, so that
    // string is dropped and the complete one before it is kept.
    const unsigned char cut[] = "\x03"
                                "abc\x09short";
    EXPECT_EQ(txt_wire_strings(cut, sizeof cut - 1), std::vector<std::string>{"abc"})
        << "one cut short ends them";
    // The length alone rules: with 0 nothing is read, though the pointer leads to a full record.
    EXPECT_TRUE(txt_wire_strings(record, 0).empty());
}

TEST(DnsText, PathOfTheTxt)
{
    EXPECT_EQ(txt_endpoint_path({"txtvers=1", "path=/cgi-bin/api/discovery"}),
              "/cgi-bin/api/discovery");
    EXPECT_EQ(txt_endpoint_path({"PATH=/x"}), "/x") << "the key in any case";
    // A value counts as a path only if it starts with a slash; one without it, an empty one and a
    // missing key all give the same default.
    EXPECT_EQ(txt_endpoint_path({"path=x"}), "/api/discovery") << "not a path: the default";
    EXPECT_EQ(txt_endpoint_path({"path="}), "/api/discovery");
    EXPECT_EQ(txt_endpoint_path({}), "/api/discovery") << "no TXT: the default";
}

struct WatchCase {
    bool known, seen;
    const char *known_token, *seen_token;
    WatchEvent event;
};

TEST(Watch, EventOfEachLook)
{
    const char *t1 = "0000000000000001";
    const char *t2 = "0000000000000002";
    // An empty token stands for none. With the instance both known and seen, only a non-empty seen
    // token that differs from the known one makes a change; once it is no longer seen, the tokens
    // do not matter.
    const WatchCase cases[] = {
        {false, false, "", "", WatchEvent::none},
        {false, true, "", "", WatchEvent::appeared},
        {false, true, "", t1, WatchEvent::appeared},
        {true, false, t1, "", WatchEvent::left},
        {true, false, "", "", WatchEvent::left},
        {true, true, t1, t1, WatchEvent::none},
        {true, true, t1, t2, WatchEvent::changed},
        {true, true, "", t1, WatchEvent::changed}, // a token at last: its list may differ
        {true, true, t1, "", WatchEvent::none},    // the token gone: nothing says it changed
        {true, true, "", "", WatchEvent::none},    // no token: asked when it appeared only
    };
    for (const WatchCase &c : cases) {
        WatchEvent event = watch_event(c.known, c.seen, c.known_token, c.seen_token);
        EXPECT_EQ(event, c.event) << "known " << c.known << ", seen " << c.seen << ", tokens '"
                                  << c.known_token << "' '" << c.seen_token << "'";
        // Only appeared and changed lead to a question to the device; none and left must not.
        EXPECT_EQ(watch_asks(event), event == WatchEvent::appeared || event == WatchEvent::changed);
    }
    EXPECT_STREQ(watch_event_name(WatchEvent::appeared), "appeared");
    EXPECT_STREQ(watch_event_name(WatchEvent::changed), "changed");
    EXPECT_STREQ(watch_event_name(WatchEvent::left), "left");
}

TEST(Watch, IntervalBetweenLooks)
{
    // The wait is the smaller of the interval and the TTL, then raised to at least 1 second: 10
    // and 4 give 4, 10 and 0 give 1, 0.5 and 60 give 1. UINT32_MAX for "no record" lets the
    // interval win without a special case. The doubles can be compared exactly because 0.5 and 2.5
    // have exact binary forms.
    struct {
        double interval;
        uint32_t ttl;
        double seconds;
    } cases[] = {
        {10, UINT32_MAX, 10},             // no record seen yet
        {10, 60, 10},         {10, 4, 4}, // a shorter TTL wins
        {10, 0, 1},                       // never below a second
        {0.5, 60, 1},         {2.5, 3, 2.5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(watch_interval(c.interval, c.ttl), c.seconds)
            << "--interval " << c.interval << ", smallest TTL " << c.ttl;
}

} // namespace
