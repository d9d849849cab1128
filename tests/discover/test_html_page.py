#!/usr/bin/env python3
"""tessarin-discover's --html page in a real browser: a fleet of honest devices and lying
ones (tests.support.liar: markup, ESC and other control characters, bidirectional controls
and invalid UTF-8 in instance names, paths, API fields, error messages and answers;
javascript: and data: docLinks), the page made by one run, then loaded by headless Chromium
inside the fleet's client namespace. Its DOM
must hold every device with its texts shown as text, the summary, links only to http and
https, and no element, attribute or script a device wrote. The page, its DOM and a
screenshot are kept in --output."""

import html.parser
import os
import shutil
import subprocess
import sys
import tempfile

from tests.support.fleet import running_fleet
from tests.support.runner import Driver, skip
from tests.support.tally import check, check_equal


def one(name, path="/api/discovery"):
    """An instance of a lying device: its name's UTF-8, and path as Latin-1 text of its
    bytes."""
    return [{"name": name.encode().decode("latin-1"), "port": 80,
             "txt": ["txtvers=1", "path=" + path]}]


CLIPBOARD_SHOWN = "\\x1b[2J\\x1b]52;c;aGFja2Vk\\x07\\x0dfine\\x0anext"

# Each lying device (tests.support.liar): its lie, its instance (None: "Liar on devN"), the
# name as the page shows it, texts its section shows, and the links it holds. The others on
# the page are honest (HONEST).
LIARS = [
    dict(what="markup in the instance name", lie="honest",
         instances=one("Tessarin <script>alert(1)</script>"),
         shown="Tessarin <script>alert(1)</script>", texts=["liar-api", "Liar"], links=[]),
    dict(what="markup in every API field, docLinks that are no web addresses",
         lie="markup-fields", instances=one('Tessarin "><img src=x onerror=alert(2)>'),
         shown='Tessarin "><img src=x onerror=alert(2)>',
         texts=["<script>alert(3)</script>", '"><img src=x onerror=alert(4)>',
                "<style>body{display:none}</style>", "javascript:alert(5)",
                "JavaScript:alert(6)//https://x", " https://docs.example/space",
                "data:text/html,<script>alert(7)</script>"],
         links=['https://docs.example/e"onmouseover="alert(8)']),
    dict(what="ESC in the instance name", lie="honest", instances=one("Tessarin \x1b[2J clear"),
         shown="Tessarin \\x1b[2J clear", texts=["liar-api"], links=[]),
    dict(what="controls and bidirectional controls in the name and the fields",
         lie="escape-fields",
         instances=one("Tessarin \u202egnp.exe \u2066x\u2069 \u009b2J\u0085\x7f\t|\r|\n|"),
         shown="Tessarin \\u202egnp.exe \\u2066x\\u2069 \\u009b2J\\u0085\\x7f\\x09|\\x0d|\\x0a|",
         texts=["a\\x1b[31m", "1.0\\x0d", "\\u009b2Jdone\\u202e"], links=[]),
    dict(what="escapes in an error reply's message", lie="escape-message", instances=None,
         shown=None, texts=["error-reply: 8000: " + CLIPBOARD_SHOWN], links=[]),
    dict(what="markup in an error reply's message", lie="markup-message", instances=None,
         shown=None, texts=["error-reply: 8000: <script>alert(9)</script>"], links=[]),
    dict(what="invalid UTF-8 and markup in the path= record", lie="honest",
         instances=one("Tessarin bad path", "/api/\xff<b>x"),  # Latin-1: the byte 0xff
         shown="Tessarin bad path", texts=["port 80, path /api/\\xff<b>x"], links=[]),
    dict(what="invalid UTF-8 in an API field", lie="not-utf8", instances=None, shown=None,
         texts=["garbage: "], links=[]),
    dict(what="invalid UTF-8 and markup as the answer", lie="markup-garbage", instances=None,
         shown=None, texts=["garbage: ", "(<img src=x onerror=alert(10)>"], links=[]),
]
HONEST = [0, 1]
BROWSE = 2
TIMEOUT = 3

# The page's own elements; a device's text never adds one.
PAGE_TAGS = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "h3", "section",
             "p", "table", "thead", "tbody", "tr", "th", "td", "a"}


class Dom(html.parser.HTMLParser):
    """The elements of the browser's DOM, and per device section its name, the texts of its
    paragraphs and cells, and its links."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []  # (tag, attributes)
        self.sections = []
        self.h1 = ""
        self.where = None  # the text being gathered
        self.text = ""

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, attrs))
        if tag == "section" and ("class", "device") in attrs:
            self.sections.append({"name": "", "texts": [], "links": []})
        elif tag == "a" and self.sections:
            self.sections[-1]["links"].append(dict(attrs).get("href"))
        if tag in ("h1", "h3", "p", "td"):
            self.where, self.text = tag, ""

    def handle_endtag(self, tag):
        if tag != self.where:
            return
        if tag == "h1":
            self.h1 = self.text
        elif self.sections and tag == "h3":
            self.sections[-1]["name"] = self.text
        elif self.sections:
            self.sections[-1]["texts"].append(self.text)
        self.where = None

    def handle_data(self, data):
        if self.where:
            self.text += data


def chromium_argv(profile):
    binary = shutil.which(os.environ.get("TESSARIN_CHROMIUM", "chromium"))
    if not binary:
        skip("no chromium (Debian's package chromium)")
    argv = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv


def liar_indexes():
    return range(len(HONEST), len(HONEST) + len(LIARS))


def announced_name(index):
    instances = LIARS[index - len(HONEST)]["instances"]
    return instances[0]["name"].encode("latin-1").decode() if instances else f"Liar on dev{index}"


def shown_name(index):
    return LIARS[index - len(HONEST)]["shown"] or announced_name(index)


driver = Driver(__doc__, options=("build-dir",))
driver.add_argument("--output", required=True, help="where the page, its DOM and screenshot go")
fleet = None


def load_in_chromium(page, output):
    """The DOM Chromium made of page, and its screenshot in output; both run in the client's
    namespace, where nothing leads out of the fleet."""
    url = "file://" + page
    with tempfile.TemporaryDirectory(prefix="chromium.") as profile:
        dom = subprocess.run(fleet.in_client_argv(chromium_argv(profile) + ["--dump-dom", url]),
                             capture_output=True, text=True, timeout=60)
    shot = os.path.join(output, "page.png")
    with tempfile.TemporaryDirectory(prefix="chromium.") as profile:
        subprocess.run(fleet.in_client_argv(chromium_argv(profile) + [
            "--screenshot=" + shot, "--window-size=1280,2400", "--hide-scrollbars", url]),
            capture_output=True, timeout=60)
    with open(os.path.join(output, "page.dom.html"), "w", encoding="utf-8") as f:
        f.write(dom.stdout)
    return dom, shot


@driver.case
def case_page_in_browser():
    output = driver.args.output
    os.makedirs(output, exist_ok=True)
    page = os.path.join(output, "page.html")
    p = fleet.discover("--summary", "--html", page, "--browse-time", str(BROWSE),
                       "--timeout", str(TIMEOUT))
    check(p.returncode == 1, "exit 1: some devices did not answer", detail=p.stderr)
    dom, shot = load_in_chromium(page, output)
    check(dom.returncode == 0 and "<body>" in dom.stdout, "Chromium loads the page",
          detail=dom.stderr[-2000:])
    check(os.path.exists(shot) and os.path.getsize(shot) > 0, "a screenshot is kept",
          detail=shot)
    tree = Dom()
    tree.feed(dom.stdout)
    foreign = sorted({tag for tag, _ in tree.tags} - PAGE_TAGS)
    check_equal(foreign, [], "no element a device wrote")
    handlers = sorted({(tag, name) for tag, attrs in tree.tags for name, _ in attrs
                       if name.startswith("on") or name in ("src", "srcdoc", "style")})
    check_equal(handlers, [], "no handler, source or style attribute")
    check_equal([tag for tag, _ in tree.tags if tag == "style"], ["style"],
                "the page's one style element")
    links = [dict(attrs).get("href", "") for tag, attrs in tree.tags if tag == "a"]
    check_equal([h for h in links if not h.startswith(("http://", "https://"))], [],
                "links only to http and https")
    names = ["Tessarin on dev%d" % i for i in HONEST] + [shown_name(i) for i in liar_indexes()]
    sections = {s["name"]: s for s in tree.sections}
    check_equal((sorted(sections), len(tree.sections)), (sorted(names), len(names)),
                "every device once, its name shown as text")
    check(tree.h1.startswith(f"{len(names)} devices, "), "the summary counts every device",
          detail=tree.h1)
    for index in HONEST:
        texts = sections.get(f"Tessarin on dev{index}", {}).get("texts", [])
        check(f"unit{index}-status" in texts and "light-control" in texts,
              f"dev{index}: its APIs", detail=texts)
    for index, liar in zip(liar_indexes(), LIARS):
        section = sections.get(shown_name(index), {"texts": [], "links": []})
        shown = " | ".join(section["texts"])
        missing = [t for t in liar["texts"] if not any(t in s for s in section["texts"])]
        check(not missing, liar["what"] + ": its texts shown as text",
              detail=f"missing {missing} from {shown}")
        check_equal(section["links"], liar["links"], liar["what"] + ": its links")


def run_all(cases):
    global fleet
    chromium_argv("")  # skips without Chromium before a fleet is made
    with running_fleet(driver.args.build_dir, "tessarin-html.") as fleet:
        for index in HONEST:
            fleet.add_device(index)
        for index, liar in zip(liar_indexes(), LIARS):
            fleet.add_liar(index, liar["lie"], liar["instances"])
        fleet.wait_ready(list(fleet.devices))
        fleet.wait_announced(["Tessarin on dev%d" % i for i in HONEST] +
                             [announced_name(i) for i in liar_indexes()])
        for case in cases:
            case.run()


driver.run_together = run_all


if __name__ == "__main__":
    sys.exit(driver.main())
