// The site DNS part's plain functions: the key file, the updates' contents read back with
// ldns, the reading of answers, the retry schedule and the once-per-cause log, the host's
// addresses and the configuration's names.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "address_watch.h"
#include "addresses.h"
#include "dns_exchange.h"
#include "dns_retry.h"
#include "dns_update.h"
#include "ldns_handles.h"
#include "tsig_key.h"

namespace
{

// Written into the key files and also given to ldns for signing and checking, in the base64 form
// that ldns takes. The parser must pass it on unchanged, since the tests compare the parsed secret
// with this text.
const char *const secret256 = "T0pIBy5qzRa8E1Hxte+vjSEijczltWO/aROfyD6O4LR=";

// The algorithm carries its trailing dot, the form that parse_tsig_key produces and that ldns
// expects for its TSIG calls.
TsigKey test_key(const char *algorithm = "hmac-sha256.")
{
    return TsigKey{"dev0.plant.example", algorithm, secret256};
}

// ---- the key file

struct KeyCase {
    const char *what;
    std::string text;
    const char *name;
    const char *algorithm;
};

TEST(TsigKeyFile, ReadsWhatTsigKeygenWritesAndLooserLayouts)
{
    // Quotes around the name and the algorithm are optional and the clauses may come in either
    // order. The algorithm is expected in lower case with a dot added, so HMAC-SHA1 becomes
    // "hmac-sha1."; the name is kept as written, with or without its own dot. In the third case
    // the word "algorithm" also stands inside a comment, where it must not start a clause.
    const KeyCase cases[] = {
        {"tsig-keygen's own layout",
         "key \"dev0\" {\n\talgorithm hmac-sha256;\n\tsecret \"" + std::string(secret256) +
             "\";\n};\n",
         "dev0", "hmac-sha256."},
        {"all on one line, no blanks",
         "key \"dev0.plant.example.\"{algorithm hmac-sha512;secret \"" + std::string(secret256) +
             "\";};",
         "dev0.plant.example.", "hmac-sha512."},
        {"comments of every kind, secret first, a bare name",
         "# made by hand\nkey dev-7 { // the device's\n  secret \"" + std::string(secret256) +
             "\"; /* its\nalgorithm */ algorithm HMAC-SHA1;\n}; # end\n",
         "dev-7", "hmac-sha1."},
        {"a quoted algorithm, CRLF lines",
         "key \"k\" {\r\n algorithm \"hmac-sha256\";\r\n secret \"" + std::string(secret256) +
             "\";\r\n};\r\n",
         "k", "hmac-sha256."},
    };
    for (const KeyCase &c : cases) {
        TsigKey key;
        std::string message;
        EXPECT_TRUE(parse_tsig_key(c.text, "k.key", key, message)) << c.what << ": " << message;
        EXPECT_EQ(key.name, c.name) << c.what;
        EXPECT_EQ(key.algorithm, c.algorithm) << c.what;
        EXPECT_EQ(key.secret, secret256) << c.what;
    }
}

TEST(TsigKeyFile, RefusesWithFileAndLine)
{
    // The valid secret clause. It holds no line break, so adding it to a case does not shift the
    // line that the message must name.
    const std::string s = std::string("secret \"") + secret256 + "\";";
    const struct {
        const char *what;
        std::string text;
        const char *message;
    } cases[] = {
        {"an empty file", "", "k.key:1: expected key, found the end of the file"},
        {"another statement", "\n\noptions { };", "k.key:3: expected key, found \"options\""},
        {"no name", "key { algorithm hmac-sha256; " + s + " };",
         "k.key:1: expected the key's name, found \"{\""},
        {"a name that is no DNS name", "key \"a..b\" { algorithm hmac-sha256; " + s + " };",
         "k.key:1: the key's name \"a..b\" is not a DNS name"},
        {"no brace", "key \"k\"\nalgorithm hmac-sha256;",
         "k.key:2: expected \"{\" after the key's name, found \"algorithm\""},
        {"an unknown clause", "key \"k\" {\n algorithm hmac-sha256;\n keydata \"x\";\n};",
         "k.key:3: unknown clause \"keydata\" (algorithm or secret)"},
        {"hmac-md5", "key \"k\" {\n algorithm hmac-md5;\n " + s + "\n};",
         "k.key:2: algorithm \"hmac-md5\" is not accepted (hmac-sha256, hmac-sha512, "
         "hmac-sha1)"},
        {"an unknown algorithm", "key \"k\" { algorithm ed25519; " + s + " };",
         "k.key:1: algorithm \"ed25519\" is not accepted (hmac-sha256, hmac-sha512, "
         "hmac-sha1)"},
        {"a secret not base64", "key \"k\" {\n algorithm hmac-sha256;\n secret \"no*base64\";\n};",
         "k.key:3: the secret is not base64"},
        {"an empty secret", "key \"k\" { algorithm hmac-sha256; secret \"\"; };",
         "k.key:1: the secret is not base64"},
        {"no secret", "key \"k\" {\n algorithm hmac-sha256;\n};", "k.key:3: the key has no secret"},
        {"no algorithm", "key \"k\" {\n " + s + "\n};", "k.key:3: the key has no algorithm"},
        {"the algorithm twice",
         "key \"k\" {\n algorithm hmac-sha256;\n " + s + "\n algorithm hmac-sha1;\n};",
         "k.key:4: algorithm given twice (first on line 2)"},
        {"a value without its semicolon", "key \"k\" {\n algorithm hmac-sha256\n " + s + "\n};",
         "k.key:3: expected \";\" after the algorithm, found \"secret\""},
        {"a quote never closed", "key \"k {\n algorithm hmac-sha256;",
         "k.key:1: a quoted text that never ends"},
        {"a comment never closed", "key \"k\" {\n /* algorithm\n hmac-sha256; };",
         "k.key:2: a comment that never ends"},
        {"a brace never closed", "key \"k\" {\n algorithm hmac-sha256;\n " + s + "\n",
         "k.key:4: the key's \"{\" on line 1 is never closed"},
        {"no closing semicolon", "key \"k\" { algorithm hmac-sha256; " + s + " }\n",
         "k.key:2: expected \";\" after the key's \"}\", found the end of the file"},
        {"a second key",
         "key \"k\" { algorithm hmac-sha256; " + s + " };\nkey \"j\" { algorithm hmac-sha256; " +
             s + " };",
         "k.key:2: a second key: the file holds one"},
        {"something after the key", "key \"k\" { algorithm hmac-sha256; " + s + " };\n};",
         "k.key:2: expected the end of the file, found \"}\""},
        {"a NUL byte", std::string("key \"k\" {\n\0", 11), "k.key:2: an unexpected byte 0"},
    };
    for (const auto &c : cases) {
        // The name serves as a marker: a refusal must leave the caller's key alone, even when the
        // fault comes after a whole valid key, as in the case of a second one.
        TsigKey key{"untouched", "", ""};
        std::string message;
        EXPECT_FALSE(parse_tsig_key(c.text, "k.key", key, message)) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_EQ(key.name, "untouched") << c.what;
    }
}

// Gives each test a directory of its own, removed with its contents afterwards, because the checks
// of permissions and file type need real files. SetUp makes the directory before write can put a
// key file into it.
class KeyFileOnDisk : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so it needs a string it may write to; the result
        // becomes the directory's path.
        std::string templ = ::testing::TempDir() + "tessarin-key-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Returns the path of a valid key file with the given mode. The checks are EXPECT ones because
    // gtest's ASSERT macros return without a value and so cannot be used in a function that
    // returns one.
    std::string write(const char *name, mode_t mode)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            fprintf(f, "key \"dev0\" {\n\talgorithm hmac-sha256;\n\tsecret \"%s\";\n};\n",
                    secret256);
            fclose(f);
        }
        // Set explicitly after writing, because a file created by fopen gets its mode from the
        // umask, and the cases depend on the exact bits.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

TEST_F(KeyFileOnDisk, ReadOnlyWhenItsUsersAlone)
{
    // A single read or write bit of the group or of others is enough for a refusal, as 0640, 0620,
    // 0604 and 0602 show one by one. The owner's bits do not matter, not even execute in 0700.
    const struct {
        mode_t mode;
        bool accepted;
    } cases[] = {
        {0600, true},  {0400, true},  {0700, true},  {0640, false}, {0620, false},
        {0604, false}, {0602, false}, {0644, false}, {0666, false},
    };
    for (const auto &c : cases) {
        // The mode, in decimal, is part of the name (0600 gives "k384"), so each case has a new
        // file and none reopens the read-only one of 0400 for writing.
        std::string path = write(("k" + std::to_string(c.mode)).c_str(), c.mode);
        TsigKey key;
        std::string message;
        EXPECT_EQ(read_tsig_key(path.c_str(), key, message), c.accepted)
            << std::oct << c.mode << ": " << message;
        if (c.accepted) {
            EXPECT_EQ(key.name, "dev0");
        } else {
            char mode[8];
            // The message shows the mode in octal with four digits, as chmod takes it, for
            // instance 0640.
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
            EXPECT_EQ(message, path + ": readable or writable by group or others (mode " + mode +
                                   "): the key must be its user's alone (chmod 600)");
        }
    }
}

TEST_F(KeyFileOnDisk, RefusesWhatIsNoKeyFile)
{
    // The reading can stop at three stages, each with its own kind of message: opening the path,
    // finding that it is no regular file, and parsing the text. Only the last has a line number.
    TsigKey key;
    std::string message;
    std::string missing = dir + "/missing.key";
    EXPECT_FALSE(read_tsig_key(missing.c_str(), key, message));
    EXPECT_EQ(message, missing + ": No such file or directory");
    EXPECT_FALSE(read_tsig_key(dir.c_str(), key, message));
    EXPECT_EQ(message, dir + ": not a regular file");
    std::string bad = dir + "/bad.key";
    FILE *f = fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("key \"k\" {\n algorithm hmac-md5;\n};\n", f);
    fclose(f);
    // With these permissions the file passes the check of its mode, so the refusal can come only
    // from its text.
    ASSERT_EQ(chmod(bad.c_str(), 0600), 0);
    EXPECT_FALSE(read_tsig_key(bad.c_str(), key, message));
    EXPECT_EQ(message, bad + ":2: algorithm \"hmac-md5\" is not accepted (hmac-sha256, "
                             "hmac-sha512, hmac-sha1)");
}

// ---- the updates

const DnsNames names{"plant.example", "dev0"};

// One address of each family, so that a refresh adds exactly one A and one AAAA record.
HostAddresses two_addresses()
{
    HostAddresses a;
    a.v4.push_back({192, 0, 2, 10});
    a.v6.push_back({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10});
    return a;
}

// The default instance name contains blanks, which makes the escapes in the owner names part of
// the comparison.
DnsRecords records(const std::string &instance = "Tessarin on dev0")
{
    return DnsRecords{
        instance, 8080, {"txtvers=1", "path=/tessarin", "token=ab12"}, two_addresses()};
}

// A record as one line: owner, TTL, class, type, data, as ldns prints it with single spaces.
std::string line(const ldns_rr *rr)
{
    // ldns separates the fields with tabs and ends the record with a newline; both are evened out
    // so that an expectation is one plain string. CStr owns the text that ldns allocated.
    CStr text(ldns_rr2str(rr));
    std::string out;
    for (const char *p = text.get(); *p; p++)
        if (*p != '\n')
            out += *p == '\t' ? ' ' : *p;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// A null list gives an empty vector, so a section that is absent compares equal to an empty one.
std::vector<std::string> lines(const ldns_rr_list *list)
{
    std::vector<std::string> out;
    for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); i++)
        out.push_back(line(ldns_rr_list_rr(list, i)));
    return out;
}

// The update read back from its wire bytes.
LdnsPktPtr parsed(const DnsUpdate &u)
{
    // Stays null when the bytes cannot be read; the failure is recorded here, but the caller still
    // has to check before using the packet.
    LdnsPktPtr pkt;
    EXPECT_EQ(ldns_wire2pkt(out_ptr(pkt), u.wire.data(), u.wire.size()), LDNS_STATUS_OK);
    return pkt;
}

// Builds a refresh with the id 0x1234, which AnswerSpec uses by default as well, so that its
// answers match the request. An empty old means that no earlier instance name has to be removed.
DnsUpdate refresh(const DnsRecords &r, const std::string &old = "", uint32_t ttl = 120,
                  const TsigKey &key = test_key())
{
    DnsUpdate u;
    DnsCause cause{};
    std::string why;
    EXPECT_TRUE(build_refresh(names, r, old, ttl, key, 0x1234, u, cause, why)) << why;
    return u;
}

// The default instance as ldns prints it: a blank inside a label becomes \032, its byte value in
// decimal.
const char *const instance_owner = "Tessarin\\032on\\032dev0._tessarin._tcp.plant.example.";

TEST(DnsUpdate, RefreshDeletesTheDevicesSetsAndAddsItsRecords)
{
    DnsUpdate u = refresh(records());
    LdnsPktPtr pkt = parsed(u);
    ASSERT_TRUE(pkt);
    // A dynamic update gives the sections of a DNS message another meaning: the question holds the
    // zone, the answer section the prerequisites and the authority section the changes.
    EXPECT_EQ(ldns_pkt_get_opcode(pkt.get()), LDNS_PACKET_UPDATE);
    EXPECT_EQ(ldns_pkt_id(pkt.get()), 0x1234);
    EXPECT_EQ(lines(ldns_pkt_question(pkt.get())),
              std::vector<std::string>{"plant.example. IN SOA"});
    EXPECT_EQ(lines(ldns_pkt_answer(pkt.get())), std::vector<std::string>{}); // no prerequisite
    const std::string i = instance_owner;
    // The deletes must come before the adds, since the server applies the changes in order and
    // would otherwise remove the new records again. Class ANY with TTL 0 and no data deletes a
    // whole set; "\# 0" is how ldns prints the missing data. The PTR is only added, because that
    // name's set also lists other instances.
    EXPECT_EQ(lines(ldns_pkt_authority(pkt.get())),
              (std::vector<std::string>{
                  i + " 0 ANY SRV \\# 0",
                  i + " 0 ANY TXT \\# 0",
                  "dev0.plant.example. 0 ANY A \\# 0",
                  "dev0.plant.example. 0 ANY AAAA \\# 0",
                  i + " 120 IN SRV 0 0 8080 dev0.plant.example.",
                  i + " 120 IN TXT \"txtvers=1\" \"path=/tessarin\" \"token=ab12\"",
                  "dev0.plant.example. 120 IN A 192.0.2.10",
                  "dev0.plant.example. 120 IN AAAA 2001:db8::10",
                  "_tessarin._tcp.plant.example. 120 IN PTR " + i,
              }));
    // ldns takes the TSIG record out of the additional section when it reads a packet and keeps it
    // apart, so it has an accessor of its own. Its owner is the key's name and its first data
    // field the algorithm.
    ldns_rr *tsig = ldns_pkt_tsig(pkt.get());
    ASSERT_NE(tsig, nullptr);
    CStr owner(ldns_rdf2str(ldns_rr_owner(tsig)));
    EXPECT_STREQ(owner.get(), "dev0.plant.example.");
    CStr algorithm(ldns_rdf2str(ldns_rr_rdf(tsig, 0)));
    EXPECT_STREQ(algorithm.get(), "hmac-sha256.");
    EXPECT_LE(u.wire.size(), max_update_bytes);
}

TEST(DnsUpdate, APtrSetIsNeverDeletedWholeAndOnlyItsOwnRecordOnWithdraw)
{
    // Both updates are built before the loop, and the second is examined again after it for the
    // order of its deletes.
    const struct {
        const char *what;
        DnsUpdate update;
        size_t ptr_deletes; // class NONE, of this device's instance(s)
    } cases[] = {
        {"a refresh", refresh(records()), 0},
        {"a renamed instance", refresh(records("New name"), "Tessarin on dev0"), 1},
    };
    for (const auto &c : cases) {
        LdnsPktPtr pkt = parsed(c.update);
        ASSERT_TRUE(pkt) << c.what;
        size_t none = 0;
        ldns_rr_list *updates = ldns_pkt_authority(pkt.get());
        for (size_t k = 0; k < ldns_rr_list_rr_count(updates); k++) {
            ldns_rr *rr = ldns_rr_list_rr(updates, k);
            if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_PTR)
                continue;
            // Class ANY would delete the entire PTR set, with the entries of other instances in
            // it. Class NONE deletes just the record whose data matches, so a rename needs exactly
            // one of them and a plain refresh none.
            EXPECT_NE(ldns_rr_get_class(rr), LDNS_RR_CLASS_ANY) << c.what << ": " << line(rr);
            none += ldns_rr_get_class(rr) == LDNS_RR_CLASS_NONE;
        }
        EXPECT_EQ(none, c.ptr_deletes) << c.what;
    }
    const std::string i = instance_owner;
    // A rename begins by removing what stands under the old name: its SRV and TXT sets, then its
    // one PTR record. A missing step would leave the old instance listed beside the new one.
    LdnsPktPtr renamed = parsed(cases[1].update);
    std::vector<std::string> got = lines(ldns_pkt_authority(renamed.get()));
    // Keeps the range of three elements below from reaching past the end of a shorter list.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
              (std::vector<std::string>{i + " 0 ANY SRV \\# 0", i + " 0 ANY TXT \\# 0",
                                        "_tessarin._tcp.plant.example. 0 NONE PTR " + i}));
}

TEST(DnsUpdate, WithdrawDeletesTheDevicesSetsAndItsOnePtrRecord)
{
    DnsUpdate u;
    DnsCause cause{};
    std::string why;
    ASSERT_TRUE(build_withdraw(names, {"Tessarin on dev0"}, test_key(), 7, u, cause, why)) << why;
    LdnsPktPtr pkt = parsed(u);
    ASSERT_TRUE(pkt);
    const std::string i = instance_owner;
    // Unlike a refresh, a withdrawal consists of deletes alone. The host's address sets go as
    // well, but the PTR is removed by its exact data, with class NONE, so that the other instances
    // in the set stay.
    EXPECT_EQ(lines(ldns_pkt_authority(pkt.get())),
              (std::vector<std::string>{
                  i + " 0 ANY SRV \\# 0",
                  i + " 0 ANY TXT \\# 0",
                  "_tessarin._tcp.plant.example. 0 NONE PTR " + i,
                  "dev0.plant.example. 0 ANY A \\# 0",
                  "dev0.plant.example. 0 ANY AAAA \\# 0",
              }));
    EXPECT_NE(ldns_pkt_tsig(pkt.get()), nullptr);
}

// The instance's first label, as bytes, read back from the PTR's data.
std::string ptr_target_label(const DnsUpdate &u)
{
    LdnsPktPtr pkt = parsed(u);
    ldns_rr_list *updates = pkt ? ldns_pkt_authority(pkt.get()) : nullptr;
    for (size_t k = 0; updates && k < ldns_rr_list_rr_count(updates); k++) {
        ldns_rr *rr = ldns_rr_list_rr(updates, k);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_PTR)
            continue;
        // The label is a new object that ldns allocates, hence the owning pointer. Its data start
        // with a length byte followed by that many bytes of text: "dev0" is the byte 4 and then
        // its four letters.
        LdnsRdfPtr first(ldns_dname_label(ldns_rr_rdf(rr, 0), 0));
        const uint8_t *d = ldns_rdf_data(first.get());
        return std::string(reinterpret_cast<const char *>(d + 1), d[0]);
    }
    // Reached when the update cannot be read or holds no PTR. An instance name has at least one
    // byte, so an empty result cannot be mistaken for a real label.
    return "";
}

TEST(DnsUpdate, InstanceLabelsKeepTheirBytes)
{
    // The owner is the printed form, in which a dot inside the label, a backslash and a semicolon
    // get a backslash, and other special bytes their decimal value: the two bytes of "ü" become
    // \195\188. A quote stays as it is. A null owner leaves out the comparison of the text.
    const struct {
        const char *what;
        std::string instance;
        const char *owner;
    } cases[] = {
        {"spaces", "Tessarin on dev0", instance_owner},
        {"dots stay in the one label", "v1.2 hall.3",
         "v1\\.2\\032hall\\.3._tessarin._tcp.plant.example."},
        {"UTF-8", "Büro 3", "B\\195\\188ro\\0323._tessarin._tcp.plant.example."},
        {"quotes, backslash, semicolon", "a\"b\\c;d",
         "a\"b\\\\c\\;d._tessarin._tcp.plant.example."},
        {"63 bytes", std::string(63, 'x'), nullptr},
    };
    for (const auto &c : cases) {
        DnsUpdate u = refresh(records(c.instance));
        // Compares the bytes on the wire, not the printed form, so a change that the escaping
        // might cover up would still show.
        EXPECT_EQ(ptr_target_label(u), c.instance) << c.what;
        if (c.owner) {
            EXPECT_EQ(instance_name_text(names, c.instance), c.owner) << c.what;
        }
    }
}

TEST(DnsUpdate, RefusesWhatDnsCannotHold)
{
    // The last case keeps every string within 255 bytes, so only the total size can be refused.
    // Six strings of 250 bytes take 251 each with their length byte, 1506 together; the rest of
    // the message brings it to 1744, over the limit of 1232.
    const struct {
        const char *what;
        DnsRecords r;
        DnsCause cause;
        const char *why;
    } cases[] = {
        {"an empty instance", records(""), DnsCause::bad_records,
         "the instance's name must be 1 to 63 bytes"},
        {"a 64-byte instance", records(std::string(64, 'x')), DnsCause::bad_records,
         "the instance's name must be 1 to 63 bytes"},
        {"a 256-byte TXT string", DnsRecords{"i", 80, {"a=1", std::string(256, 'b')}, {}},
         DnsCause::bad_records, "a TXT string of 256 bytes, at most 255"},
        {"more than a datagram",
         DnsRecords{"i", 80, std::vector<std::string>(6, std::string(250, 't')), {}},
         DnsCause::too_large, "1744 bytes, at most 1232"},
    };
    for (const auto &c : cases) {
        DnsUpdate u;
        DnsCause cause{};
        std::string why;
        EXPECT_FALSE(build_refresh(names, c.r, "", 120, test_key(), 1, u, cause, why)) << c.what;
        EXPECT_EQ(cause, c.cause) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
    }
}

TEST(DnsUpdate, EdgesOfWhatItHolds)
{
    // No TXT: one empty string, as DNS-SD writes an empty TXT; a 255-byte string fits; the
    // TTL given is the adds' one.
    DnsRecords r{"i", 80, {}, {}};
    LdnsPktPtr pkt = parsed(refresh(r, "", 3600));
    ASSERT_TRUE(pkt);
    std::vector<std::string> got = lines(ldns_pkt_authority(pkt.get()));
    const std::string i = "i._tessarin._tcp.plant.example.";
    // With no addresses given, the A and AAAA sets are still deleted and nothing is added for
    // them, so addresses that the host no longer has disappear from the zone.
    EXPECT_EQ(got, (std::vector<std::string>{
                       i + " 0 ANY SRV \\# 0", i + " 0 ANY TXT \\# 0",
                       "dev0.plant.example. 0 ANY A \\# 0", "dev0.plant.example. 0 ANY AAAA \\# 0",
                       i + " 3600 IN SRV 0 0 80 dev0.plant.example.", i + " 3600 IN TXT \"\"",
                       "_tessarin._tcp.plant.example. 3600 IN PTR " + i}));
    r.txt = {std::string(255, 'z')};
    // 255 is the largest length that a TXT string's single length byte can state. A label that is
    // not empty shows that the update was built and can be read back.
    EXPECT_NE(ptr_target_label(refresh(r)), "");
}

TEST(DnsUpdate, EachAlgorithmSignsWhatItsKeyVerifies)
{
    for (const char *algorithm : {"hmac-sha256.", "hmac-sha512.", "hmac-sha1."}) {
        DnsUpdate u = refresh(records(), "", 120, test_key(algorithm));
        LdnsPktPtr pkt = parsed(u);
        ASSERT_TRUE(pkt) << algorithm;
        // Computes the MAC again over the bytes as they would be sent. The last argument is null
        // because a request has no earlier message whose MAC it would include; an answer does.
        EXPECT_TRUE(ldns_pkt_tsig_verify(pkt.get(), u.wire.data(), u.wire.size(),
                                         "dev0.plant.example", secret256, nullptr))
            << algorithm;
        // The counter-check with a wrong secret: without it, a verification that accepts
        // everything would pass this test too.
        EXPECT_FALSE(ldns_pkt_tsig_verify(pkt.get(), u.wire.data(), u.wire.size(),
                                          "dev0.plant.example",
                                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", nullptr))
            << algorithm;
    }
}

// ---- the answers

struct AnswerSpec {
    // The defaults describe a correctly signed success for the request of refresh, whose id this
    // one must equal. A case sets just the field in which its answer differs.
    uint16_t id = 0x1234;
    bool qr = true;
    ldns_pkt_opcode opcode = LDNS_PACKET_UPDATE;
    ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
    // The last two differ in what is wrong: other_secret signs with another key's secret, while
    // without_request_mac has the right secret but signs as if there had been no request.
    enum { signed_right, unsigned_, other_secret, without_request_mac } sign = signed_right;
};

// Plays the server's part: builds an answer with the given header fields, signs it if asked to,
// and returns its wire bytes for read_update_answer. It has no question or other records, so an
// unsigned one is a bare header.
std::vector<uint8_t> answer(const DnsUpdate &request, const AnswerSpec &s)
{
    LdnsPktPtr pkt(ldns_pkt_new());
    ldns_pkt_set_id(pkt.get(), s.id);
    ldns_pkt_set_qr(pkt.get(), s.qr);
    ldns_pkt_set_opcode(pkt.get(), s.opcode);
    ldns_pkt_set_rcode(pkt.get(), static_cast<uint8_t>(s.rcode));
    const char *secret = s.sign == AnswerSpec::other_secret
                             ? "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
                             : secret256;
    if (s.sign != AnswerSpec::unsigned_) {
        // The signature of an answer also covers the MAC of its request, which ties it to that one
        // request; this is why DnsUpdate keeps the MAC. The signature must be added last, since a
        // later change to the packet would make it invalid.
        EXPECT_EQ(ldns_pkt_tsig_sign(pkt.get(), "dev0.plant.example", secret, 300, "hmac-sha256.",
                                     s.sign == AnswerSpec::without_request_mac ? nullptr
                                                                               : request.mac.get()),
                  LDNS_STATUS_OK);
    }
    // ldns allocates the buffer. LdnsWirePtr takes it over before the bytes are copied, so it is
    // freed on return.
    uint8_t *raw = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&raw, pkt.get(), &size), LDNS_STATUS_OK);
    LdnsWirePtr wire(raw);
    return std::vector<uint8_t>(wire.get(), wire.get() + size);
}

// An unsigned answer carrying a TSIG record with error (BADKEY, BADSIG) and no MAC, as a
// server sends when it cannot sign.
std::vector<uint8_t> tsig_error_answer(const DnsUpdate &request, uint16_t error)
{
    AnswerSpec s;
    s.rcode = LDNS_RCODE_NOTAUTH;
    s.sign = AnswerSpec::unsigned_;
    // The unsigned answer is a header without records, so a TSIG record can simply be appended to
    // it. ldns would sign a record it makes itself, hence the bytes by hand. The header's count of
    // additional records must be raised at the end, or the appended record would not be read as
    // part of the message.
    std::vector<uint8_t> w = answer(request, s);
    // The literal is split because a hex escape takes in every hex digit that follows: in
    // "\x04dev0" the d and e would become part of the number. The terminating zero, which sizeof
    // counts, serves as the root label.
    const uint8_t key_name[] = "\x04"
                               "dev0\x05"
                               "plant\x07"
                               "example";
    const uint8_t algorithm[] = "\x0bhmac-sha256";
    std::vector<uint8_t> rdata(algorithm, algorithm + sizeof algorithm); // with the root label
    // The error is written with its high byte first, as numbers stand on the wire: 17 becomes the
    // bytes 0 and 17.
    const uint8_t rest[] = {0,
                            0,
                            0x65,
                            0x92,
                            0,
                            0,
                            1,
                            0x2c,
                            0,
                            0,
                            0x12,
                            0x34,
                            static_cast<uint8_t>(error >> 8),
                            static_cast<uint8_t>(error),
                            0,
                            0};
    rdata.insert(rdata.end(), rest, rest + sizeof rest);
    w.insert(w.end(), key_name, key_name + sizeof key_name);
    // The data length is filled in as a single byte after a zero, which holds as long as the data
    // stay below 256 bytes; here they are 13 for the algorithm and 16 for the rest, 29 in all.
    const uint8_t head[] = {0, 250, 0, 255, 0, 0, 0, 0, 0, static_cast<uint8_t>(rdata.size())};
    w.insert(w.end(), head, head + sizeof head);
    w.insert(w.end(), rdata.begin(), rdata.end());
    w[11] = 1; // ARCOUNT
    return w;
}

TEST(DnsAnswer, SignedAnswersSayWhatTheServerDid)
{
    DnsUpdate request = refresh(records());
    TsigKey key = test_key();
    // All of these are correctly signed, so each counts as verified even when the server refuses
    // the update. Three codes have a cause of their own; the others share other_rcode, and only
    // then does detail give the code's name.
    const struct {
        const char *what;
        ldns_pkt_rcode rcode;
        bool ok;
        DnsCause cause;
        const char *detail;
    } cases[] = {
        {"NOERROR", LDNS_RCODE_NOERROR, true, DnsCause{}, ""},
        {"NOTAUTH", LDNS_RCODE_NOTAUTH, false, DnsCause::notauth, ""},
        {"REFUSED", LDNS_RCODE_REFUSED, false, DnsCause::refused, ""},
        {"SERVFAIL", LDNS_RCODE_SERVFAIL, false, DnsCause::servfail, ""},
        {"FORMERR", LDNS_RCODE_FORMERR, false, DnsCause::other_rcode, "FORMERR"},
        {"NOTZONE", LDNS_RCODE_NOTZONE, false, DnsCause::other_rcode, "NOTZONE"},
    };
    for (const auto &c : cases) {
        AnswerSpec s;
        s.rcode = c.rcode;
        std::vector<uint8_t> w = answer(request, s);
        DnsAnswer a = read_update_answer(w.data(), w.size(), request, key);
        EXPECT_EQ(a.kind, AnswerKind::verified) << c.what;
        EXPECT_EQ(a.ok, c.ok) << c.what;
        // A successful answer has no cause, so the field is compared only for failures.
        if (!c.ok) {
            EXPECT_EQ(a.cause, c.cause) << c.what;
        }
        EXPECT_EQ(a.detail, c.detail) << c.what;
    }
}

TEST(DnsAnswer, WhatIsNotSignedOrNotOursIsNotTaken)
{
    DnsUpdate request = refresh(records());
    TsigKey key = test_key();
    // The kinds set apart why an answer is not taken. A missing or wrong signature makes it
    // unverified, even with NOERROR. TSIG errors 16, 17 and 18 are the server's complaint about
    // the signature, the key or the time. What does not match the request, or cannot be read at
    // all, is ignored, so it does not count as the server's answer.
    const struct {
        const char *what;
        std::vector<uint8_t> wire;
        AnswerKind kind;
        DnsCause cause;
    } cases[] = {
        {"unsigned NOERROR", answer(request, {.sign = AnswerSpec::unsigned_}),
         AnswerKind::unverified, DnsCause::unverified},
        {"signed with another secret", answer(request, {.sign = AnswerSpec::other_secret}),
         AnswerKind::unverified, DnsCause::unverified},
        {"signed without the request's MAC",
         answer(request, {.sign = AnswerSpec::without_request_mac}), AnswerKind::unverified,
         DnsCause::unverified},
        {"BADKEY", tsig_error_answer(request, 17), AnswerKind::key_error, DnsCause::badkey},
        {"BADSIG", tsig_error_answer(request, 16), AnswerKind::key_error, DnsCause::badsig},
        {"BADTIME", tsig_error_answer(request, 18), AnswerKind::key_error, DnsCause::badtime},
        {"another id", answer(request, {.id = 0x4321}), AnswerKind::ignored, DnsCause{}},
        {"a query, not an answer", answer(request, {.qr = false}), AnswerKind::ignored, DnsCause{}},
        {"another opcode", answer(request, {.opcode = LDNS_PACKET_QUERY}), AnswerKind::ignored,
         DnsCause{}},
        {"garbage", std::vector<uint8_t>{0x12, 0x34, 0x80}, AnswerKind::ignored, DnsCause{}},
        {"nothing", std::vector<uint8_t>{}, AnswerKind::ignored, DnsCause{}},
    };
    for (const auto &c : cases) {
        DnsAnswer a = read_update_answer(c.wire.data(), c.wire.size(), request, key);
        EXPECT_EQ(a.kind, c.kind) << c.what;
        EXPECT_FALSE(a.ok) << c.what;
        // An ignored packet says nothing about the update and so has no cause to compare.
        if (c.kind != AnswerKind::ignored) {
            EXPECT_EQ(a.cause, c.cause) << c.what;
        }
    }
}

// ---- retries and the log

TEST(DnsRetry, WaitDoublesFromOneSecondToFiveMinutes)
{
    // From the first failure on, the wait is two to the power of failures - 1 seconds, up to 300:
    // nine failures give 256, ten would give 512 and are cut to 300.
    const struct {
        unsigned failures;
        uint64_t seconds;
    } cases[] = {{0, 1},   {1, 1},    {2, 2},    {3, 4},     {5, 16},
                 {9, 256}, {10, 300}, {11, 300}, {1000, 300}};
    for (const auto &c : cases) {
        EXPECT_EQ(dns_retry_delay_usec(c.failures, 0), c.seconds * 1000000) << c.failures;
        // The jitter only shortens the wait, and by less than a quarter: with a value close to 1,
        // a wait of 4 seconds must come out between 3 and 4.
        uint64_t jittered = dns_retry_delay_usec(c.failures, 0.999);
        EXPECT_LT(jittered, c.seconds * 1000000) << c.failures;
        EXPECT_GT(jittered, c.seconds * 1000000 * 3 / 4) << c.failures;
    }
    EXPECT_EQ(dns_retry_delay_usec(3, -1), 4000000u); // a jitter out of range counts as none
    EXPECT_EQ(dns_retry_delay_usec(3, 1.5), 4000000u);
}

TEST(DnsRetry, EachCauseLoggedOnceUntilAnUpdateTakes)
{
    // Steps a and b are two different causes of failure, no answer and a refusal; ok is an update
    // that the server took.
    enum Step { a, b, ok };
    // Each step has one entry in logged. In a, b, a, b the second a stays silent because the state
    // remembers every cause since the last success, not just the latest one. A success clears
    // them, so the same cause is logged again afterwards. The failure count runs over all causes
    // together and also returns to zero with a success.
    const struct {
        const char *what;
        std::vector<Step> steps;
        std::vector<bool> logged;
        unsigned failures_at_end;
    } cases[] = {
        {"the first success is logged, a refresh is not", {ok, ok, ok}, {true, false, false}, 0},
        {"one cause again and again", {a, a, a, a}, {true, false, false, false}, 4},
        {"a second cause, then the first again", {a, b, a, b}, {true, true, false, false}, 4},
        {"the recovery is logged once, and the cause again after it",
         {a, a, ok, ok, a, ok},
         {true, false, true, false, true, true},
         0},
        {"failure first, then success", {b, ok, b}, {true, true, true}, 1},
    };
    for (const auto &c : cases) {
        // One state for the whole sequence, as each result depends on the steps before it.
        DnsLogState state;
        std::vector<bool> logged;
        for (Step s : c.steps)
            logged.push_back(s == ok ? dns_note_success(state)
                                     : dns_note_failure(state, s == a ? DnsCause::no_answer
                                                                      : DnsCause::refused));
        EXPECT_EQ(logged, c.logged) << c.what;
        EXPECT_EQ(state.failures, c.failures_at_end) << c.what;
    }
}

// ---- the host's addresses

sockaddr_storage address(const char *text)
{
    sockaddr_storage s{};
    // A colon occurs in IPv6 literals but not in IPv4 ones, so it decides the family; the storage
    // type has room for either structure.
    if (strchr(text, ':')) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s);
        in6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&s);
        in->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    }
    return s;
}

TEST(HostAddresses, OnlyGlobalOnesOfInterfacesUp)
{
    const unsigned up = IFF_UP | IFF_RUNNING;
    const struct {
        const char *address;
        unsigned flags;
        bool published;
    } cases[] = {
        {"192.0.2.10", up, true},
        {"10.1.2.3", up, true},
        {"192.0.2.10", 0, false},
        {"192.0.2.10", up | IFF_LOOPBACK, false},
        {"127.0.0.1", up, false},
        {"127.1.2.3", up, false},
        {"169.254.7.7", up, false},
        {"224.0.0.251", up, false},
        {"255.255.255.255", up, false},
        {"0.0.0.0", up, false},
        {"2001:db8::10", up, true},
        {"fd12:3456::1", up, true},
        {"::1", up, false},
        {"fe80::1", up, false},
        {"ff02::fb", up, false},
        {"::ffff:192.0.2.10", up, false},
        {"::", up, false},
        {"fec0::1", up, false},
    };
    for (const auto &c : cases) {
        sockaddr_storage s = address(c.address);
        EXPECT_EQ(address_published(reinterpret_cast<sockaddr *>(&s), c.flags), c.published)
            << c.address << " flags " << c.flags;
    }
    // getifaddrs lists interfaces that have no address with a null pointer, so null has to be
    // refused without being read.
    EXPECT_FALSE(address_published(nullptr, up));
}

TEST(HostAddresses, SortedOnceEachAndBounded)
{
    // Must be filled completely before the list below takes pointers to its elements, as growing
    // the vector later would move them.
    std::vector<sockaddr_storage> storage;
    std::vector<std::string> texts = {"192.0.2.9",   "fe80::1",     "192.0.2.3", "192.0.2.9",
                                      "2001:db8::2", "2001:db8::1", "127.0.0.1"};
    // These twelve and the two different ones above make 14 IPv4 addresses that could be
    // published, so the bound per family has something to cut.
    for (int k = 20; k < 32; k++)
        texts.push_back("198.51.100." + std::to_string(k));
    for (const std::string &t : texts)
        storage.push_back(address(t.c_str()));
    // Sized at once for the same reason: each entry points to the next, forming the linked list
    // that getifaddrs would give.
    std::vector<ifaddrs> list(texts.size());
    char name[] = "eth0";
    for (size_t k = 0; k < list.size(); k++) {
        list[k] = ifaddrs{};
        list[k].ifa_next = k + 1 < list.size() ? &list[k + 1] : nullptr;
        list[k].ifa_name = name;
        list[k].ifa_flags = IFF_UP;
        list[k].ifa_addr = reinterpret_cast<sockaddr *>(&storage[k]);
    }
    HostAddresses got = addresses_from(list.data());
    ASSERT_EQ(got.v4.size(), max_addresses_per_family);
    // The order is by bytes and not by the list: .3 comes before .9 although it was listed later.
    // The .9 was given twice but appears once, so the third place already belongs to
    // 198.51.100.20. The bound cuts after the sorting.
    EXPECT_EQ(got.v4[0], (std::array<uint8_t, 4>{192, 0, 2, 3}));
    EXPECT_EQ(got.v4[1], (std::array<uint8_t, 4>{192, 0, 2, 9}));
    EXPECT_EQ(got.v4[2], (std::array<uint8_t, 4>{198, 51, 100, 20}));
    ASSERT_EQ(got.v6.size(), 2u);
    // Only the last byte of these two differs; fe80::1 is gone because it is link-local.
    EXPECT_EQ(got.v6[0][15], 1);
    EXPECT_EQ(got.v6[1][15], 2);
    EXPECT_EQ(addresses_from(nullptr), HostAddresses{});
}

// Netlink messages of the given types and scopes, one after another as the kernel sends them.
std::vector<uint8_t> address_messages(const std::vector<std::pair<uint16_t, uint8_t>> &m)
{
    std::vector<uint8_t> out;
    for (auto [type, scope] : m) {
        // The buffer includes the padding up to the next message's alignment, whereas the length
        // in the header counts only header and payload. A reader rounds that length up, so the
        // next message must begin exactly there.
        std::vector<uint8_t> one(NLMSG_SPACE(sizeof(ifaddrmsg)));
        auto *h = reinterpret_cast<nlmsghdr *>(one.data());
        h->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
        h->nlmsg_type = type;
        reinterpret_cast<ifaddrmsg *>(NLMSG_DATA(h))->ifa_scope = scope;
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

TEST(AddressWatch, OnlyAddressesThatMayBePublishedAreChanges)
{
    // The scope decides: link and host scopes can hold no address to publish, the others can. One
    // message that matters is enough, even behind others that do not. Data too short to read count
    // as a change, so that a real one is not missed.
    const struct {
        const char *what;
        std::vector<uint8_t> data;
        bool matters;
    } cases[] = {
        {"a global address added", address_messages({{RTM_NEWADDR, RT_SCOPE_UNIVERSE}}), true},
        {"a global address removed", address_messages({{RTM_DELADDR, RT_SCOPE_UNIVERSE}}), true},
        {"a site-scope address", address_messages({{RTM_NEWADDR, RT_SCOPE_SITE}}), true},
        {"a link's own fe80:: address", address_messages({{RTM_NEWADDR, RT_SCOPE_LINK}}), false},
        {"a host-scope address", address_messages({{RTM_DELADDR, RT_SCOPE_HOST}}), false},
        {"not an address's message", address_messages({{RTM_NEWLINK, RT_SCOPE_UNIVERSE}}), false},
        {"a global one after link-local ones",
         address_messages({{RTM_NEWADDR, RT_SCOPE_LINK},
                           {RTM_NEWADDR, RT_SCOPE_LINK},
                           {RTM_NEWADDR, RT_SCOPE_UNIVERSE}}),
         true},
        {"too short to read", std::vector<uint8_t>{1, 2, 3}, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(address_messages_matter(c.data.data(), c.data.size()), c.matters) << c.what;
    // A message whose length cuts its address short counts.
    std::vector<uint8_t> cut = address_messages({{RTM_NEWADDR, RT_SCOPE_LINK}});
    // The stated length leaves two bytes of the address structure, which is too short to hold the
    // scope. The message has link scope and would not matter if it were read whole, so a true
    // result can come only from the shortened length.
    reinterpret_cast<nlmsghdr *>(cut.data())->nlmsg_len = NLMSG_LENGTH(2);
    EXPECT_TRUE(address_messages_matter(cut.data(), cut.size()));
}

// ---- the configuration's names and the server

TEST(SiteDnsConfig, NamesAnUpdateCanHold)
{
    // The domain may end in a dot, but the host must be a single label without one, of at most 63
    // bytes. The root alone is no domain here.
    const struct {
        DnsNames names;
        std::string why; // empty: accepted
    } cases[] = {
        {{"plant.example", "dev0"}, ""},
        {{"plant.example.", "dev-0"}, ""},
        {{"example", "a"}, ""},
        {{"", "dev0"}, "the domain \"\" is not a DNS name"},
        {{".", "dev0"}, "the domain \".\" is not a DNS name"},
        {{"a..b", "dev0"}, "the domain \"a..b\" is not a DNS name"},
        {{"plant.example", ""},
         "the host \"\" is not a host name's label (letters, digits, "
         "hyphens)"},
        {{"plant.example", "dev.0"},
         "the host \"dev.0\" is not a host name's label (letters, "
         "digits, hyphens)"},
        {{"plant.example", "-dev"},
         "the host \"-dev\" is not a host name's label (letters, "
         "digits, hyphens)"},
        {{"plant.example", std::string(64, 'h')},
         "the host \"" + std::string(64, 'h') +
             "\" is not a host name's label (letters, "
             "digits, hyphens)"},
    };
    for (const auto &c : cases) {
        std::string why;
        // The expected result follows from the text: an empty why stands for acceptance, and it
        // must then still be empty after the call.
        EXPECT_EQ(check_dns_names(c.names, why), c.why.empty())
            << c.names.domain << " " << c.names.host;
        EXPECT_EQ(why, c.why) << c.names.domain << " " << c.names.host;
    }
    std::string why;
    // Five labels of 40 letters are valid by themselves and take 206 bytes on the wire. An
    // instance label of up to 63 bytes with its length byte adds 64 and "_tessarin._tcp" 15, which
    // makes 285 and exceeds the 255 that a DNS name may have.
    std::string long_domain;
    for (int k = 0; k < 5; k++)
        long_domain += std::string(40, 'd') + ".";
    EXPECT_FALSE(check_dns_names({long_domain, "dev0"}, why));
    EXPECT_EQ(why, "the domain \"" + long_domain + "\" is too long to hold instances");
}

TEST(SiteDnsConfig, ServerAddressLiteralsOnly)
{
    // The text joins address and port, with brackets around IPv6 so that the port's colon stands
    // apart. A valid address with port 0 is refused, and so is a server's name, since only
    // literals are taken.
    const struct {
        const char *literal;
        uint16_t port;
        const char *text; // nullptr: refused
    } cases[] = {
        {"192.0.2.53", 53, "192.0.2.53:53"},
        {"2001:db8::53", 5353, "[2001:db8::53]:5353"},
        {"127.0.0.1", 0, nullptr},
        {"ns.plant.example", 53, nullptr},
        {"", 53, nullptr},
        {"192.0.2.300", 53, nullptr},
    };
    for (const auto &c : cases) {
        ServerAddress s;
        std::string why;
        EXPECT_EQ(parse_server_address(c.literal, c.port, s, why), c.text != nullptr) << c.literal;
        if (c.text) {
            EXPECT_EQ(s.text, c.text);
        } else {
            // All refusals share one message that quotes both the address and the port, as either
            // may be the reason.
            EXPECT_EQ(why, std::string("the server \"") + c.literal + "\" port " +
                               std::to_string(c.port) +
                               " is not an IPv4 or IPv6 address and a port");
        }
    }
}

} // namespace
