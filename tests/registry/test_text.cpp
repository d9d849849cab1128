// Which texts a descriptor may hold: exactly those that sd-bus puts in a message, so that no
// loaded entry can break an answer. sd-bus itself is the oracle, through a message built on a
// connection that never completes its start.
#include <string>

#include <gtest/gtest.h>

#include "descriptor.h"
#include "files.h"
#include "match.h"
#include "offline_bus.h"

namespace
{

// Whether sd-bus appends text as a string argument; -1 when no message can be made.
int sd_bus_accepts(sd_bus *bus, const std::string &text)
{
    SdBusMessagePtr m;
    if (sd_bus_message_new_method_call(bus, out_ptr(m), "a.b", "/a", "a.b", "M") < 0)
        return -1;
    return sd_bus_message_append(m.get(), "s", text.c_str()) >= 0;
}

std::string utf8(uint32_t point)
{
    std::string s;
    if (point < 0x80) {
        s += static_cast<char>(point);
    } else if (point < 0x800) {
        s += static_cast<char>(0xc0 | point >> 6);
        s += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        s += static_cast<char>(0xe0 | point >> 12);
        s += static_cast<char>(0x80 | (point >> 6 & 0x3f));
        s += static_cast<char>(0x80 | (point & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | point >> 18);
        s += static_cast<char>(0x80 | (point >> 12 & 0x3f));
        s += static_cast<char>(0x80 | (point >> 6 & 0x3f));
        s += static_cast<char>(0x80 | (point & 0x3f));
    }
    return s;
}

bool loader_accepts(const std::string &name)
{
    Api api{"x", "1.0", name, "released", "", 1, 0};
    std::string reason;
    return valid_api(api, &reason);
}

// The edges of every rule sd-bus applies, each as the only odd character of a name, and the
// noncharacters at the end of every plane.
TEST(Text, LoaderAcceptsWhatSdBusSends)
{
    OfflineBus oracle;
    ASSERT_TRUE(oracle.bus);
    std::vector<uint32_t> points = {0x20,   0x7e,    0x80,     0x7ff,    0x800,    0xd7ff,
                                    0xd800, 0xdbff,  0xdc00,   0xdfff,   0xe000,   0xfdcf,
                                    0xfdd0, 0xfde7,  0xfdef,   0xfdf0,   0xfffd,   0xfffe,
                                    0xffff, 0x10000, 0x10ffff, 0x110000, 0x13ffff, 0x1fffff};
    for (uint32_t plane = 0; plane <= 0x10; plane++)
        for (uint32_t low : {0xfffdu, 0xfffeu, 0xffffu})
            points.push_back(plane << 16 | low);
    for (uint32_t point : points) {
        std::string name = "a" + utf8(point) + "b";
        int sent = sd_bus_accepts(oracle.bus.get(), name);
        ASSERT_GE(sent, 0);
        EXPECT_EQ(loader_accepts(name), sent == 1) << std::hex << "U+" << point;
    }
    // Byte sequences that are no code point at all.
    const char *const malformed[] = {
        "\x80",             // a continuation byte alone
        "\xc0\x80",         // overlong NUL
        "\xc1\xbf",         // overlong U+007F
        "\xe0\x9f\xbf",     // overlong U+07FF
        "\xf0\x8f\xbf\xbf", // overlong U+FFFF
        "\xe2\x82",         // cut short
        "\xe2\x28\xa1",     // a continuation byte missing
        "\xf8\x88\x80\x80\x80",
        "\xfc\x84\x80\x80\x80\x80",
        "\xfe",
        "\xff",
    };
    for (const char *bytes : malformed) {
        std::string name = std::string("a") + bytes + "b";
        int sent = sd_bus_accepts(oracle.bus.get(), name);
        ASSERT_GE(sent, 0);
        EXPECT_EQ(loader_accepts(name), sent == 1) << name;
        EXPECT_FALSE(loader_accepts(name)) << name;
    }
}

TEST(Text, RefusalNamesTheCharacterAndWhere)
{
    Api api{"x", "1.0", "Name", "released", "https://x/" + utf8(0x10ffff), 1, 0};
    std::string reason;
    EXPECT_FALSE(valid_api(api, &reason));
    EXPECT_EQ(reason, "docLink holds U+10FFFF at byte 10, which cannot be sent on the bus");
    api.doc_link = "";
    api.status = "ok\xed\xa0\x80";
    EXPECT_FALSE(valid_api(api, &reason));
    EXPECT_EQ(reason, "status holds U+D800 at byte 2, which cannot be sent on the bus");
    api.status = "ok\xc0\x80";
    EXPECT_FALSE(valid_api(api, &reason));
    EXPECT_EQ(reason, "status is not valid UTF-8 at byte 2");
}

} // namespace
