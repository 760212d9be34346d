"""The client files the builder makes: the managed paths, the game executable placeholder, the
engine libraries and game archive of pseudo-random bytes, and the client database made with the
real `sqlite3` tool."""
import os
import shutil
import subprocess

from .files import random_bytes, write_random_file

# Relative paths inside a client folder.
EXECUTABLE = "bin32/velmoran.exe"
CLIENT_COMPACT = "game/db/compact.sqlite3"
CRY_RENDER = "bin32/cryrenderd3d10.dll"
CRY_SYSTEM = "bin32/crysystem.dll"
GAME_PAK = "game_pak"

# The managed targets in their fixed order, with their paths.
MANAGED_TARGETS = [
    ("client-compact", CLIENT_COMPACT),
    ("cry-render-d3d10", CRY_RENDER),
    ("cry-system", CRY_SYSTEM),
    ("game-pak", GAME_PAK),
]

# Used when no stand-in game program is given: a fixed script, so the catalog stays the same.
PLACEHOLDER_GAME = (
    b"#!/bin/sh\n"
    b"# Placeholder for the Velmoran game executable: the stand-in game program was not built.\n"
    b"exit 0\n"
)

DB_ROW_BYTES = 768


class ClientFileError(RuntimeError):
    pass


def write_game(path, game_program=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if game_program:
        shutil.copyfile(game_program, path)
    else:
        with open(path, "wb") as f:
            f.write(PLACEHOLDER_GAME)
    os.chmod(path, 0o755)


def write_database(path, seed, label, approx_size):
    """A valid SQLite database of about `approx_size` bytes, the same bytes for the same inputs
    and sqlite3 version (fixed page size, no time stamps, one transaction)."""
    tool = shutil.which("sqlite3")
    if tool is None:
        raise ClientFileError("the sqlite3 tool is not installed")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    rows = max(1, approx_size // (DB_ROW_BYTES + 64))
    lines = [
        "PRAGMA page_size=4096;",
        "PRAGMA journal_mode=DELETE;",
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);",
        "CREATE TABLE entries(id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BLOB NOT NULL);",
        "BEGIN;",
        "INSERT INTO meta VALUES('label', '%s');" % label.replace("'", "''"),
        "INSERT INTO meta VALUES('rows', '%d');" % rows,
    ]
    data = random_bytes(seed, "db:" + label, rows * DB_ROW_BYTES)
    for i in range(rows):
        chunk = data[i * DB_ROW_BYTES:(i + 1) * DB_ROW_BYTES]
        lines.append("INSERT INTO entries VALUES(%d, 'entry-%d', X'%s');" % (i + 1, i + 1, chunk.hex()))
    lines.append("COMMIT;")
    script = ("\n".join(lines) + "\n").encode("ascii")
    done = subprocess.run([tool, "-batch", path], input=script, capture_output=True)
    if done.returncode != 0:
        raise ClientFileError("sqlite3 failed: " + done.stderr.decode(errors="replace"))
    os.chmod(path, 0o644)


def write_random(path, seed, label, size):
    write_random_file(path, seed, label, size)
    os.chmod(path, 0o644)
