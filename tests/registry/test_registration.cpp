// Run-time registration: reading a Register call, admitting it, and the table that merges the
// registered APIs with the files'. Calls are built as real messages on a bus that never
// connects, so the reader meets them as it would from the bus.
#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "descriptor.h"
#include "offline_bus.h"
#include "publish.h"
#include "registration.h"
#include "registry_names.h"
#include "table.h"

namespace
{

// The order of the pairs matters to the tests, which change them by position: 3 is the status, 4
// the docLink, and pop_back removes the docLink. expect_publisher_agrees reads all five by
// position as well.
Pairs entry(const std::string &id, const std::string &version, const std::string &name = "Name")
{
    return {
        {"id", id}, {"version", version}, {"name", name}, {"status", "released"}, {"docLink", ""}};
}

// What the reader should produce for entry() with the same arguments. The numbers are parsed too,
// since whole APIs are compared and the tables sort by them.
Api make_api(const std::string &id, const std::string &version, const std::string &name = "Name")
{
    Api api{id, version, name, "released", "", 0, 0};
    EXPECT_TRUE(parse_version(version, &api.major, &api.minor)) << version;
    return api;
}

// A sealed Register call of the dictionaries given, ready to read.
SdBusMessagePtr register_call(const std::vector<Pairs> &apis)
{
    // Made at the first call and shared by all later ones in the program; it only serves to create
    // messages.
    static const OfflineBus offline;
    SdBusMessagePtr m;
    EXPECT_GE(build_register_call(offline.bus.get(), apis, &m), 0);
    return m;
}

// Everything read_registration gives back, so that a test can look at the verdict, the APIs and
// the refusal after the call.
struct Read {
    bool ok;
    std::vector<Api> apis;
    Refusal refusal;
};

// Sends the dictionaries through a real message and back. The message is released on return, so
// the result has to stand without it.
Read read(const std::vector<Pairs> &apis)
{
    SdBusMessagePtr m = register_call(apis);
    Read result{false, {}, {}};
    result.ok = read_registration(m.get(), &result.apis, &result.refusal);
    return result;
}

// Joins the error name and the message for one comparison. The name is a null pointer when nothing
// set it, and a std::string must not be made from that, so "(none)" stands in.
std::string error_text(const Refusal &refusal)
{
    return std::string(refusal.error ? refusal.error : "(none)") + ": " + refusal.message;
}

// The second dictionary has its keys in reverse order and a name beyond ASCII; both must come
// through unchanged.
TEST(Registration, ReadsTheFiveKeysInAnyOrder)
{
    Pairs shuffled = {{"docLink", "https://x.example"},
                      {"status", "beta"},
                      {"name", "Über"},
                      {"version", "1.10"},
                      {"id", "b_2-x"}};
    Read r = read({entry("a", "2.0"), shuffled});
    // Fatal, as is the size check, because the lines after them index into the list.
    ASSERT_TRUE(r.ok) << error_text(r.refusal);
    ASSERT_EQ(r.apis.size(), 2u);
    // In the call's order, with the version's numbers parsed.
    EXPECT_EQ(r.apis[0], make_api("a", "2.0"));
    Api b = make_api("b_2-x", "1.10", "Über");
    b.status = "beta";
    b.doc_link = "https://x.example";
    EXPECT_EQ(r.apis[1], b);
    EXPECT_TRUE(read({}).ok) << "an empty registration withdraws";
}

// The error name and the message are kept apart here and joined the way error_text joins them.
struct RefusedRow {
    std::vector<Pairs> apis;
    const char *error;
    std::string message;
};

TEST(Registration, EachBrokenRuleRefusesTheWholeCall)
{
    // One byte over the limit of 255.
    const std::string too_long_id(256, 'a');
    // Too long to be quoted in a message, so the refusal gives its length instead.
    const std::string long_key(65, 'k');
    Pairs six = entry("a", "1.0");
    six.push_back({"colour", "red"});
    Pairs twice = entry("a", "1.0");
    twice.push_back({"name", "Again"});
    Pairs missing = entry("a", "1.0");
    missing.pop_back();
    Pairs long_name = entry("a", "1.0", std::string(1025, 'n'));
    Pairs control = entry("a", "1.0", "tab\there");
    Pairs empty_status = entry("a", "1.0");
    empty_status[3].second = "";
    Pairs foreign_long_key = entry("a", "1.0");
    // Replaces the docLink key, so docLink is missing as well. The refusal must be about the
    // unknown key, which shows that this is reported ahead of the missing one.
    foreign_long_key[4].first = long_key;
    const char *invalid = SD_BUS_ERROR_INVALID_ARGS;
    // The index in each message is the position in the call, counted from 0: the first row puts a
    // good API ahead, so the bad one is apis[1]. In the last row the name differs, but id and
    // version alone make two entries the same API, and the message points back to the first of
    // them.
    const RefusedRow rows[] = {
        {{entry("ok", "1.0"), six},
         invalid,
         "apis[1]: key 'colour' is not one of id, version, name, status, docLink"},
        {{foreign_long_key},
         invalid,
         "apis[0]: a key of 65 bytes is not one of id, version, name, status, docLink"},
        {{twice}, invalid, "apis[0]: key 'name' is given twice"},
        {{missing}, invalid, "apis[0]: key 'docLink' is missing"},
        {{entry("a b", "1.0")},
         invalid,
         "apis[0]: id 'a b' must be 1 to 255 letters, digits, '-' or '_'"},
        {{entry("", "1.0")},
         invalid,
         "apis[0]: id '' must be 1 to 255 letters, digits, '-' or '_'"},
        {{entry(too_long_id, "1.0")}, invalid, "apis[0]: id is longer than 255 bytes"},
        {{entry("a", "1")},
         invalid,
         "apis[0]: version '1' must be MAJOR.MINOR: two numbers of 1 to 9 digits, no leading "
         "zeros"},
        {{entry("a", "01.0")},
         invalid,
         "apis[0]: version '01.0' must be MAJOR.MINOR: two numbers of 1 to 9 digits, no "
         "leading zeros"},
        {{long_name}, invalid, "apis[0]: name is longer than 1024 bytes"},
        {{control}, invalid, "apis[0]: name holds a control character"},
        {{empty_status}, invalid, "apis[0]: status must not be empty"},
        {{entry("a", "1.0"), entry("b", "1.0"), entry("a", "1.0", "Other")},
         invalid,
         "apis[2]: id 'a' version '1.0' is already listed at apis[0]"},
    };
    for (const RefusedRow &row : rows) {
        Read r = read(row.apis);
        EXPECT_FALSE(r.ok) << row.message;
        EXPECT_EQ(error_text(r.refusal), std::string(row.error) + ": " + row.message);
        // Nothing may be left over from a refused call, not even the good APIs that came before
        // the bad one, as in the first and last rows.
        EXPECT_TRUE(r.apis.empty());
    }
}

// tessarin-publish checks a call's bounds before it sends it, as no change of the table lifts
// them: its verdict on the APIs must be the registry's on the call that carries them.
void expect_publisher_agrees(const std::vector<Pairs> &call)
{
    // Builds the publisher's view of the same call. The pairs must be in entry()'s order, and the
    // version's numbers stay 0, as they are not parsed here.
    std::vector<Api> apis;
    for (const Pairs &pairs : call)
        apis.push_back({pairs[0].second, pairs[1].second, pairs[2].second, pairs[3].second,
                        pairs[4].second, 0, 0});
    Read registry = read(call);
    Refusal refusal;
    const bool fits = within_call_bounds(apis, &refusal);
    EXPECT_EQ(fits, registry.ok) << call.size() << " APIs";
    // On acceptance only the verdicts are compared; on refusal the error name and the text must be
    // identical too.
    if (!registry.ok) {
        EXPECT_EQ(error_text(refusal), error_text(registry.refusal));
    }
}

TEST(Registration, TheCallsBoundsAreLimitsExceeded)
{
    std::vector<Pairs> most;
    // Exactly the limit, which is still allowed. The one API added further down makes 257 and must
    // be refused for its count.
    for (size_t i = 0; i < max_registered_apis; i++)
        most.push_back(entry("api-" + std::to_string(i), "1.0"));
    EXPECT_TRUE(read(most).ok) << max_registered_apis << " APIs are allowed";
    expect_publisher_agrees(most);
    most.push_back(entry("one-more", "1.0"));
    expect_publisher_agrees(most);
    Read r = read(most);
    EXPECT_EQ(error_text(r.refusal), std::string(SD_BUS_ERROR_LIMITS_EXCEEDED) +
                                         ": more than 256 APIs in one "
                                         "registration");

    // Texts near their bound: the call's size gives out before its count.
    const std::string text(1000, 't');
    std::vector<Pairs> large;
    size_t bytes = 0, fit = 0;
    // The condition looks at the sum before the next API is added, so the list ends with the first
    // API that takes it past the bound. Its index equals the number that fitted, which is what fit
    // holds: if 80 fit, the refusal names apis[80].
    for (size_t i = 0; bytes <= max_registration_bytes; i++) {
        Pairs api = entry("large-" + std::to_string(i), "1.0", text);
        api[3].second = text;
        api[4].second = text;
        large.push_back(api);
        // Measures the same API that the call carries, with the numbers of version "1.0" filled
        // in.
        bytes += answer_bytes(Api{"large-" + std::to_string(i), "1.0", text, text, text, 1, 0});
        if (bytes <= max_registration_bytes)
            fit = i + 1;
    }
    // If the list reached the limit on the count, the refusal could be for that instead and the
    // size would go untested. Three texts of 1000 bytes in each API keep it far below.
    ASSERT_LT(large.size(), max_registered_apis);
    expect_publisher_agrees(large);
    r = read(large);
    EXPECT_EQ(error_text(r.refusal),
              std::string(SD_BUS_ERROR_LIMITS_EXCEEDED) + ": apis[" + std::to_string(fit) +
                  "]: the registration would take more than 262144 bytes of the answer");
    // Removes just the API that went over, so the two calls differ by one entry and lie on either
    // side of the bound.
    large.pop_back();
    EXPECT_TRUE(read(large).ok) << "one API fewer fits";
    expect_publisher_agrees(large);
}

// A publisher refused again and again waits longer each time, never beyond the bound; the
// random part spreads publishers refused together over the upper half of each wait.
TEST(Publisher, RetryDelayGrowsAndSpreads)
{
    // The extremes of the random part: 0 must give the longest wait, and a huge value must still
    // stay within the half.
    const uint64_t none = 0, most = ~uint64_t{0} / 2;
    // The wait doubles from the second refusal on: 7 refusals give 2 to the 6th, or 64 times the
    // first wait. An eighth would give 128 times, which is past the maximum, so it is cut there.
    // The rows for 64 and UINT_MAX refusals check that the cut also holds where plain doubling
    // would overflow.
    struct Case {
        unsigned refusals;
        uint64_t longest;
    } cases[] = {
        {0, first_retry_usec},     {1, first_retry_usec},      {2, 2 * first_retry_usec},
        {3, 4 * first_retry_usec}, {7, 64 * first_retry_usec}, {8, max_retry_usec},
        {64, max_retry_usec},      {UINT_MAX, max_retry_usec},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(retry_delay_usec(c.refusals, none), c.longest) << c.refusals;
        uint64_t shortest = c.longest;
        // The values c.longest / 2 and one more lie on either side of the largest reduction
        // allowed. For a longest wait of 10 that is 5, so the shortest is 5; a random part of 6
        // must not bring it down to 4.
        for (uint64_t random : {uint64_t{1}, c.longest / 2, c.longest / 2 + 1, most})
            shortest = std::min(shortest, retry_delay_usec(c.refusals, random));
        EXPECT_EQ(shortest, c.longest - c.longest / 2) << c.refusals;
    }
    // Ties the rows for 7 and 8 refusals to the constants: changing either so that the cut falls
    // elsewhere stops the build here, rather than leaving the rows wrong.
    static_assert(64 * first_retry_usec < max_retry_usec &&
                  128 * first_retry_usec > max_retry_usec);
}

// A files' table as build_file_table makes it, from files of APIs.
FileTable files_of(const std::vector<std::pair<std::string, std::vector<Api>>> &files)
{
    // The path is both the key and part of the value. It is the name that refusals and hidden
    // entries later give for the file.
    LoadedFiles loaded;
    for (const auto &[path, apis] : files)
        loaded[path] = {path, apis};
    std::vector<Fault> faults;
    FileTable catalog = build_file_table(loaded, &faults);
    EXPECT_TRUE(faults.empty());
    return catalog;
}

// Stores a registration as the table expects it, without the checks of admission: sorted by
// api_less, with its size summed up. The sequence tells which registration came first, which
// decides who gives way when the answer is full.
void add_publisher(Publishers *publishers, const std::string &name, std::vector<Api> apis,
                   uint64_t sequence)
{
    std::sort(apis.begin(), apis.end(), api_less);
    Publisher &p = (*publishers)[name];
    // An entry already under this name is replaced, so its old sum must not be added to. The sum
    // is taken before the list is moved away.
    p.answer_bytes = 0;
    for (const Api &api : apis)
        p.answer_bytes += answer_bytes(api);
    p.apis = std::move(apis);
    p.sequence = sequence;
}

// Shows the name after each API, because the tests put the source there: F for a file, P and Q for
// publishers.
std::string served(const Table &table)
{
    std::string text;
    for (const Api *api : table.apis)
        text += (text.empty() ? "" : " ") + api->id + "@" + api->version + "=" + api->name;
    return text;
}

// One line for each API left out of the answer, with its holder and the reason, each ending in a
// line break.
std::string hidden(const Table &table)
{
    std::string text;
    for (const Hidden &h : table.hidden)
        text += h.owner + " " + h.id + "@" + h.version + ": " + h.why + "\n";
    return text;
}

TEST(Table, MergesFilesAndRegistrationsInOrder)
{
    FileTable files =
        files_of({{"/v/a.json", {make_api("b", "1.0", "F"), make_api("d", "1.0", "F")}}});
    Publishers publishers;
    // Both publishers give their APIs out of order, and the later one holds ids that sort between
    // those of the first. The result has to be ordered by id and version number alone, so the
    // file's b 1.0 stands directly before the publisher's b 1.9 and 1.10.
    add_publisher(&publishers, ":1.7", {make_api("e", "1.0", "P"), make_api("a", "1.0", "P")}, 1);
    add_publisher(&publishers, ":1.3", {make_api("b", "1.10", "Q"), make_api("b", "1.9", "Q")}, 2);
    Table table = build_table(files, publishers);
    EXPECT_EQ(served(table), "a@1.0=P b@1.0=F b@1.9=Q b@1.10=Q d@1.0=F e@1.0=P");
    EXPECT_EQ(hidden(table), "");
    // Adds the sizes up again from the APIs served, to check the sum that the table keeps.
    size_t bytes = 0;
    for (const Api *api : table.apis)
        bytes += answer_bytes(*api);
    EXPECT_EQ(table.answer_bytes, bytes);
    EXPECT_EQ(served(build_table(files, {})), "b@1.0=F d@1.0=F");
    EXPECT_EQ(served(build_table(FileTable{}, publishers)), "a@1.0=P b@1.9=Q b@1.10=Q e@1.0=P");
}

// Only the API that clashes gives way: y of the same publisher is still served. Hiding does not
// touch the registration itself, so building again without the file brings x back with nothing
// registered anew.
TEST(Table, AFileHidesARegistrationUntilItGoes)
{
    Publishers publishers;
    add_publisher(&publishers, ":1.5", {make_api("x", "1.0", "P"), make_api("y", "1.0", "P")}, 1);
    FileTable with = files_of({{"/etc/a.json", {make_api("x", "1.0", "Admin")}}});
    Table table = build_table(with, publishers);
    EXPECT_EQ(served(table), "x@1.0=Admin y@1.0=P");
    EXPECT_EQ(hidden(table), ":1.5 x@1.0: listed by /etc/a.json\n");
    EXPECT_EQ(table.claims.size(), 2u) << "a hidden API is still held";
    table = build_table(FileTable{}, publishers);
    EXPECT_EQ(served(table), "x@1.0=P y@1.0=P");
    EXPECT_EQ(hidden(table), "");
}

TEST(Table, FilesThatFillTheAnswerHideTheLatestRegistrationsWhole)
{
    // Files that leave room for two of the registered APIs below, not four.
    const std::string text(1000, 't');
    std::vector<Api> big;
    size_t bytes = 0;
    // Goes on while more than four APIs of this size would still fit. The last one added takes
    // about one of those places, so between three and four remain: enough for the two of the first
    // publisher, not for all four.
    for (int i = 0; bytes + 4 * answer_bytes(make_api("p", "1.0", text)) < max_answer_bytes; i++) {
        Api api = make_api("f" + std::to_string(i), "1.0", text);
        bytes += answer_bytes(api);
        big.push_back(api);
    }
    FileTable files = files_of({{"/v/big.json", big}});
    Publishers publishers;
    add_publisher(&publishers, ":1.1",
                  {make_api("early", "1.0", text), make_api("early", "2.0", text)}, 1);
    add_publisher(&publishers, ":1.2",
                  {make_api("late", "1.0", text), make_api("late", "2.0", text)}, 2);
    Table table = build_table(files, publishers);
    // Both of the later publisher's APIs are gone, not just the one that went over, and the
    // earlier publisher keeps both of its own.
    EXPECT_EQ(table.apis.size(), big.size() + 2);
    EXPECT_LE(table.answer_bytes, max_answer_bytes);
    EXPECT_EQ(hidden(table), ":1.2 late@1.0: the answer would be larger than 4194304 bytes\n"
                             ":1.2 late@2.0: the answer would be larger than 4194304 bytes\n");
    // What a file hides takes no room: with early's APIs listed by a file, late fits.
    FileTable hiding = files_of(
        {{"/v/big.json", big},
         {"/v/early.json", {make_api("early", "1.0", "F"), make_api("early", "2.0", "F")}}});
    table = build_table(hiding, publishers);
    // Looks only for "late", since the early APIs are now hidden themselves, for being listed by a
    // file.
    EXPECT_EQ(hidden(table).find("late"), std::string::npos) << hidden(table);
}

// Admission gets the files, the publishers and the table made from them. The table is built afresh
// here so that the three agree.
bool admit(const FileTable &files, const Publishers &publishers, const std::string &owner,
           const std::vector<Api> &apis, Refusal *refusal)
{
    Table table = build_table(files, publishers);
    return admit_registration(files, publishers, table, owner, apis, refusal);
}

TEST(Admission, ConflictsNameWhoHoldsTheApi)
{
    FileTable files = files_of({{"/v/a.json", {make_api("filed", "1.0")}}});
    Publishers publishers;
    add_publisher(&publishers, ":1.4", {make_api("held", "1.0"), make_api("hidden", "1.0")}, 1);
    // The same files plus one that lists an API which :1.4 already holds, as if it had been added
    // after the registration.
    FileTable hiding = files_of(
        {{"/v/a.json", {make_api("filed", "1.0")}}, {"/v/b.json", {make_api("hidden", "1.0")}}});
    // Shared by all the calls below, so each refusal has to overwrite what the one before it left.
    Refusal refusal;
    EXPECT_FALSE(admit(files, publishers, ":1.9",
                       {make_api("new", "1.0"), make_api("filed", "1.0")}, &refusal));
    EXPECT_EQ(error_text(refusal), std::string(TESSARIN_ERROR_CONFLICT) +
                                       ": apis[1]: id 'filed' version '1.0' is already listed "
                                       "by /v/a.json");
    // Held by another connection, so the message names that connection's bus name where the one
    // above names a file.
    EXPECT_FALSE(admit(files, publishers, ":1.9", {make_api("held", "1.0")}, &refusal));
    EXPECT_EQ(error_text(refusal), std::string(TESSARIN_ERROR_CONFLICT) +
                                       ": apis[0]: id 'held' version '1.0' is already "
                                       "registered by :1.4");
    // Hidden by a file, the API is the file's to every caller, its holder included.
    EXPECT_FALSE(admit(hiding, publishers, ":1.4", {make_api("hidden", "1.0")}, &refusal));
    EXPECT_EQ(refusal.message, "apis[0]: id 'hidden' version '1.0' is already listed by "
                               "/v/b.json");
    EXPECT_TRUE(admit(files, publishers, ":1.4", {make_api("held", "1.0"), make_api("more", "1.0")},
                      &refusal))
        << "the holder replaces its own: " << refusal.message;
    EXPECT_TRUE(admit(files, publishers, ":1.9", {make_api("held", "2.0")}, &refusal))
        << "another version is another API";
}

TEST(Admission, AtMostMaxPublishersConnections)
{
    Publishers publishers;
    // Every connection gets its own name, API and sequence, so only their number can be the reason
    // for a refusal.
    for (size_t i = 0; i < max_publishers; i++)
        add_publisher(&publishers, ":1." + std::to_string(i),
                      {make_api("p" + std::to_string(i), "1.0")}, i + 1);
    Refusal refusal;
    EXPECT_FALSE(admit(FileTable{}, publishers, ":2.0", {make_api("x", "1.0")}, &refusal));
    EXPECT_EQ(error_text(refusal), std::string(SD_BUS_ERROR_LIMITS_EXCEEDED) +
                                       ": 64 connections hold registrations already, the most "
                                       "there may be");
    // ":1.0" is among the 64, so admitting it leaves the number of connections as it was.
    EXPECT_TRUE(admit(FileTable{}, publishers, ":1.0", {make_api("x", "1.0")}, &refusal))
        << "one of them may replace what it holds";
}

TEST(Admission, TheAnswerStaysWithinItsBoundWithEveryRegistrationCounted)
{
    const std::string text(1000, 't');
    // The size of one API with an id of five bytes. The registered ids below all have that length,
    // which makes room a matter of counting whole APIs.
    const size_t each = answer_bytes(make_api("a-000", "1.0", text));
    std::vector<Api> filed;
    // Leaves at least ten places free. The ids here have at most five bytes, so no filed API is
    // larger than the size reckoned with.
    for (size_t i = 0; (i + 1) * each <= max_answer_bytes - 10 * each; i++)
        filed.push_back(make_api("f" + std::to_string(i), "1.0", text));
    FileTable files = files_of({{"/v/big.json", filed}});
    // Rounded down: this many APIs fit, and one more does not.
    const size_t room = (max_answer_bytes - files.answer_bytes) / each;
    ASSERT_GE(room, 10u);
    auto apis = [&text](const char *prefix, size_t n) {
        std::vector<Api> list;
        for (size_t i = 0; i < n; i++) {
            // Gives three digits with leading zeros: 7 becomes "1007" and then "007". This holds
            // up to 999, far more than the few places left.
            std::string id = std::to_string(1000 + i).substr(1);
            list.push_back(make_api(prefix + ("-" + id), "1.0", text));
        }
        return list;
    };
    Publishers publishers;
    // Leaves exactly two places, so two APIs of another connection fit and three do not. admit
    // only checks and stores nothing, so the two admitted for :1.2 take no room from the later
    // calls.
    add_publisher(&publishers, ":1.1", apis("a", room - 2), 1);
    Refusal refusal;
    EXPECT_TRUE(admit(files, publishers, ":1.2", apis("b", 2), &refusal)) << refusal.message;
    EXPECT_FALSE(admit(files, publishers, ":1.2", apis("b", 3), &refusal));
    EXPECT_EQ(error_text(refusal), std::string(SD_BUS_ERROR_LIMITS_EXCEEDED) +
                                       ": with these 3 APIs the answer would be larger than "
                                       "4194304 bytes");
    // Replaces room - 2 APIs by room of them, which fills the answer exactly. If the old ones
    // still counted, the sum would be 2 * room - 2 and the call would be refused.
    EXPECT_TRUE(admit(files, publishers, ":1.1", apis("a", room), &refusal))
        << "what the caller held before is not counted twice";
}

} // namespace
