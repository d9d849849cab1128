"""Folders the tests make for programs that run as another user."""

import os
import tempfile


def world_readable_dir(path):
    """A folder that the web server's unprivileged user can enter."""
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o755)
    return path


def world_readable_temp_dir(prefix):
    """A new temporary folder that the web server's unprivileged user can enter."""
    return world_readable_dir(tempfile.mkdtemp(prefix=prefix))
