"""An install of a build tree in a staging folder, as DESTDIR puts it there; the build's
tessarin-layout.json says where each installed file lies."""

import fcntl
import json
import os
import subprocess


class Stage:
    """An install of a build tree under a staging folder."""

    def __init__(self, build_dir, root):
        self.build_dir = os.path.abspath(build_dir)
        self.root = os.path.abspath(root)
        with open(os.path.join(self.build_dir, "tessarin-layout.json"), encoding="utf-8") as f:
            self.layout = json.load(f)

    def path(self, key):
        """Where the file that the layout names key lies in the staging folder."""
        return self.root + self.layout[key]


def install_stage(build_dir, root, component=None):
    """Installs build_dir under root (DESTDIR), only component's files when given. Installs of
    one build tree take turns: each rewrites the build tree's install manifest."""
    build_dir = os.path.abspath(build_dir)
    with open(os.path.join(build_dir, "tessarin-install.lock"), "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        component_args = ["--component", component] if component else []
        subprocess.run(["cmake", "--install", build_dir, *component_args],
                       env=dict(os.environ, DESTDIR=root), check=True, stdout=subprocess.DEVNULL)
    return Stage(build_dir, root)
