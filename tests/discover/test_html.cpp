// The HTML page's parts: device text as element text and attribute, which docLinks become
// links, and a device's section as the page holds it. tests/discover/test_html_page.py loads
// whole pages in a browser.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "html.h"

namespace
{

// Checks how text from devices ends up in the HTML page, from single strings up to the finished
// markup. The first two tests give strings to the escaping and to the link check on their own. The
// section test then builds devices by hand, has them summarized and written to a stream in memory,
// and searches the result for exact pieces of markup, so it covers both functions as the page uses
// them. The last test writes to two paths that must fail and compares the message returned.
TEST(DiscoverHtml, DeviceTextEscaped)
{
    // Both kinds of quote are escaped, so the same result serves in element text and in an
    // attribute. An entity already in the text is escaped again, so the reader sees &amp; as the
    // device sent it. Control characters, the direction override U+202E (bytes e2 80 ae) and the
    // stray byte ff become visible escapes, while valid UTF-8 such as é passes unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"Tessarin on dev0", "Tessarin on dev0"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
        {"' onmouseover='x", "&#39; onmouseover=&#39;x"},
        {"&amp; &#60;", "&amp;amp; &amp;#60;"},
        {"\x1b[2J\r\xe2\x80\xae\xff", "\\x1b[2J\\x0d\\u202e\\xff"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto &[text, shown] : cases)
        EXPECT_EQ(html_text(text), shown) << shown;
}

TEST(DiscoverHtml, OnlyWebAddressesBecomeLinks)
{
    const std::pair<const char *, bool> cases[] = {
        {"http://10.0.0.1/docs/light.html", true},
        {"https://example.com/a?b=1&c='2'#x", true},
        {"HTTPS://example.com/", true},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)//http://x", false},
        {" http://example.com/", false},
        {"\x01http://example.com/", false},
        {"http://exa mple.com/", false},
        {"http://example.com/\x0ajavascript:x", false},
        {"http://example.com/\x7f", false},
        {"http://ex\xc3\xa4mple.com/", false},
        {"http://", false},
        {"http:example.com", false},
        {"//example.com/", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"ftp://example.com/", false},
        {"", false},
    };
    for (const auto &[link, is_link] : cases)
        EXPECT_EQ(is_web_link(link), is_link) << link;
}

// Writes the page into memory and returns it, or an empty string if the stream could not be
// opened.
std::string page_of(const std::vector<Device> &devices)
{
    char *buffer = nullptr;
    size_t size = 0;
    FilePtr out(open_memstream(&buffer, &size));
    if (out)
        write_page(out.get(), devices, summarize(devices));
    out.reset(); // the buffer is whole once the stream is closed
    // The buffer from open_memstream belongs to the caller, and so passes to a CStr; it stays null
    // if the open failed. The string is made with the size, so a NUL byte in the page would not
    // cut it short.
    CStr page(buffer);
    return page ? std::string(page.get(), size) : std::string();
}

TEST(DiscoverHtml, DeviceSections)
{
    // One device for each form of section: a list of APIs, a failure, and an answer without any
    // API. The third still counts as answered, hence "3 devices, 2 answered".
    std::vector<Device> devices(3);
    auto listed = std::make_shared<Answer>();
    listed->answered = true;
    // The second entry's link is not a web address and must appear as plain text; its empty status
    // is shown as "-".
    listed->apis = {{"x", "1.0", "X", "beta", "https://d/x?a&b"},
                    {"y", "2.0", "Y", "", "javascript:alert(1)"}};
    devices[0].name = "a<b>";
    devices[0].addresses = {"10.0.0.1"};
    devices[0].host = "a.local";
    devices[0].port = 80;
    devices[0].path = "/api/discovery";
    devices[0].answer = listed;
    auto refused = std::make_shared<Answer>();
    refused->cause = "error-reply";
    refused->message = "8000: <b>\x1b[2J</b>";
    devices[1].name = "b";
    // No address is set for this device, so its section must say "no address" where the others
    // list theirs.
    devices[1].port = 80;
    devices[1].path = "/\xff";
    devices[1].answer = refused;
    auto empty = std::make_shared<Answer>();
    empty->answered = true;
    devices[2].name = "c";
    devices[2].addresses = {"10.0.0.3", "fe80::1%eth0"};
    devices[2].port = 8080;
    devices[2].path = "/p";
    devices[2].answer = empty;
    std::string page = page_of(devices);
    // Neighbouring literals without a comma form one piece, which pins the order and closeness of
    // everything in it. The last piece runs to the closing html tag, so it also proves that the
    // third device comes last with nothing after it.
    const char *expected[] = {
        "<h1>3 devices, 2 answered</h1>\n",
        "<tr><td>x</td><td>1.0</td><td>beta</td><td class=\"count\">1</td></tr>\n"
        "<tr><td>y</td><td>2.0</td><td>-</td><td class=\"count\">1</td></tr>\n",
        "<tr><td>error-reply</td><td class=\"count\">1</td></tr>\n",
        "<section class=\"device\">\n<h3>a&lt;b&gt;</h3>\n"
        "<p class=\"where\">10.0.0.1 port 80, path /api/discovery, host a.local</p>\n"
        "<table>\n<thead><tr><th>API ID</th><th>Version</th><th>Name</th><th>Status</th>"
        "<th>Documentation</th></tr></thead>\n<tbody>\n"
        "<tr><td>x</td><td>1.0</td><td>X</td><td>beta</td><td><a href=\"https://d/x?a&amp;b\" "
        "rel=\"noopener noreferrer nofollow\">https://d/x?a&amp;b</a></td></tr>\n"
        "<tr><td>y</td><td>2.0</td><td>Y</td><td>-</td><td>javascript:alert(1)</td></tr>\n"
        "</tbody>\n</table>\n</section>\n",
        "<section class=\"device\">\n<h3>b</h3>\n"
        "<p class=\"where\">no address port 80, path /\\xff</p>\n"
        "<p class=\"failure\">error-reply: 8000: &lt;b&gt;\\x1b[2J&lt;/b&gt;</p>\n</section>\n",
        "<section class=\"device\">\n<h3>c</h3>\n"
        "<p class=\"where\">10.0.0.3, fe80::1%eth0 port 8080, path /p</p>\n"
        "<p>no API matches</p>\n</section>\n</body>\n</html>\n",
    };
    for (const char *part : expected)
        EXPECT_NE(page.find(part), std::string::npos) << part << "\nnot in:\n" << page;
    // This covers the whole page, so the page may not bring a script of its own either.
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(DiscoverHtml, WriteFailureSaid)
{
    std::string message;
    // Here the opening itself fails, since the folder does not exist.
    EXPECT_FALSE(write_html("/nonexistent-folder/page.html", {}, summarize({}), message));
    EXPECT_EQ(message, "cannot write /nonexistent-folder/page.html: No such file or directory");
    // A device full: the writes fail as the stream is flushed.
    EXPECT_FALSE(write_html("/dev/full", {}, summarize({}), message));
    // The same string is used for both failures, so this also shows that the message is replaced,
    // not appended to.
    EXPECT_EQ(message, "cannot write /dev/full: No space left on device");
}

} // namespace
