"""The APIs of the shipped descriptors (dist/apis.d, the vendor's, and dist/examples, which
the endpoint gives the registry as the administrator's), as the CGI lists them: each the
JSON text of one entry, in the registry's order."""

import glob
import json
import os

from tests.support import SOURCE_DIR
from tests.support.names import ENTRY_KEYS
from tests.support.replies import jstr

DIST = os.path.join(SOURCE_DIR, "dist")
VENDOR = ("apis.d/*.json",)
SHIPPED = VENDOR + ("examples/*.json",)


def _version_key(version):
    major, minor = version.split(".")
    return int(major), int(minor)


def apis(*patterns):
    """The APIs that the descriptor files matching patterns (under dist/) list, sorted by
    id, byte for byte, then by version, numerically."""
    found = []
    for pattern in patterns:
        paths = sorted(glob.glob(os.path.join(DIST, pattern)))
        if not paths:
            raise RuntimeError(f"no descriptor file matches dist/{pattern}")
        for path in paths:
            with open(path, encoding="utf-8") as f:
                found += json.load(f)["apis"]
    return sorted(found, key=lambda a: (a["id"].encode(), _version_key(a["version"])))


def entry_json(api):
    """One API as the CGI writes it in a getApiList reply."""
    return "{" + ", ".join(f'"{key}": {jstr(api[key])}' for key in ENTRY_KEYS) + "}"


def entries(*patterns):
    """The entries of the files matching patterns (by default every shipped one)."""
    return [entry_json(a) for a in apis(*(patterns or SHIPPED))]


def entry(id_, version):
    """The entry of one shipped API."""
    found = [entry_json(a) for a in apis(*SHIPPED) if (a["id"], a["version"]) == (id_, version)]
    if len(found) != 1:
        raise RuntimeError(f"the shipped descriptors list {id_} {version} {len(found)} times")
    return found[0]
