"""A launcher update: the windows-i686 ZIP (made with the real `zip` tool) holding the launcher and
the updater under the folder qelvo-launcher-windows-i686/, the linux-x86_64 tar.gz, the update
manifest in canonical form and its Minisign signature.

Output folder: manifest, manifest.minisig, the two archives and update.json (a summary for tests).
"""
import gzip
import io
import os
import shutil
import subprocess
import tarfile

from . import signing
from .files import identity, random_bytes, write_record

PRODUCT = "qelvo-launcher"
CHANNEL = "production"
WINDOWS_ROOT = "qelvo-launcher-windows-i686"
WINDOWS_ARCHIVE = "qelvo-launcher-windows-i686.zip"
LINUX_ROOT = "qelvo-launcher-linux-x86_64"
LINUX_ARCHIVE = "qelvo-launcher-linux-x86_64.tar.gz"
LAUNCHER_NAME = "qelvo-launcher.exe"
UPDATER_NAME = "qelvo-launcher-updater.exe"
FIXED_MTIME = 1577836800  # 2020-01-01T00:00:00Z: archives do not depend on when they were made


class LauncherUpdateError(RuntimeError):
    pass


def _program_bytes(path, version, name):
    if path:
        with open(path, "rb") as f:
            return f.read()
    return b"#!/bin/sh\n# %s %s\n" % (name.encode(), version.encode()) + \
        random_bytes("launcher-update", "%s:%s" % (version, name), 4096).hex().encode() + b"\n"


def _stage_file(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755)
    os.utime(path, (FIXED_MTIME, FIXED_MTIME))


def _make_zip(out_path, entries):
    """`entries`: list of (name inside the archive, bytes); names are relative paths."""
    tool = shutil.which("zip")
    if tool is None:
        raise LauncherUpdateError("the zip tool is not installed")
    out_path = os.path.abspath(out_path)
    stage = out_path + ".stage"
    if os.path.exists(stage):
        shutil.rmtree(stage)
    for name, data in entries:
        if name.startswith("/") or ".." in name.split("/"):
            raise LauncherUpdateError("archive entry names are relative paths: %r" % name)
        _stage_file(stage, name, data)
    if os.path.exists(out_path):
        os.unlink(out_path)
    env = dict(os.environ, TZ="UTC")
    done = subprocess.run([tool, "-X", "-D", "-q", out_path] + [n for n, _ in entries],
                          cwd=stage, env=env, capture_output=True)
    shutil.rmtree(stage)
    if done.returncode != 0:
        raise LauncherUpdateError("zip failed: " + done.stderr.decode(errors="replace"))


def _make_tar_gz(out_path, entries):
    with open(out_path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as tar:
                for name, data in entries:
                    info = tarfile.TarInfo(name)
                    info.size = len(data)
                    info.mode = 0o755
                    info.mtime = FIXED_MTIME
                    tar.addfile(info, io.BytesIO(data))


def make_launcher_update(out_dir, secret_key, version="0.3.21", sequence=1, launcher_exe=None,
                         updater_exe=None, extra_entries=(), trusted_comment=None):
    """Builds and signs a launcher update in `out_dir` (replaced when it exists).

    `extra_entries`: (name inside the ZIP, file path) pairs added after the two programs, for
    archives the updater must refuse."""
    if sequence < 1:
        raise LauncherUpdateError("sequence must be positive")
    if os.path.exists(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    launcher = _program_bytes(launcher_exe, version, LAUNCHER_NAME)
    updater = _program_bytes(updater_exe, version, UPDATER_NAME)
    entries = [(WINDOWS_ROOT + "/" + LAUNCHER_NAME, launcher),
               (WINDOWS_ROOT + "/" + UPDATER_NAME, updater)]
    for name, path in extra_entries:
        with open(path, "rb") as f:
            entries.append((name, f.read()))
    windows = os.path.join(out_dir, WINDOWS_ARCHIVE)
    _make_zip(windows, entries)
    linux = os.path.join(out_dir, LINUX_ARCHIVE)
    _make_tar_gz(linux, [(LINUX_ROOT + "/qelvo-launcher", launcher),
                         (LINUX_ROOT + "/qelvo-launcher-updater", updater)])

    def archive(name, path):
        ident = identity(path)
        return {"filename": name, "sha256": ident["sha256"], "size": ident["size"]}

    manifest = {
        "schemaVersion": 1,
        "product": PRODUCT,
        "channel": CHANNEL,
        "sequence": sequence,
        "version": version,
        "platforms": {
            "linux-x86_64": archive(LINUX_ARCHIVE, linux),
            "windows-i686": archive(WINDOWS_ARCHIVE, windows),
        },
    }
    comment = trusted_comment or "qelvo launcher update %s" % version
    manifest_sha256 = signing.write_signed_manifest(out_dir, manifest, secret_key, comment)
    record = {
        "version": version,
        "sequence": sequence,
        "manifestSha256": manifest_sha256,
        "manifest": "manifest",
        "signature": "manifest.minisig",
        "archive": WINDOWS_ARCHIVE,
        "archiveSha256": manifest["platforms"]["windows-i686"]["sha256"],
        "archiveSize": manifest["platforms"]["windows-i686"]["size"],
        "linuxArchive": LINUX_ARCHIVE,
        "entries": [name for name, _ in entries],
    }
    write_record(os.path.join(out_dir, "update.json"), record)
    record["dir"] = os.path.abspath(out_dir)
    return record
