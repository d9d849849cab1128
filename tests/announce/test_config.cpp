// The announcer's configuration file: defaults, every key, every refusal with its file and
// line, and the instance's template.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config.h"

namespace
{

// Runs the parser with a fixed file name and machine name that the expectations rely on:
// "announce.conf" begins each refusal's message, and "machine" is the host that a file without a
// host key ends up with.
bool parse(const std::string &text, AnnounceConfig &config, std::string &message)
{
    return parse_config(text, "announce.conf", "machine", config, message);
}

TEST(Config, EmptyOrCommentedFileKeepsTheDefaults)
{
    // Four ways to set nothing: no bytes, empty lines, comments (one of them indented), and a line
    // of mere blanks with a carriage return. The commented-out name and port must have no effect.
    for (const char *text : {"", "\n\n", "# name = other\n  # port = 81\n", "  \t \r\n"}) {
        AnnounceConfig c;
        std::string message;
        ASSERT_TRUE(parse(text, c, message)) << text << ": " << message;
        // The parser leaves %h in the name as it stands; instance_name replaces it later.
        EXPECT_EQ(c.name, "Tessarin on %h");
        EXPECT_EQ(c.port, 80);
        EXPECT_EQ(c.path, "/api/discovery");
        EXPECT_EQ(c.site_dns.domain, "");
        EXPECT_EQ(c.site_dns.server, "");
        EXPECT_EQ(c.site_dns.server_port, 53);
        EXPECT_EQ(c.site_dns.key_file, "");
        EXPECT_EQ(c.site_dns.host, "machine") << "the host defaults to the machine's";
        EXPECT_EQ(c.site_dns.ttl, 120u);
    }
}

TEST(Config, EveryKeySet)
{
    AnnounceConfig c;
    std::string message;
    // The lines vary in layout: no blanks around the equals sign, leading blanks, a tab, trailing
    // blanks and a CRLF ending. All of that must be trimmed, so that the path comes out bare.
    ASSERT_TRUE(parse("name = Lights %h # hall\n"
                      "port=8080\n"
                      "  path\t=  /cgi-bin/api/discovery  \r\n"
                      "domain = plant.example\n"
                      "server = 2001:db8::53\n"
                      "server-port = 5353\n"
                      "key-file = /etc/tessarin/site.key\n"
                      "host = hall-7\n"
                      "ttl = 600\n",
                      c, message))
        << message;
    EXPECT_EQ(c.name, "Lights %h # hall") << "a # inside a value is part of it";
    EXPECT_EQ(c.port, 8080);
    EXPECT_EQ(c.path, "/cgi-bin/api/discovery");
    EXPECT_EQ(c.site_dns.domain, "plant.example");
    EXPECT_EQ(c.site_dns.server, "2001:db8::53");
    EXPECT_EQ(c.site_dns.server_port, 5353);
    EXPECT_EQ(c.site_dns.key_file, "/etc/tessarin/site.key");
    EXPECT_EQ(c.site_dns.host, "hall-7");
    EXPECT_EQ(c.site_dns.ttl, 600u);
}

TEST(Config, BoundsAccepted)
{
    // The limits themselves (1 and 65535, 10 and 86400) are accepted; their neighbours 0, 65536, 9
    // and 86401 are among the refusals of the next test. A server without a domain is fine,
    // because server and key-file are demanded only once a domain is set. The last name holds
    // UTF-8 characters of two, three and four bytes.
    const char *good[] = {
        "port = 1",
        "port = 65535",
        "ttl = 10",
        "ttl = 86400",
        "server = 192.0.2.1",
        "domain = a\nserver = 192.0.2.1\nkey-file = /k",
        "host =",
        "domain =",
        // 63 bytes besides %h.
        "name = %h123456789012345678901234567890123456789012345678901234567890123",
        "name = Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xa1 on %h",
    };
    for (const char *text : good) {
        AnnounceConfig c;
        std::string message;
        EXPECT_TRUE(parse(text, c, message)) << text << ": " << message;
    }
}

TEST(Config, EveryRefusalNamesFileAndLine)
{
    // Both are one byte past their bound: the slash and 250 letters make a path of 251 bytes, and
    // the name has 64 bytes without any %h.
    const std::string long_path = "/" + std::string(250, 'p');
    const std::string long_name = "name = " + std::string(64, 'n');
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"colour = blue", "announce.conf:1: unknown key colour"},
        {"# fine\n\nPort = 80", "announce.conf:3: unknown key Port"},
        {"just words", "announce.conf:1: expected KEY = VALUE"},
        {"= 80", "announce.conf:1: expected KEY = VALUE"},
        {"port = 80\nport = 81", "announce.conf:2: port is set again (first on line 1)"},
        {"port = 0", "announce.conf:1: port must be a number from 1 to 65535"},
        {"port = 65536", "announce.conf:1: port must be a number from 1 to 65535"},
        {"port = -1", "announce.conf:1: port must be a number from 1 to 65535"},
        {"port = 8o", "announce.conf:1: port must be a number from 1 to 65535"},
        {"port = 80 80", "announce.conf:1: port must be a number from 1 to 65535"},
        {"port =", "announce.conf:1: port must be a number from 1 to 65535"},
        {"port = 99999999999999999999", "announce.conf:1: port must be a number from 1 to 65535"},
        {"server-port = 0", "announce.conf:1: server-port must be a number from 1 to 65535"},
        {"ttl = 9", "announce.conf:1: ttl must be a number of seconds from 10 to 86400"},
        {"ttl = 86401", "announce.conf:1: ttl must be a number of seconds from 10 to 86400"},
        {"path = api/discovery",
         "announce.conf:1: path must start with / and be at most 250 bytes without spaces"},
        {"path =",
         "announce.conf:1: path must start with / and be at most 250 bytes without spaces"},
        {"path = /api discovery",
         "announce.conf:1: path must start with / and be at most 250 bytes without spaces"},
        {"path = " + long_path,
         "announce.conf:1: path must start with / and be at most 250 bytes without spaces"},
        {"name =", "announce.conf:1: name must be a template of printable UTF-8 text"},
        {"name = a\x01b", "announce.conf:1: name must be a template of printable UTF-8 text"},
        {"name = caf\xc3", "announce.conf:1: name must be a template of printable UTF-8 text"},
        {"name = \xc0\xaf", "announce.conf:1: name must be a template of printable UTF-8 text"},
        {"name = \xed\xa0\x80", "announce.conf:1: name must be a template of printable UTF-8 "
                                "text"},
        {"name = \xf4\x90\x80\x80", "announce.conf:1: name must be a template of printable "
                                    "UTF-8 text"},
        {long_name, "announce.conf:1: name is longer than an instance name may be (63 bytes "
                    "besides %h)"},
        {"domain = plant..example",
         "announce.conf:1: domain must be a DNS name, as plant.example, or empty"},
        {"domain = -plant.example",
         "announce.conf:1: domain must be a DNS name, as plant.example, or empty"},
        {"domain = plant_example",
         "announce.conf:1: domain must be a DNS name, as plant.example, or empty"},
        {"server = ns1.plant.example", "announce.conf:1: server must be an IPv4 or IPv6 address"},
        {"server = 192.0.2.256", "announce.conf:1: server must be an IPv4 or IPv6 address"},
        {"key-file = site.key", "announce.conf:1: key-file must be an absolute path"},
        {"host = hall.7", "announce.conf:1: host must be one DNS label of letters, digits and "
                          "hyphens"},
        {std::string("port = 80\nname = a\0b\n", 22), "announce.conf:2: not text"},
        {"domain = plant.example\nkey-file = /k", "announce.conf: domain is set but server is not"},
        {"domain = plant.example\nserver = 192.0.2.1",
         "announce.conf: domain is set but key-file is not"},
    };
    for (const Case &c : cases) {
        AnnounceConfig config;
        // A port that is neither the default nor set by a case. It shows that keys accepted before
        // the refusal are not written either: "port = 80" followed by "port = 81" must still leave
        // 1234.
        config.port = 1234;
        std::string message;
        EXPECT_FALSE(parse(c.text, config, message)) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_EQ(config.port, 1234) << "a refused file leaves the configuration: " << c.text;
    }
}

// One path goes through three states: a file refused on its second line, the same file rewritten
// and accepted, and no file at all.
TEST(Config, LoadReadsTheFileOrSaysWhyNot)
{
    char path[] = "/tmp/tessarin-announce-conf.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "port = 8080\nttl = 0\n";
    // The - 1 leaves out the literal's terminating NUL, which the parser would refuse as not text.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    AnnounceConfig c;
    std::string message;
    EXPECT_FALSE(load_config(path, "machine", c, message));
    EXPECT_EQ(message, std::string(path) + ":2: ttl must be a number of seconds from 10 to 86400");
    EXPECT_EQ(c.port, 80);

    FILE *f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fputs("port = 8080\n", f);
    fclose(f);
    EXPECT_TRUE(load_config(path, "machine", c, message)) << message;
    EXPECT_EQ(c.port, 8080);
    unlink(path);

    EXPECT_FALSE(load_config(path, "machine", c, message));
    // A file that cannot be opened is reported with the system's error text and no line number.
    EXPECT_EQ(message, std::string(path) + ": No such file or directory");
}

TEST(Config, TemplateReplacesEachPercentH)
{
    // Only a percent sign directly followed by a small h is replaced. In "%%h" the first sign is
    // followed by another one and stays, the second is replaced, which gives "%x"; "%H" and a
    // percent sign at the end stay too.
    struct Case {
        const char *name_template, *host, *expected;
    } cases[] = {
        {"Tessarin on %h", "dev0", "Tessarin on dev0"},
        {"%h", "dev0", "dev0"},
        {"%h and %h", "a", "a and a"},
        {"no host", "dev0", "no host"},
        {"100% on %h", "dev0", "100% on dev0"},
        {"%%h", "x", "%x"},
        {"ends in %", "dev0", "ends in %"},
        {"%H stays", "dev0", "%H stays"},
    };
    const std::string long_host(70, 'h');
    for (const Case &c : cases)
        EXPECT_EQ(instance_name(c.name_template, c.host), c.expected) << c.name_template;
    // A host name that makes it too long: cut to 63 bytes, never inside a character.
    EXPECT_EQ(instance_name("%h", long_host), long_host.substr(0, 63));
    // Two characters of three bytes each. After 61 letters only two of the 63 bytes are left, so
    // neither fits; after 60 letters exactly three are left, so the first is kept and the second
    // dropped.
    const std::string euros = "\xe2\x82\xac\xe2\x82\xac";
    EXPECT_EQ(instance_name(std::string(61, 'a') + "%h", euros), std::string(61, 'a'))
        << "a character that would straddle the bound is left out whole";
    EXPECT_EQ(instance_name(std::string(60, 'a') + "%h", euros),
              std::string(60, 'a') + "\xe2\x82\xac");
}

} // namespace
