#!/usr/bin/env python3
"""tessarin-discover's --html page in a real browser: a fleet of honest devices and lying
ones (markup, control characters, bidirectional controls and invalid UTF-8 in instance
names, paths, API fields and error messages; javascript: and data: docLinks), the page made
by one run, then loaded by headless Chromium inside the fleet's client namespace. Its DOM
must hold every device with its texts shown as text, the summary, links only to http and
https, and no element, attribute or script a device wrote. The page, its DOM and a
screenshot are kept in --output."""

import html.parser
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from tests.support.fleet import Fleet
from tests.support.runner import Driver, skip
from tests.support.tally import check, check_equal

VERSIONS = b'{"method":"getSupportedVersions","data":{"apiVersions":["1.1"]}}'


def api_list(*entries):
    keys = ("id", "version", "name", "status", "docLink")
    return json.dumps({"method": "getApiList", "apiVersion": "1.1", "data": {
        "apiList": [dict(zip(keys, e)) for e in entries]}}).encode()


CLIPBOARD = "\x1b[2J\x1b]52;c;aGFja2Vk\x07\rfine\nnext"
CLIPBOARD_SHOWN = "\\x1b[2J\\x1b]52;c;aGFja2Vk\\x07\\x0dfine\\x0anext"

# Each lying device: what it lies with (the name it announces, its path= record in
# hexadecimal, its answers by method), the name as the page shows it, texts its section
# shows, and the links it holds. The others on the page are honest (HONEST).
LIARS = [
    dict(what="markup in the instance name",
         name="Tessarin <script>alert(1)</script>",
         lie={"getSupportedVersions": VERSIONS, "getApiList": api_list(
             ("plain", "1.0", "Plain", "released", "https://docs.example/plain"))},
         shown="Tessarin <script>alert(1)</script>",
         texts=["plain", "Plain"], links=["https://docs.example/plain"]),
    dict(what="markup in every API field, docLinks that are no web addresses",
         name='Tessarin "><img src=x onerror=alert(2)>',
         lie={"getSupportedVersions": VERSIONS, "getApiList": api_list(
             ("<script>alert(3)</script>", "1.0", '"><img src=x onerror=alert(4)>',
              "<style>body{display:none}</style>", "javascript:alert(5)"),
             ("b", "1.0", "B", "released", "JavaScript:alert(6)//https://x"),
             ("c", "1.0", "C", "released", " https://docs.example/space"),
             ("d", "1.0", "D", "released", "data:text/html,<script>alert(7)</script>"),
             ("e", "1.0", "E", "released", 'https://docs.example/e"onmouseover="alert(8)'))},
         shown='Tessarin "><img src=x onerror=alert(2)>',
         texts=["<script>alert(3)</script>", '"><img src=x onerror=alert(4)>',
                "<style>body{display:none}</style>", "javascript:alert(5)",
                "JavaScript:alert(6)//https://x", " https://docs.example/space",
                "data:text/html,<script>alert(7)</script>"],
         links=['https://docs.example/e"onmouseover="alert(8)']),
    dict(what="control characters and bidirectional controls in names and fields",
         name="Tessarin \u202egnp.exe \u2066x\u2069 \u009b2J\u0085\x7f\t|\r|\n|",
         lie={"getSupportedVersions": VERSIONS, "getApiList": api_list(
             (CLIPBOARD, "1.0", "\u202edesab", "\u009b31mreleased", ""))},
         shown="Tessarin \\u202egnp.exe \\u2066x\\u2069 \\u009b2J\\u0085\\x7f\\x09|\\x0d|\\x0a|",
         texts=[CLIPBOARD_SHOWN, "\\u202edesab", "\\u009b31mreleased"], links=[]),
    dict(what="markup and escapes in an error reply's message",
         name="Tessarin error reply",
         lie={"getSupportedVersions": VERSIONS, "getApiList": json.dumps(
             {"apiVersion": "1.1", "error": {"code": 8000, "message": CLIPBOARD +
                                             "<script>alert(9)</script>"}}).encode()},
         shown="Tessarin error reply",
         texts=["error-reply: 8000: " + CLIPBOARD_SHOWN + "<script>alert(9)</script>"],
         links=[]),
    dict(what="invalid UTF-8 and markup in the path= record",
         name="Tessarin bad path", path_hex=b"/api\xff\xfe<b>x".hex(),
         lie={"other": VERSIONS},
         shown="Tessarin bad path",
         texts=["port 80, path /api\\xff\\xfe<b>x"], links=[]),
    dict(what="invalid UTF-8 and markup as the answer",
         name="Tessarin garbage",
         lie={"other": b"\xc3(<img src=x onerror=alert(10)>\xff"},
         shown="Tessarin garbage",
         texts=["garbage: ", "(<img src=x onerror=alert(10)>"],
         links=[]),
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
    names = ["Tessarin on dev%d" % i for i in HONEST] + [liar["shown"] for liar in LIARS]
    sections = {s["name"]: s for s in tree.sections}
    check_equal((sorted(sections), len(tree.sections)), (sorted(names), len(names)),
                "every device once, its name shown as text")
    check(tree.h1.startswith(f"{len(names)} devices, "), "the summary counts every device",
          detail=tree.h1)
    for index in HONEST:
        texts = sections.get(f"Tessarin on dev{index}", {}).get("texts", [])
        check(f"unit{index}-status" in texts and "light-control" in texts,
              f"dev{index}: its APIs", detail=texts)
    for liar in LIARS:
        section = sections.get(liar["shown"], {"texts": [], "links": []})
        shown = " | ".join(section["texts"])
        missing = [t for t in liar["texts"] if not any(t in s for s in section["texts"])]
        check(not missing, liar["what"] + ": its texts shown as text",
              detail=f"missing {missing} from {shown}")
        check_equal(section["links"], liar["links"], liar["what"] + ": its links")


def run_all(cases):
    global fleet
    if os.geteuid() != 0:
        skip("network namespaces need root")
    chromium_argv("")  # skips without Chromium before a fleet is made
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="tessarin-html.") as folder:
        fleet = Fleet(driver.args.build_dir, folder)
        try:
            fleet.start()
            for index in HONEST:
                fleet.add_device(index)
            for index, liar in enumerate(LIARS, start=len(HONEST)):
                fleet.add_device(index, name=liar["name"], path_hex=liar.get("path_hex"),
                                 lie=liar["lie"])
            fleet.wait_ready(fleet.devices)
            fleet.wait_announced(["Tessarin on dev%d" % i for i in HONEST] +
                                 [liar["name"] for liar in LIARS])
            for case in cases:
                case.run()
        finally:
            fleet.stop()


driver.run_together = run_all


if __name__ == "__main__":
    sys.exit(driver.main())
