"""The pristine client of a seed and its baseline catalog.

Output folder: client/ (the pristine client), catalog.json (the baseline catalog, pretty-printed)
and pristine.json (what later commands need: seed, sizes, identities).
"""
import hashlib
import json
import os
import shutil
import tarfile

from . import client_files as cf
from .files import BLOCK, identity, write_atomic, write_record

CATALOG_ID = "velmoran-1.2.4.13-r208022"
CLIENT_REVISION = "r208022"
SOURCE_ARCHIVE_NAME = "Velmoran 1.2.4.13 (r208022) for Qelvo.7z"

DEFAULT_SIZES = {
    "render": 48 << 10,
    "system": 24 << 10,
    "pak": 1 << 20,
    "db": 32 << 10,
}

# Catalog kinds in catalog order, with their client paths.
CATALOG_TARGETS = [
    ("velmoran-executable", cf.EXECUTABLE),
    ("cry-render-d3d10", cf.CRY_RENDER),
    ("cry-system", cf.CRY_SYSTEM),
    ("game-pak", cf.GAME_PAK),
]


class _HashSink:
    """A write-only file that only counts and hashes what is written to it."""

    def __init__(self):
        self.digest = hashlib.sha256()
        self.size = 0

    def write(self, data):
        self.digest.update(data)
        self.size += len(data)
        return len(data)


def source_archive_identity(client_dir):
    """Size and SHA-256 of a deterministic tar stream of the client folder (never written out):
    the stand-in for the distribution archive the pristine client comes from."""
    sink = _HashSink()
    paths = sorted(p for _, p in CATALOG_TARGETS + cf.MANAGED_TARGETS)
    with tarfile.open(fileobj=sink, mode="w|", format=tarfile.USTAR_FORMAT, bufsize=BLOCK) as tar:
        for rel in sorted(set(paths)):
            full = os.path.join(client_dir, rel)
            info = tarfile.TarInfo(rel)
            info.size = os.path.getsize(full)
            info.mode = os.stat(full).st_mode & 0o777
            info.mtime = 0
            with open(full, "rb") as f:
                tar.addfile(info, f)
    return {"sha256": sink.digest.hexdigest(), "size": sink.size}


def catalog_text(catalog):
    """The catalog as pretty-printed JSON: two-space indent, keys in the catalog's own order."""
    return (json.dumps(catalog, indent=2) + "\n").encode("ascii")


def make_pristine(out_dir, seed, game_program=None, sizes=None):
    """Makes the pristine client and its catalog in `out_dir`; returns the pristine record."""
    sizes = dict(DEFAULT_SIZES, **(sizes or {}))
    client = os.path.join(out_dir, "client")
    if os.path.exists(client):
        shutil.rmtree(client)
    os.makedirs(client)
    cf.write_game(os.path.join(client, cf.EXECUTABLE), game_program)
    cf.write_random(os.path.join(client, cf.CRY_RENDER), seed, "pristine:cry-render-d3d10",
                    sizes["render"])
    cf.write_random(os.path.join(client, cf.CRY_SYSTEM), seed, "pristine:cry-system",
                    sizes["system"])
    cf.write_random(os.path.join(client, cf.GAME_PAK), seed, "pristine:game-pak", sizes["pak"])
    cf.write_database(os.path.join(client, cf.CLIENT_COMPACT), seed, "pristine", sizes["db"])

    archive = source_archive_identity(client)
    targets = []
    for kind, rel in CATALOG_TARGETS:
        ident = identity(os.path.join(client, rel))
        targets.append({"targetId": kind, "platform": "both", "size": ident["size"],
                        "sha256": ident["sha256"]})
    catalog = {
        "schemaVersion": 1,
        "catalogId": CATALOG_ID,
        "clientRevision": CLIENT_REVISION,
        "sourceArchive": {"fileName": SOURCE_ARCHIVE_NAME, "size": archive["size"],
                          "sha256": archive["sha256"]},
        "targets": targets,
    }
    write_atomic(os.path.join(out_dir, "catalog.json"), catalog_text(catalog))
    record = {
        "seed": seed,
        "sizes": sizes,
        "client": "client",
        "catalog": "catalog.json",
        "files": {rel: identity(os.path.join(client, rel))
                  for rel in sorted({p for _, p in CATALOG_TARGETS + cf.MANAGED_TARGETS})},
    }
    write_record(os.path.join(out_dir, "pristine.json"), record)
    return record


def load_pristine(pristine_dir):
    with open(os.path.join(pristine_dir, "pristine.json"), "rb") as f:
        record = json.load(f)
    record["dir"] = os.path.abspath(pristine_dir)
    with open(os.path.join(pristine_dir, record["catalog"]), "rb") as f:
        record["catalog_value"] = json.load(f)
    return record
