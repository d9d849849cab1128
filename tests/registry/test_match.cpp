// What GetApiList's id and version select, and that selecting costs no allocation.
#include <fnmatch.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_count.h"
#include "descriptor.h"
#include "match.h"
#include "table.h"

namespace
{

// Builds a valid API whose text fields other than id and version do not matter to the rows. The
// major and minor numbers start at 0 and are parsed from the version afterwards: "1.10" gives 1
// and 10. The answers below need them, as they list 1.9 before 1.10, an order that comparing the
// versions as text would turn round.
Api make_api(const char *id, const char *version)
{
    Api api{id, version, "Name", "released", "", 0, 0};
    std::string reason;
    // A non-fatal check that prints the reason. The parsing below counts on what it checks, a
    // version with a dot and digits on both sides of it.
    EXPECT_TRUE(valid_api(api, &reason)) << reason;
    size_t dot = api.version.find('.');
    api.major = static_cast<uint32_t>(std::stoul(api.version.substr(0, dot)));
    api.minor = static_cast<uint32_t>(std::stoul(api.version.substr(dot + 1)));
    return api;
}

// The table the rows below match against, built as the service builds it.
FileTable sample_catalog()
{
    // The APIs are out of order within and across the two files: light-control comes as 2.0, 1.10,
    // 1.9, and "Light" comes last of all. The sorted answers below therefore have to come from
    // building the tables, not from the order of input.
    LoadedFiles files;
    files["one.json"] = {"one.json",
                         {make_api("light-control", "2.0"), make_api("light-control", "1.10"),
                          make_api("light-control", "1.9"), make_api("light", "1.0"),
                          make_api("lights", "3.1")}};
    files["two.json"] = {"two.json",
                         {make_api("system-info", "1.2"), make_api("system_log", "10.0"),
                          make_api("system-info", "11.0"), make_api("Light", "1.0")}};
    // An API is told apart by id and version together, so "Light" and "light", both at 1.0, have
    // to be accepted side by side without a fault.
    std::vector<Fault> faults;
    FileTable catalog = build_file_table(files, &faults);
    EXPECT_TRUE(faults.empty());
    return catalog;
}

// What GetApiList answers from the catalog, with nothing registered.
std::string answer(const FileTable &catalog, const char *id, const char *version)
{
    // Joins the selected APIs in visiting order as "id@version" with single spaces. That way one
    // string comparison checks both which APIs were selected and in what order; an empty string
    // means that none was.
    std::string text;
    const Table table = build_table(catalog, {});
    (void)for_each_selected(table, make_selection(id, version), [&text](const Api &api) {
        // The visitor returns 0 for each API, which lets the pass go on. That leaves no failure to
        // report, so the result of the pass is discarded.
        text += (text.empty() ? "" : " ") + api.id + "@" + api.version;
        return 0;
    });
    return text;
}

// One query as a caller would give it, with the whole answer it must produce.
struct MatchRow {
    const char *id;
    const char *version;
    // Empty when the query selects nothing.
    const char *expected; // "id@version ...", in answer order
};

// All nine APIs of sample_catalog in answer order. Bytewise, "L" sorts before "l", a shorter id
// before one it begins, and "-" before both "s" and "_". Hence light, light-control, lights, and
// system-info before system_log. Adding an API to the catalog means adding it here and to each row
// that it matches.
const char all[] = "Light@1.0 light@1.0 light-control@1.9 light-control@1.10 light-control@2.0 "
                   "lights@3.1 system-info@1.2 system-info@11.0 system_log@10.0";

// A pattern must cover the whole id: "l*t" takes light but not lights, and "*o*o*" takes
// light-control for its two o's but not system_log, which has one. Versions are compared as text,
// so "01" and "1.09" find nothing and "1.1" is no prefix match for 1.10. Stars have no meaning in
// a version: "*" has no dot and is compared with the majors, while "1.*" has one and is compared
// with whole versions, and neither equals any.
const MatchRow match_rows[] = {
    // Every API, ordered by id (bytewise), then by version number.
    {"", "", all},
    {"*", "", all},
    {"**", "", all},
    // Exact ids, case-sensitive.
    {"light", "", "light@1.0"},
    {"Light", "", "Light@1.0"},
    {"light-control", "", "light-control@1.9 light-control@1.10 light-control@2.0"},
    {"light-contro", "", ""},
    {"LIGHT", "", ""},
    // Globs.
    {"light*", "", "light@1.0 light-control@1.9 light-control@1.10 light-control@2.0 lights@3.1"},
    {"light?", "", "lights@3.1"},
    {"?ight", "", "Light@1.0 light@1.0"},
    {"*-*", "",
     "light-control@1.9 light-control@1.10 light-control@2.0 system-info@1.2 "
     "system-info@11.0"},
    {"system?info", "", "system-info@1.2 system-info@11.0"},
    {"*log", "", "system_log@10.0"},
    {"*o*o*", "", "light-control@1.9 light-control@1.10 light-control@2.0"},
    {"l*t", "", "light@1.0"},
    {"????", "", ""},
    {"?????", "", "Light@1.0 light@1.0"},
    {"x*", "", ""},
    // Major versions: the text before the first "." of the API's version.
    {"", "1", "Light@1.0 light@1.0 light-control@1.9 light-control@1.10 system-info@1.2"},
    {"", "11", "system-info@11.0"},
    {"", "10", "system_log@10.0"},
    {"", "01", ""},
    {"", "4", ""},
    {"light-control", "1", "light-control@1.9 light-control@1.10"},
    {"light*", "3", "lights@3.1"},
    // Exact versions.
    {"", "1.9", "light-control@1.9"},
    {"", "1.10", "light-control@1.10"},
    {"", "1.1", ""},
    {"", "1.09", ""},
    {"light-control", "2.0", "light-control@2.0"},
    {"light-control", "2.0.0", ""},
    {"system-info", "1.", ""},
    {"", ".0", ""},
    {"*", "*", ""},
    {"*", "1.*", ""},
    // What the CGI lets through besides: a line break is part of the id.
    {"light\n", "", ""},
};

// The rows only read the catalog, so it is built once. The checks are non-fatal and name the
// query, so one run reports each row that differs.
TEST(Match, Table)
{
    FileTable catalog = sample_catalog();
    for (const MatchRow &row : match_rows)
        EXPECT_EQ(answer(catalog, row.id, row.version), row.expected)
            << "id \"" << row.id << "\", version \"" << row.version << "\"";
}

// One direct call of glob_match, without the sorting into kinds that make_selection does first.
struct GlobRow {
    const char *pattern;
    const char *text;
    bool matches;
};

// Several rows need a matcher that goes back to a star and lets it take more. For "*ab" on "aab"
// the star first takes nothing, "b" then meets the second "a", and the match succeeds once the
// star takes one byte. For "a*b*c" on "abcbc" the first "c" is not the end of the text, so the
// last star has to stretch to the final one. "a*a*a" needs three a's and fails on "aa", and
// "**?**" needs one byte and fails on the empty text.
const GlobRow glob_rows[] = {
    {"", "", true},
    {"", "a", false},
    {"*", "", true},
    {"*", "abc", true},
    {"?", "", false},
    {"?", "a", true},
    {"?", "ab", false},
    {"a*", "a", true},
    {"a*", "ba", false},
    {"*a", "ba", true},
    {"*a", "ab", false},
    {"a*b*c", "aXbYc", true},
    {"a*b*c", "abcbc", true},
    {"a*b*c", "acb", false},
    {"*ab", "aab", true},
    {"a*a*a", "aaa", true},
    {"a*a*a", "aa", false},
    {"*?*", "x", true},
    {"**?**", "", false},
    {"abc", "abc", true},
    {"abc", "abd", false},
    {"a?c", "abc", true},
    {"*-control", "light-control", true},
};

// Patterns such as "" and "*" reach the matcher here, although make_selection turns them into the
// kind that selects every id without being a glob.
TEST(Match, Glob)
{
    for (const GlobRow &row : glob_rows)
        EXPECT_EQ(glob_match(row.pattern, row.text), row.matches)
            << "pattern \"" << row.pattern << "\", text \"" << row.text << "\"";
}

// Gives an empty string for 0 times. The pattern's length is the piece's length times the count,
// so repeat("a*", 512) is 1024 bytes.
std::string repeat(const std::string &piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; i++)
        text += piece;
    return text;
}

// Every byte of the id set, spread over a 255-byte id, and the same with two bytes swapped.
std::string varied_id()
{
    // The set has 64 bytes: 26 lower case, 26 upper case, 10 digits and 2 signs.
    const std::string set = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    std::string id;
    // The step of 7 shares no factor with 64, so any 64 steps in a row visit each byte of the set
    // once: position 9 takes index 63, position 10 wraps to index 6. Neighbouring bytes thus
    // differ, and the sequence repeats every 64 bytes.
    for (size_t i = 0; i < max_id_bytes; i++)
        id += set[(i * 7) % set.size()];
    return id;
}

// Puts a star before, between and after the bytes: "ab" becomes "*a*b*". An id of 255 bytes gives
// a pattern of 511, which matches just the texts that hold those bytes in that order, with
// anything between them.
std::string between_stars(const std::string &text)
{
    std::string pattern = "*";
    for (char c : text)
        pattern += std::string(1, c) + "*";
    return pattern;
}

// Patterns of up to 1024 bytes that cost the most by their shape, at the longest ids: each
// answer is checked, and checked against fnmatch(3) too.
TEST(Match, WorstCasePatterns)
{
    const std::string a255(max_id_bytes, 'a');
    // As long as a255 but ending in "b", so the same pattern can fail on one text and match the
    // other only at its very last byte.
    const std::string ab = std::string(max_id_bytes - 1, 'a') + "b";
    const std::string id = varied_id();
    std::string swapped = id;
    // The two positions must hold different bytes, or the swap would change nothing. Position 100
    // takes index 700 % 64 = 60, which is "8", and position 200 takes 1400 % 64 = 56, which is
    // "4".
    std::swap(swapped[100], swapped[200]);
    struct Row {
        std::string pattern;
        std::string text;
        bool matches;
    };
    // Many rows force late failures: "*", 254 a's and "b" find no "b" in a255 wherever the star
    // ends. Others fail by length, as 512 pairs of "*?" need 512 bytes and the text has 255.
    // between_stars(id) cannot match swapped, because texts of equal length would have to be
    // equal. The slice of 150 bytes from position 60 spans both swapped bytes. std::string(id,
    // 129) is the rest of id from position 129, not its first 129 bytes, so the star there
    // replaces exactly byte 128.
    const Row rows[] = {
        {std::string(1023, '*') + "a", a255, true},
        {std::string(1023, '*') + "b", a255, false},
        {"*" + std::string(max_id_bytes - 1, 'a') + "b", a255, false},
        {"*" + std::string(max_id_bytes - 1, 'a') + "b", ab, true},
        {"*" + std::string(max_id_bytes - 2, 'a') + "b", ab, true},
        {repeat("*a", 127) + "*b", a255, false},
        {repeat("*a", 127) + "*b", ab, true},
        {repeat("a*", 254) + "b", ab, true},
        {std::string(max_id_bytes, '?'), a255, true},
        {std::string(max_id_bytes, '?'), "short", false},
        {std::string(max_id_bytes + 1, '?'), a255, false},
        {repeat("*?", 512), a255, false},
        {repeat("?*", 255), a255, true},
        {repeat("a*", 512), a255, false},
        {between_stars(id), id, true},
        {between_stars(id), swapped, false},
        {id, id, true},
        {std::string(id, 0, 128) + "*" + std::string(id, 129), id, true},
        {"*" + std::string(id, 60, 70) + "*", id, true},
        {"*" + std::string(swapped, 60, 150) + "*", id, false},
        {repeat("*", 400) + std::string(id, 0, 200) + repeat("*", 424), id, true},
    };
    for (const Row &row : rows) {
        // Keeps the rows to patterns that a caller may send; a longer one would measure a case
        // outside the bound.
        ASSERT_LE(row.pattern.size(), max_selection_bytes);
        EXPECT_EQ(glob_match(row.pattern, row.text), row.matches)
            << "pattern \"" << row.pattern << "\", text \"" << row.text << "\"";
        // fnmatch returns 0 for a match. With flags 0 it gives slashes and leading dots no special
        // treatment, and the patterns here hold no brackets or backslashes, so both matchers read
        // them alike.
        EXPECT_EQ(fnmatch(row.pattern.c_str(), row.text.c_str(), 0) == 0, row.matches)
            << "the row disagrees with fnmatch: " << row.pattern;
    }
}

// Checks the choice of comparison without running it. "?" and "*" make an id a glob, but brackets
// do not, so "a[b]" is compared literally. A version is a major when it has no dot, and "2." has
// one, so it is exact.
TEST(Match, SelectionKinds)
{
    EXPECT_EQ(make_selection("", "").id_kind, Selection::Id::all);
    EXPECT_EQ(make_selection("*", "").id_kind, Selection::Id::all);
    EXPECT_EQ(make_selection("a*", "").id_kind, Selection::Id::glob);
    EXPECT_EQ(make_selection("a?", "").id_kind, Selection::Id::glob);
    EXPECT_EQ(make_selection("a[b]", "").id_kind, Selection::Id::exact);
    EXPECT_EQ(make_selection(std::string(255, '?').c_str(), "").id_kind, Selection::Id::glob);
    // 256 question marks need 256 bytes, one more than the longest id has, so the selection is
    // known to be empty before any API is looked at. The temporary string lives until the end of
    // the statement, long enough for the kind to be read.
    EXPECT_EQ(make_selection(std::string(256, '?').c_str(), "").id_kind, Selection::Id::none);
    EXPECT_EQ(make_selection("", "").version_kind, Selection::Version::all);
    EXPECT_EQ(make_selection("", "2").version_kind, Selection::Version::major);
    EXPECT_EQ(make_selection("", "2.").version_kind, Selection::Version::exact);
}

// Selecting over many APIs allocates nothing: the answer is the only thing that grows.
TEST(Match, SelectingAllocatesNothing)
{
    // Filled directly rather than through build_file_table, so the order has to be made here as
    // well.
    FileTable catalog;
    for (int i = 0; i < 20000; i++)
        catalog.apis.push_back(make_api(("api-" + std::to_string(i)).c_str(),
                                        (std::to_string(i % 7) + "." + std::to_string(i)).c_str()));
    // The APIs were appended by number, but by bytes "api-10" comes before "api-2".
    std::sort(catalog.apis.begin(), catalog.apis.end(), api_less);
    const Table table = build_table(catalog, {});
    // One query for each way of selecting: everything, a major, globs with and without a major, an
    // exact id, and an exact version. The last finds nothing, since the minors end at 19999.
    const char *const selections[][2] = {{"", ""},        {"*", "3"},     {"api-1*", ""},
                                         {"a?i-*9", "2"}, {"api-77", ""}, {"*", "6.20000"}};
    for (const auto &s : selections) {
        long selected = 0;
        // The count covers making the selection and the whole pass, but not building the table. It
        // stops before the checks, because those may allocate for their own messages.
        start_counting_allocations();
        int r = for_each_selected(table, make_selection(s[0], s[1]), [&selected](const Api &) {
            selected++;
            return 0;
        });
        long allocations = stop_counting_allocations();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(allocations, 0) << "id \"" << s[0] << "\", version \"" << s[1] << "\"";
        EXPECT_GE(selected, 0);
    }
}

// The third call returns -5. The pass must hand that value back unchanged and leave the other six
// of the nine APIs unvisited, so the count stays at 3.
TEST(Match, VisitorFailureStopsThePass)
{
    const FileTable catalog = sample_catalog();
    const Table table = build_table(catalog, {});
    int visited = 0;
    int r = for_each_selected(table, make_selection("", ""),
                              [&visited](const Api &) { return ++visited == 3 ? -5 : 0; });
    EXPECT_EQ(r, -5);
    EXPECT_EQ(visited, 3);
}

} // namespace
