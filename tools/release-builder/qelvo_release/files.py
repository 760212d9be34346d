"""File helpers: streamed SHA-256 identities, atomic writes, deterministic pseudo-random bytes."""
import hashlib
import json
import os
import tempfile

BLOCK = 1 << 20  # one MiB: every large file streams through buffers of this size


def identity(path):
    """{"sha256": ..., "size": ...} of a file, read in fixed blocks."""
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(BLOCK)
            if not block:
                break
            h.update(block)
            size += len(block)
    return {"sha256": h.hexdigest(), "size": size}


def bytes_identity(data):
    return {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}


def write_atomic(path, data, mode=0o644):
    """Writes `data` to a temporary sibling, flushes it and renames it over `path`."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def write_record(path, record):
    """A summary file for tests: pretty-printed JSON with sorted keys and a final LF."""
    write_atomic(path, (json.dumps(record, indent=2, sort_keys=True) + "\n").encode("ascii"))


def random_chunks(seed, label, size):
    """`size` deterministic pseudo-random bytes for (seed, label), as a sequence of chunks.

    Chunk i is SHAKE-256 of "<seed>:<label>:<i>", so any prefix is stable whatever the total size.
    """
    index = 0
    left = size
    while left > 0:
        n = min(BLOCK, left)
        yield hashlib.shake_256(("%s:%s:%d" % (seed, label, index)).encode("utf-8")).digest(n)
        left -= n
        index += 1


def random_bytes(seed, label, size):
    return b"".join(random_chunks(seed, label, size))


def write_random_file(path, seed, label, size):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        for chunk in random_chunks(seed, label, size):
            f.write(chunk)


def copy_file(source, target, mode=None):
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    with open(source, "rb") as src, open(target, "wb") as dst:
        while True:
            block = src.read(BLOCK)
            if not block:
                break
            dst.write(block)
    os.chmod(target, mode if mode is not None else os.stat(source).st_mode & 0o777)


def parse_size(text):
    """A byte count: plain digits, or with a suffix KiB, MiB or GiB (e.g. "64KiB", "2GiB")."""
    units = {"kib": 1 << 10, "mib": 1 << 20, "gib": 1 << 30, "b": 1}
    t = text.strip().lower()
    for suffix, factor in units.items():
        if t.endswith(suffix) and t[: -len(suffix)].strip().isdigit():
            return int(t[: -len(suffix)]) * factor
    if t.isdigit():
        return int(t)
    raise ValueError("not a size: %r" % text)
