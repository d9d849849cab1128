// The reply reader: a JSON lexer that takes one byte at a time, and over it the reply's shape,
// which says for each value where it goes and what it must be. A value of no interest (an
// unknown member) is read and dropped; it still counts against the bounds.
#include "reply_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api_entries.h" // common: entry_keys
#include "terminal_text.h"

namespace
{

using Lex = ReplyReader::Lex;

// The kind is known from a value's first byte; literal covers true, false and null.
enum class Kind { object, array, string, number, literal };

constexpr const char not_json[] = "not a JSON reply";
constexpr const char without_data[] = "a reply without its data";
constexpr const char malformed_error[] = "a malformed error reply";

// Returns false so that callers can pass it straight on. With excerpt false, take_reply shows the
// fault as it stands, without the start of the body.
bool fail(ReplyReader &r, std::string fault, bool excerpt = true)
{
    r.fault = std::move(fault);
    r.fault_excerpt = excerpt;
    return false;
}

const char *method_name(const ReplyReader &r)
{
    return r.api_list ? "getApiList" : "getSupportedVersions";
}

bool not_reply(ReplyReader &r)
{
    return fail(r, std::string("not a reply to ") + method_name(r));
}

// Where the next value goes, from the container it is in and its member's name.
Place place_of(ReplyReader &r)
{
    // Besides returning the place, this sets r.field for a member of an entry, which fits and
    // take_field then use.
    if (r.stack.empty())
        return Place::top;
    // Each open container has its own slot in keys; in an array it stays empty.
    const std::string &key = r.keys.back();
    switch (r.stack.back()) {
    case Context::top:
        return key == "method"  ? Place::method
               : key == "data"  ? Place::data
               : key == "error" ? Place::error
                                : Place::skip;
    case Context::data:
        // Just the member that belongs to the method asked is taken; the other method's list is
        // skipped like an unknown member.
        return key == (r.api_list ? "apiList" : "apiVersions")
                   ? (r.api_list ? Place::list : Place::versions)
                   : Place::skip;
    case Context::versions:
        return Place::version;
    case Context::list:
        return Place::entry;
    case Context::entry:
        for (r.field = 0; r.field < entry_key_count; r.field++) {
            if (key == entry_keys[r.field])
                return Place::field;
        }
        return Place::field; // r.field == entry_key_count: a member no entry has
    case Context::error:
        return key == "code" ? Place::code : key == "message" ? Place::message : Place::skip;
    case Context::skip:
        // What lies inside a skipped container is skipped too, so a "code" deep in an unknown
        // member is not mistaken for the error's.
        break;
    }
    return Place::skip;
}

// Whether a value of kind may go to place; the fault when not.
bool fits(ReplyReader &r, Place place, Kind kind)
{
    switch (place) {
    case Place::top:
        // fail returns false, so each of these lines records the fault just when the kind is
        // wrong.
        return kind == Kind::object || fail(r, not_json);
    case Place::method:
        return kind == Kind::string || not_reply(r);
    case Place::data:
    case Place::versions:
    case Place::list:
    case Place::entry:
        return kind ==
                   (place == Place::data || place == Place::entry ? Kind::object : Kind::array) ||
               fail(r, without_data);
    case Place::version:
        return kind == Kind::string || fail(r, without_data);
    case Place::field:
        // Entries are strict where other objects are not: an unknown member is a fault here, not
        // something to skip.
        if (r.field == entry_key_count)
            return fail(r,
                        "an API entry with a member other than its five texts: " +
                            r.keys.back().substr(0, 60),
                        false);
        // The bit is set by take_field once the text is complete, so a set bit at the start of a
        // value means the member came before.
        if (r.entry_keys & (1u << r.field))
            return fail(r, std::string("an API entry with its ") + entry_keys[r.field] + " twice",
                        false);
        return kind == Kind::string || fail(r, without_data);
    case Place::error:
        return kind == Kind::object || fail(r, malformed_error);
    case Place::code:
        return kind == Kind::number || fail(r, malformed_error);
    case Place::message:
        return kind == Kind::string || fail(r, malformed_error);
    case Place::skip:
        break;
    }
    return true;
}

bool open_container(ReplyReader &r, Place place, bool object)
{
    // Tested before the push, so max_depth containers may be open at once and one more is refused.
    // Skipped containers count too.
    if (r.stack.size() >= max_depth)
        return fail(r, "a reply nested deeper than " + std::to_string(max_depth), false);
    Context context = Context::skip;
    switch (place) {
    case Place::top:
        context = Context::top;
        break;
    case Place::data:
        context = Context::data;
        r.has_data = true;
        break;
    case Place::versions:
        context = Context::versions;
        r.has_versions = true;
        // If the member comes twice the last one counts, so what the first left behind is dropped;
        // the list below also starts its byte count again.
        r.versions.clear();
        break;
    case Place::list:
        context = Context::list;
        r.has_list = true;
        r.apis.clear();
        r.answer_bytes = 0;
        break;
    case Place::entry:
        context = Context::entry;
        r.apis.emplace_back();
        r.entry_keys = 0;
        break;
    case Place::error:
        context = Context::error;
        r.has_error = true;
        break;
    // Just skipped values get here with a container, since fits refuses one where a text or number
    // belongs.
    default:
        break;
    }
    // stack, in_object and keys grow together here and shrink together in close_container; their
    // last elements describe the same container.
    r.stack.push_back(context);
    r.in_object.push_back(object);
    r.keys.emplace_back();
    // The states that allow a close are entered here alone, so {} and [] pass, while after a comma
    // a key or value must follow.
    r.lex = object ? Lex::key_or_close : Lex::value_or_close;
    return true;
}

void after_value(ReplyReader &r)
{
    // Once the outermost object is closed, structural accepts nothing but white space.
    r.lex = r.stack.empty() ? Lex::end : Lex::comma_or_close;
}

bool close_entry(ReplyReader &r)
{
    // With five keys the mask is 32 - 1 = 31, one bit for each text. Duplicates were refused in
    // fits, so equality means each came once.
    if (r.entry_keys != (1u << entry_key_count) - 1)
        return fail(r, "an API entry without its five texts", false);
    const ApiEntry &e = r.apis.back();
    // Kept as a running total over the list, so a list that is too large is refused at the entry
    // that crosses the bound, not at its end.
    r.answer_bytes += entry_answer_bytes(e.id.size() + e.version.size() + e.name.size() +
                                         e.status.size() + e.doc_link.size());
    if (r.answer_bytes > max_answer_bytes)
        return fail(r,
                    "a list larger than the registry's answer of " +
                        std::to_string(max_answer_bytes >> 20) + " MiB",
                    false);
    return true;
}

bool close_container(ReplyReader &r)
{
    // Checked before the pops, while the stack still says that it is an entry being closed.
    if (r.stack.back() == Context::entry && !close_entry(r))
        return false;
    r.stack.pop_back();
    r.in_object.pop_back();
    r.keys.pop_back();
    after_value(r);
    return true;
}

bool take_field(ReplyReader &r)
{
    // In the order of entry_keys, as is texts below: r.field indexes all three, so a change of
    // order in one must be made in the others.
    constexpr size_t bounds[] = {max_id_bytes, max_version_bytes, max_text_bytes, max_text_bytes,
                                 max_text_bytes};
    static_assert(std::size(bounds) == entry_key_count);
    if (r.token.size() > bounds[r.field])
        return fail(r,
                    std::string("an API entry whose ") + entry_keys[r.field] + " is longer than " +
                        std::to_string(bounds[r.field]) + " bytes",
                    false);
    ApiEntry &e = r.apis.back();
    std::string *texts[] = {&e.id, &e.version, &e.name, &e.status, &e.doc_link};
    *texts[r.field] = std::move(r.token);
    // Grown a byte at a time, a text may hold twice its size: kept for the whole run, it
    // holds its own.
    texts[r.field]->shrink_to_fit();
    r.entry_keys |= 1u << r.field;
    return true;
}

bool take_string(ReplyReader &r)
{
    // Checks the decoded text as UTF-8, names and skipped texts included. It runs on the whole
    // token because a character's bytes may arrive in separate pieces.
    for (size_t at = 0; at < r.token.size();) {
        if (next_code_point(r.token, at) < 0)
            return fail(r, not_json);
    }
    if (r.token_is_key) {
        r.keys.back() = std::move(r.token);
        // A moved-from string has no promised content, and the next token must start empty.
        r.token.clear();
        r.lex = Lex::colon;
        return true;
    }
    switch (r.place) {
    case Place::method:
        r.method = r.token;
        // Refused as soon as the name is read, so the rest of a foreign reply is not waited for.
        if (r.method != method_name(r))
            return not_reply(r);
        break;
    case Place::version:
        // Bounds the number of versions as well as the length of each, so a list that does not end
        // cannot fill the memory.
        if (r.versions.size() >= max_versions || r.token.size() > max_version_bytes)
            return fail(r, "a list of versions that no device sends", false);
        r.versions.push_back(std::move(r.token));
        r.versions.back().shrink_to_fit();
        break;
    case Place::field:
        if (!take_field(r))
            return false;
        break;
    case Place::message:
        r.message = std::move(r.token);
        r.has_message = true;
        break;
    default:
        break;
    }
    r.token.clear();
    after_value(r);
    return true;
}

// JSON's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; integer when it has neither part.
bool json_number(const std::string &t, bool &integer)
{
    // The token has at least the byte that start_value put there, so t[0] exists.
    size_t i = t[0] == '-' ? 1 : 0;
    auto digits = [&]() {
        size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            i++;
        return i - from;
    };
    size_t lead = digits();
    // Refuses "-", which has no digit, and "012", whose three digits start with 0; a single "0"
    // passes.
    if (lead == 0 || (lead > 1 && t[i - lead] == '0'))
        return false;
    // True for "12" but not for "12.0" or "1e3", whatever their value.
    integer = i == t.size();
    // The step over the point happens inside the condition: "1." is refused, while "1.5" goes on
    // with i behind the 5.
    if (i < t.size() && t[i] == '.' && (++i, digits() == 0))
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            i++;
        if (digits() == 0)
            return false;
    }
    // The lexer collects number characters in any order, so leftovers as in "1-2" are caught here.
    return i == t.size();
}

bool take_scalar(ReplyReader &r)
{
    // Called when the first byte that is not part of the token arrives. A literal has been
    // gathered as lowercase letters, so a cut "nul" is refused here.
    if (r.lex == Lex::literal) {
        if (r.token != "true" && r.token != "false" && r.token != "null")
            return fail(r, not_json);
    } else {
        bool integer = false;
        if (!json_number(r.token, integer))
            return fail(r, not_json);
        if (r.place == Place::code) {
            // strtoll reports a number out of range through errno alone and does not clear it, so
            // an old value would look like a fault.
            errno = 0;
            r.code = strtoll(r.token.c_str(), nullptr, 10);
            // strtoll stops at the first byte it cannot use and would read 1 from "1e3"; the
            // integer test refuses that.
            if (!integer || errno != 0)
                return fail(r, malformed_error);
            r.has_code = true;
        }
    }
    r.token.clear();
    after_value(r);
    return true;
}

bool start_value(ReplyReader &r, char c)
{
    Kind kind = c == '{'                             ? Kind::object
                : c == '['                           ? Kind::array
                : c == '"'                           ? Kind::string
                : c == '-' || (c >= '0' && c <= '9') ? Kind::number
                : c == 't' || c == 'f' || c == 'n'   ? Kind::literal
                                                     : Kind::object;
    // A byte that starts no value fell through to Kind::object above and is told apart here by not
    // being a brace.
    if (kind == Kind::object && c != '{')
        return fail(r, not_json);
    // Place and kind are settled at the first byte, so a value of the wrong type is refused before
    // its content is read.
    Place place = place_of(r);
    if (!fits(r, place, kind))
        return false;
    // Kept for take_string and take_scalar, which run when the value ends.
    r.place = place;
    switch (kind) {
    case Kind::object:
    case Kind::array:
        return open_container(r, place, kind == Kind::object);
    case Kind::string:
        r.token_is_key = false;
        r.lex = Lex::string;
        return true;
    case Kind::number:
    case Kind::literal:
        // The first byte is part of a number or literal, unlike a string's opening quote, so it is
        // kept.
        r.token.assign(1, c);
        r.lex = kind == Kind::number ? Lex::number : Lex::literal;
        return true;
    }
    return true;
}

// Writes one to four bytes. U+20AC takes three: 0xe0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2c, which is
// e2 82 ac. Surrogates must not come here; take_unicode joins or refuses them.
void append_utf8(std::string &out, unsigned point)
{
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xc0 | point >> 6);
        out += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xe0 | point >> 12);
        out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | point >> 18);
        out += static_cast<char>(0x80 | (point >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (point & 0x3f));
    }
}

bool take_unicode(ReplyReader &r)
{
    unsigned point = r.unicode;
    r.lex = Lex::string;
    if (r.high_surrogate) {
        if (point < 0xdc00 || point > 0xdfff)
            return fail(r, not_json);
        point = 0x10000 + ((r.high_surrogate - 0xd800) << 10) + (point - 0xdc00);
        r.high_surrogate = 0;
    } else if (point >= 0xd800 && point <= 0xdbff) {
        // Nothing is appended until the low half comes. Zero can stand for no half pending, as it
        // is not a surrogate.
        r.high_surrogate = point;
        return true;
    } else if ((point >= 0xdc00 && point <= 0xdfff) || point == 0) {
        return fail(r, not_json);
    }
    append_utf8(r.token, point);
    return true;
}

bool in_string(ReplyReader &r, char c)
{
    auto u = static_cast<unsigned char>(c);
    if (r.lex == Lex::string) {
        if (r.high_surrogate && c != '\\')
            return fail(r, not_json);
        if (c == '"')
            return take_string(r);
        if (c == '\\')
            r.lex = Lex::escape;
        else if (u < 0x20)
            return fail(r, not_json);
        else
            r.token += c;
    } else if (r.lex == Lex::escape) {
        const char *from = "\"\\/bfnrt";
        const char *to = "\"\\/\b\f\n\r\t";
        // strchr would find the string's own terminator for a zero byte, hence the test of c
        // first.
        const char *at = c ? strchr(from, c) : nullptr;
        if (r.high_surrogate && c != 'u')
            return fail(r, not_json);
        if (c == 'u') {
            r.unicode = 0;
            r.unicode_digits = 0;
            r.lex = Lex::unicode;
        } else if (at) {
            // from and to run in step: n is at index 5 of the one and the line feed at index 5 of
            // the other.
            r.token += to[at - from];
            r.lex = Lex::string;
        } else {
            return fail(r, not_json);
        }
    } else {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0)
            return fail(r, not_json);
        // Each digit moves the earlier ones up by four bits: 2, 0, a, c give 0x2, 0x20, 0x20a,
        // 0x20ac.
        r.unicode = r.unicode << 4 | static_cast<unsigned>(digit);
        if (++r.unicode_digits == 4 && !take_unicode(r))
            return false;
    }
    // Tested after each byte, so the token cannot grow far past the bound, even in a value that is
    // being skipped.
    if (r.token.size() > max_member_bytes)
        return fail(r, "a text longer than " + std::to_string(max_member_bytes >> 10) + " KiB",
                    false);
    // Names are kept for each open object, so they are held shorter than texts.
    if (r.token_is_key && r.token.size() > max_name_bytes)
        return fail(r, "a member's name longer than " + std::to_string(max_name_bytes) + " bytes",
                    false);
    return true;
}

bool structural(ReplyReader &r, char c)
{
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        return true;
    switch (r.lex) {
    case Lex::value_or_close:
        if (c == ']')
            return close_container(r);
        [[fallthrough]];
    case Lex::value:
        return start_value(r, c);
    case Lex::key_or_close:
        if (c == '}')
            return close_container(r);
        [[fallthrough]];
    case Lex::key:
        if (c != '"')
            return fail(r, not_json);
        r.token_is_key = true;
        r.lex = Lex::string;
        return true;
    case Lex::colon:
        if (c != ':')
            return fail(r, not_json);
        r.lex = Lex::value;
        return true;
    case Lex::comma_or_close:
        if (c == ',') {
            // Lex::key and not key_or_close, so a comma before the closing brace is refused;
            // Lex::value does the same for arrays.
            r.lex = r.in_object.back() ? Lex::key : Lex::value;
            return true;
        }
        if (c == (r.in_object.back() ? '}' : ']'))
            return close_container(r);
        return fail(r, not_json);
    // Reached in Lex::end, when something other than white space follows the reply.
    default:
        return fail(r, not_json);
    }
}

bool step(ReplyReader &r, char c)
{
    switch (r.lex) {
    case Lex::string:
    case Lex::escape:
    case Lex::unicode:
        return in_string(r, c);
    case Lex::number:
    case Lex::literal: {
        // strchr also matches the terminator for a zero byte, so c itself is tested as well.
        bool part = r.lex == Lex::number ? strchr("0123456789+-.eE", c) != nullptr && c
                                         : c >= 'a' && c <= 'z';
        if (part) {
            r.token += c;
            return r.token.size() <= 64 || fail(r, not_json);
        }
        if (!take_scalar(r))
            return false;
        // A number or literal has no closing mark: the byte that ends it, such as the brace in
        // 12}, belongs to the structure and must be handled too, or it would be lost.
        return structural(r, c);
    }
    default:
        return structural(r, c);
    }
}

} // namespace

ReplyReader reply_reader(bool api_list)
{
    ReplyReader r;
    r.api_list = api_list;
    return r;
}

// Bytes may be split anywhere, even inside an escape, since the whole state is in r. After a false
// result the fault stays and further bytes are refused.
bool read_reply(ReplyReader &r, std::string_view bytes)
{
    if (!r.fault.empty())
        return false;
    r.bytes += bytes.size();
    // head keeps the whole body while it is small enough to be an error reply. Beyond that it is
    // cut to 64 bytes, enough for the 60 that an excerpt shows.
    if (r.head_whole && r.head.size() + bytes.size() <= max_error_reply_bytes) {
        r.head.append(bytes);
    } else if (r.head_whole) {
        r.head.append(bytes.substr(0, 64));
        r.head.resize(64);
        r.head.shrink_to_fit();
        r.head_whole = false;
    }
    if (r.bytes > max_body_bytes)
        return fail(r, "a reply larger than " + std::to_string(max_body_bytes >> 20) + " MiB",
                    false);
    for (char c : bytes) {
        if (!step(r, c))
            return false;
    }
    return true;
}

void finish_reply(ReplyReader &r)
{
    if (!r.fault.empty())
        return;
    // An empty body or one that stops midway has not closed its outermost object, so it is a fault
    // too. An earlier fault is kept, as it says more.
    if (r.lex != Lex::end)
        (void)fail(r, not_json);
}
