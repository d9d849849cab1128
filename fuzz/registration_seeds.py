"""The registration target's seeds (fuzz_registration.cpp), which fuzz/seeds.py writes: a good
call, and one call per rule of an entry and per bound, in the target's input format; and its
dictionary's words."""

MANY, LARGE = 1, 2
KEYS = ["id", "version", "name", "status", "docLink"]
FOREIGN = ["ID", "colour", "", "docLinks"]
LONG_KEY = "k" * 65
TOKENS = [chr(c) for c in range(0x20, 0x7F)] + ["\t", "\n", "\x7f", "é", "☃", "🦊"]
AT_BOUNDS = {"a" * 255: 248, "a" * 256: 249, "n" * 1024: 250, "n" * 1025: 251, "t" * 1000: 252}


def key(k):
    if k in KEYS:
        return KEYS.index(k)
    if k in FOREIGN:
        return 200 + FOREIGN.index(k)
    assert k == LONG_KEY
    return 240


def value(text):
    if text in AT_BOUNDS:
        return bytes([AT_BOUNDS[text]])
    assert len(text) < 248
    return bytes([len(text)] + [TOKENS.index(ch) for ch in text])


def dictionary(pairs):
    assert len(pairs) < 8
    return bytes([len(pairs)]) + b"".join(bytes([key(k)]) + value(v) for k, v in pairs)


def good(id_="a", version="1.0", name="Name", status="released", doc_link=""):
    return [("id", id_), ("version", version), ("name", name), ("status", status),
            ("docLink", doc_link)]


def changed(k, v):
    return [(key_, v if key_ == k else value_) for key_, value_ in good()]


def call(*dictionaries, flags=0):
    return bytes([flags]) + b"".join(dictionary(d) for d in dictionaries)


SEEDS = {
    "an empty registration": call(),
    "one good api": call(good()),
    "three good apis in any key order": call(good("b"), list(reversed(good("a", "2.10"))),
                                             good("c", name="é ☃ 🦊")),
    "a foreign key": call(good() + [("colour", "red")]),
    "a key in another case": call([("ID", "a")] + good()[1:]),
    "an empty key": call([("", "x")] + good()),
    "a key of 65 bytes": call([(LONG_KEY, "x")] + good()),
    "a key missing": call(good()[:4]),
    "a key twice": call(good() + [("id", "b")]),
    "an id with a space": call(changed("id", "a b")),
    "an id with a wildcard": call(changed("id", "a*")),
    "an empty id": call(changed("id", "")),
    "an id of 255 bytes": call(changed("id", "a" * 255)),
    "an id of 256 bytes": call(changed("id", "a" * 256)),
    "a version without a dot": call(changed("version", "1")),
    "a version with a leading zero": call(changed("version", "01.0")),
    "a version of three numbers": call(changed("version", "1.0.0")),
    "a version of 1024 bytes": call(changed("version", "n" * 1024)),
    "an empty name": call(changed("name", "")),
    "an empty status": call(changed("status", "")),
    "an empty doclink": call(changed("docLink", "")),
    "a name of 1024 bytes": call(changed("name", "n" * 1024)),
    "a name of 1025 bytes": call(changed("name", "n" * 1025)),
    "a tab in a name": call(changed("name", "a\tb")),
    "a line break in a doclink": call(changed("docLink", "\n")),
    "del in a status": call(changed("status", "\x7f")),
    "one bad api after good ones": call(good("a"), good("b"), changed("version", "x")),
    "an id and version twice": call(good("a"), good("b"), good("a", name="Again")),
    "the same id in two versions": call(good("a", "1.0"), good("a", "1.1")),
    "more than 256 apis": call(good("first"), flags=MANY | 9 << 2),
    "256 apis": call(flags=MANY | 6 << 2),
    "257 apis": call(flags=MANY | 7 << 2),
    "the call's apis beyond its size": call(flags=MANY | LARGE),
    "a bad api before the count's bound": call(changed("id", ""), flags=MANY),
}


def words():
    """Whole entries and the values at the rules' edges, for libFuzzer to splice in."""
    return [dictionary(good()), dictionary(good("b", "2.10")), value("1.0"), value("10.0"),
            b"\xf8", b"\xf9", b"\xfa", b"\xfb", b"\xfc"]
