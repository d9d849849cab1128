/*
 * Loads a signing key in two stages: the file is opened, checked and read whole through one
 * descriptor, then its text is parsed by a small hand-written parser. The parser looks one token
 * ahead: its current token is replaced at each advance, and each parsing step leaves it on the
 * first token it did not consume. A step that fails writes the message once and returns false,
 * which its callers pass up unchanged. The key is built in a local object and reaches the caller
 * only when the whole text has been accepted.
 */
#include "tsig_key.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handles.h"
#include "ldns_handles.h"

namespace
{

// A key file is a few lines; anything much larger is not one.
constexpr size_t max_key_file_bytes = 64 * 1024;

// The algorithms ldns signs with that a device may use, by the names the file gives them.
struct Algorithm {
    const char *file_name;
    const char *ldns_name;
};
constexpr Algorithm algorithms[] = {
    {"hmac-sha256", "hmac-sha256."},
    {"hmac-sha512", "hmac-sha512."},
    {"hmac-sha1", "hmac-sha1."},
};

// A bad token carries the reason in its text, which Parser::advance turns into the message.
enum class TokenKind { word, quoted, punct, end, bad };

struct Token {
    // The default stands for the end of the text, so next_token returns a fresh token as it is
    // when nothing is left.
    TokenKind kind = TokenKind::end;
    std::string text;
    size_t line = 1;
};

struct Lexer {
    // A reference, not a copy: the text must outlive the lexer.
    const std::string &text;
    size_t at = 0;
    size_t line = 1;
};

// Skips white space and comments; false (with line at the comment's start) when a /* comment
// never ends.
bool skip_blanks(Lexer &lx, size_t &open_line)
{
    const std::string &t = lx.text;
    while (lx.at < t.size()) {
        char c = t[lx.at];
        if (c == '\n') {
            lx.line++;
            lx.at++;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            lx.at++;
        } else if (c == '#' || t.compare(lx.at, 2, "//") == 0) {
            // Stops on the newline without taking it, so that the next turn of the loop counts the
            // line.
            while (lx.at < t.size() && t[lx.at] != '\n')
                lx.at++;
        } else if (t.compare(lx.at, 2, "/*") == 0) {
            // Noted before the search, so that an unclosed comment is reported where it starts and
            // not at the end of the file.
            open_line = lx.line;
            size_t close = t.find("*/", lx.at + 2);
            if (close == std::string::npos)
                return false;
            // Newlines inside the comment count too, or later messages would name too low a line.
            for (size_t i = lx.at; i < close; i++)
                lx.line += t[i] == '\n';
            lx.at = close + 2;
        } else {
            break;
        }
    }
    return true;
}

Token next_token(Lexer &lx)
{
    Token tok;
    size_t open_line = lx.line;
    if (!skip_blanks(lx, open_line)) {
        tok.kind = TokenKind::bad;
        tok.line = open_line;
        tok.text = "a comment that never ends";
        return tok;
    }
    // Taken after the blanks, so that it is the line the token itself stands on.
    tok.line = lx.line;
    const std::string &t = lx.text;
    if (lx.at >= t.size())
        return tok;
    char c = t[lx.at];
    if (c == '{' || c == '}' || c == ';') {
        tok.kind = TokenKind::punct;
        tok.text = std::string(1, c);
        lx.at++;
    } else if (c == '"') {
        // A quoted text must close on its own line, so a forgotten quote is reported there instead
        // of swallowing the lines after it. There are no escapes: a backslash is an ordinary byte.
        size_t close = t.find_first_of("\"\n", lx.at + 1);
        if (close == std::string::npos || t[close] != '"') {
            tok.kind = TokenKind::bad;
            tok.text = "a quoted text that never ends";
            return tok;
        }
        tok.kind = TokenKind::quoted;
        // With the quotes at 4 and 9 this takes the 4 bytes from 5 to 8; an empty pair of quotes
        // gives an empty text.
        tok.text = t.substr(lx.at + 1, close - lx.at - 1);
        lx.at = close + 1;
    } else {
        // A word runs to white space, a brace, ";", a quote or a comment's start.
        size_t end = lx.at;
        // strchr also finds the terminating NUL of its list, so a zero byte ends a word. A single
        // "/" stays in the word: "a/b" is one word.
        while (end < t.size() && !strchr(" \t\r\n{};\"#", t[end]) && t.compare(end, 2, "//") != 0 &&
               t.compare(end, 2, "/*") != 0)
            end++;
        // Only a zero byte gets here, since the other bytes that end a word were handled above.
        // Without this case the lexer would return empty words and never move on.
        if (end == lx.at) {
            tok.kind = TokenKind::bad;
            tok.text = "an unexpected byte " + std::to_string(static_cast<unsigned char>(c));
            return tok;
        }
        tok.kind = TokenKind::word;
        tok.text = t.substr(lx.at, end - lx.at);
        lx.at = end;
    }
    return tok;
}

std::string shown(const Token &tok)
{
    if (tok.kind == TokenKind::end)
        return "the end of the file";
    return "\"" + tok.text + "\"";
}

struct Parser {
    Lexer lx;
    const char *file;
    std::string &message;
    Token tok;

    // Returns false in every case, so that a caller can report and give up in one return
    // statement.
    bool fail(size_t line, const std::string &why)
    {
        message = std::string(file) + ":" + std::to_string(line) + ": " + why;
        return false;
    }
    // Moves to the next token; false on one the lexer could not read.
    bool advance()
    {
        tok = next_token(lx);
        return tok.kind != TokenKind::bad || fail(tok.line, tok.text);
    }
    bool expect_punct(const char *p, const char *where)
    {
        // The kind is compared as well as the text, so a quoted "{" does not pass for a brace.
        if (tok.kind != TokenKind::punct || tok.text != p)
            return fail(tok.line,
                        std::string("expected \"") + p + "\" " + where + ", found " + shown(tok));
        return advance();
    }
    // A value: a word or a quoted text, then ";".
    bool value(const char *what, std::string &ret)
    {
        if (tok.kind != TokenKind::word && tok.kind != TokenKind::quoted)
            return fail(tok.line, std::string("expected the ") + what + ", found " + shown(tok));
        // Written before the ";" is checked, so ret may be set even when this returns false; the
        // caller then drops the key.
        ret = tok.text;
        return advance() && expect_punct(";", (std::string("after the ") + what).c_str());
    }
};

const Algorithm *find_algorithm(const std::string &name)
{
    // Case does not matter: "HMAC-SHA256" finds the first row. The pointer returned is into the
    // constant table, so nobody frees it.
    for (const Algorithm &a : algorithms)
        if (strcasecmp(a.file_name, name.c_str()) == 0)
            return &a;
    return nullptr;
}

bool check_name(Parser &p, size_t line, const std::string &name)
{
    // An empty name, which a quoted token can give, is not passed to ldns and fails as a null
    // handle.
    LdnsRdfPtr dname(name.empty() ? nullptr : ldns_dname_new_frm_str(name.c_str()));
    if (!dname)
        return p.fail(line, "the key's name \"" + name + "\" is not a DNS name");
    return true;
}

// Decodes the secret only to test it. The decoded bytes are released on return, and the key keeps
// the base64 text. A secret that decodes to nothing is refused as well.
bool check_secret(Parser &p, size_t line, const std::string &secret)
{
    LdnsRdfPtr bytes;
    // out_ptr fills bytes when the call's statement ends.
    ldns_status s = ldns_str2rdf_b64(out_ptr(bytes), secret.c_str());
    if (s != LDNS_STATUS_OK || !bytes || ldns_rdf_size(bytes.get()) == 0)
        return p.fail(line, "the secret is not base64");
    return true;
}

// The clauses between the braces: algorithm and secret, once each, in either order.
bool key_clauses(Parser &p, TsigKey &key, size_t open_line)
{
    // Lines count from 1, so 0 means that the clause has not been seen.
    size_t algorithm_line = 0, secret_line = 0;
    std::string algorithm;
    while (!(p.tok.kind == TokenKind::punct && p.tok.text == "}")) {
        // A clause name must be a bare word; the same name in quotes is refused here.
        if (p.tok.kind != TokenKind::word)
            return p.fail(p.tok.line, p.tok.kind == TokenKind::end
                                          ? "the key's \"{\" on line " + std::to_string(open_line) +
                                                " is never closed"
                                          : "expected algorithm or secret, found " + shown(p.tok));
        // Copied out because the advance below replaces the current token, while the later
        // messages still need the clause's line.
        size_t line = p.tok.line;
        std::string clause = p.tok.text;
        bool is_algorithm = clause == "algorithm", is_secret = clause == "secret";
        if (!is_algorithm && !is_secret)
            return p.fail(line, "unknown clause \"" + clause + "\" (algorithm or secret)");
        // Refers to the counter of this clause, so that one test and one assignment serve both.
        size_t &seen = is_algorithm ? algorithm_line : secret_line;
        if (seen)
            return p.fail(line,
                          clause + " given twice (first on line " + std::to_string(seen) + ")");
        seen = line;
        // The first step moves from the clause name to its value; value then takes the value and
        // its ";", leaving the next clause or "}" as the current token.
        if (!p.advance() || !p.value(clause.c_str(), is_algorithm ? algorithm : key.secret))
            return false;
        if (is_algorithm) {
            const Algorithm *a = find_algorithm(algorithm);
            if (!a)
                return p.fail(line, "algorithm \"" + algorithm +
                                        "\" is not accepted (hmac-sha256, hmac-sha512, "
                                        "hmac-sha1)");
            key.algorithm = a->ldns_name;
        } else if (!check_secret(p, line, key.secret)) {
            return false;
        }
    }
    if (!algorithm_line)
        return p.fail(p.tok.line, "the key has no algorithm");
    if (!secret_line)
        return p.fail(p.tok.line, "the key has no secret");
    // Steps over the "}", so that the caller finds the ";" that must follow it.
    return p.advance();
}

} // namespace

bool parse_tsig_key(const std::string &text, const char *file, TsigKey &ret, std::string &message)
{
    Parser p{{text}, file, message, {}};
    if (!p.advance())
        return false;
    if (p.tok.kind != TokenKind::word || p.tok.text != "key")
        return p.fail(p.tok.line, "expected key, found " + shown(p.tok));
    if (!p.advance())
        return false;
    TsigKey key;
    if (p.tok.kind != TokenKind::word && p.tok.kind != TokenKind::quoted)
        return p.fail(p.tok.line, "expected the key's name, found " + shown(p.tok));
    key.name = p.tok.text;
    // The name is checked before the advance, while the current token still gives its line.
    if (!check_name(p, p.tok.line, key.name) || !p.advance())
        return false;
    // Kept before the brace is consumed, for the message about a brace that is never closed.
    size_t open_line = p.tok.line;
    if (!p.expect_punct("{", "after the key's name") || !key_clauses(p, key, open_line) ||
        !p.expect_punct(";", "after the key's \"}\""))
        return false;
    if (p.tok.kind != TokenKind::end)
        return p.fail(p.tok.line, p.tok.kind == TokenKind::word && p.tok.text == "key"
                                      ? "a second key: the file holds one"
                                      : "expected the end of the file, found " + shown(p.tok));
    ret = std::move(key);
    return true;
}

bool read_tsig_key(const char *path, TsigKey &ret, std::string &message)
{
    FdPtr fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        message = std::string(path) + ": " + strerror(errno);
        return false;
    }
    struct stat st {
    };
    // Asks about the open descriptor, not the path, so the checks below hold for the very file
    // that is read, even if the path is replaced meanwhile.
    if (fstat(fd.get().fd, &st) < 0) {
        message = std::string(path) + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        message = std::string(path) + ": not a regular file";
        return false;
    }
    // One of these bits is enough to refuse: 0640 fails on the group's read bit, 0600 passes.
    // Execute bits are not tested.
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        char mode[8];
        (void)snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        message = std::string(path) + ": readable or writable by group or others (mode " + mode +
                  "): the key must be its user's alone (chmod 600)";
        return false;
    }
    // Checked before the buffer is allocated, since its size comes from the file.
    if (st.st_size > static_cast<off_t>(max_key_file_bytes)) {
        message = std::string(path) + ": larger than a key file (" +
                  std::to_string(max_key_file_bytes) + " bytes)";
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        // A read may return fewer bytes than asked, so each turn continues at got until the buffer
        // is full or the file ends.
        ssize_t n = read(fd.get().fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            message = std::string(path) + ": " + strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // If the file shrank after fstat, this cuts off the unread zero bytes, which the lexer would
    // refuse.
    text.resize(got);
    return parse_tsig_key(text, path, ret, message);
}
