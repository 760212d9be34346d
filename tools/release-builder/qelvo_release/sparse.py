"""The sparse-v1 representation of a grown or changed file over its base: the writer, and a small
reference applier that checks every rule of the format before it rebuilds the target.

Layout: 16 bytes "QELVO-SPARSE-V1\\0", the header length L (unsigned 64-bit little-endian), L bytes
of canonical header JSON, then the payload: the replacement bytes of every overwrite in order,
followed by the appended tail.
"""
import hashlib
import json
import os
import struct

from . import canonical_json
from .files import BLOCK, identity

MAGIC = b"QELVO-SPARSE-V1\x00"
FORMAT = "qelvo-sparse-v1"
MAX_HEADER = 1 << 20
MAX_PAYLOAD = 1 << 30
MAX_OVERWRITES = 8192
SUB_BLOCK = 4096
# Differing runs closer than this are one overwrite: a range costs about as many header bytes.
MIN_GAP = 32


class SparseError(ValueError):
    """A blob or an input that breaks a rule of the format."""


def _add_range(ranges, start, end):
    # Ranges stay sorted, disjoint and non-adjacent: one that starts less than MIN_GAP bytes after
    # the previous one ends is merged into it.
    if ranges and start < ranges[-1][1] + MIN_GAP:
        ranges[-1][1] = max(ranges[-1][1], end)
    else:
        ranges.append([start, end])


def _differing_runs(a, b):
    """(start, end) of every run of differing bytes of two equally long byte strings."""
    runs = []
    start = None
    for i in range(len(a)):
        if a[i] != b[i]:
            if start is None:
                start = i
        elif start is not None:
            runs.append((start, i))
            start = None
    if start is not None:
        runs.append((start, len(a)))
    return runs


def diff_ranges(base_path, target_path, base_size):
    """The byte ranges of the base (below base_size) whose bytes differ in the target."""
    ranges = []
    with open(base_path, "rb") as base, open(target_path, "rb") as target:
        pos = 0
        while pos < base_size:
            n = min(BLOCK, base_size - pos)
            a = base.read(n)
            b = target.read(n)
            if len(a) != n or len(b) != n:
                raise SparseError("file changed while it was compared")
            if a != b:
                for s in range(0, n, SUB_BLOCK):
                    x = a[s:s + SUB_BLOCK]
                    y = b[s:s + SUB_BLOCK]
                    if x != y:
                        for first, end in _differing_runs(x, y):
                            _add_range(ranges, pos + s + first, pos + s + end)
            pos += n
    return ranges


def coalesce(ranges, limit):
    """Merges the ranges across their smallest gaps until at most `limit` remain."""
    if len(ranges) <= limit:
        return ranges
    gaps = sorted(range(len(ranges) - 1), key=lambda i: (ranges[i + 1][0] - ranges[i][1], i))
    merge_after = set(gaps[:len(ranges) - limit])
    out = []
    for i, r in enumerate(ranges):
        if out and (i - 1) in merge_after:
            out[-1][1] = r[1]
        else:
            out.append(list(r))
    return out


def _payload_pieces(target_path, overwrites, base_size, target_size):
    """The payload, in pieces of at most one block, read from the target file."""
    spans = [(o["offset"], o["offset"] + o["length"]) for o in overwrites]
    if target_size > base_size:
        spans.append((base_size, target_size))
    with open(target_path, "rb") as target:
        for start, end in spans:
            target.seek(start)
            left = end - start
            while left > 0:
                piece = target.read(min(BLOCK, left))
                if not piece:
                    raise SparseError("target ended early")
                left -= len(piece)
                yield piece


def header_bytes(header):
    return canonical_json.dumps(header).encode("ascii")


def write_sparse(base_path, target_path, out_path, max_overwrites=MAX_OVERWRITES):
    """Writes the sparse-v1 blob that rebuilds `target_path` from `base_path`; returns the header."""
    base = identity(base_path)
    target = identity(target_path)
    if base["size"] == 0 or target["size"] == 0:
        raise SparseError("base and target must not be empty")
    if target["size"] < base["size"]:
        raise SparseError("sparse-v1 cannot shrink")
    ranges = coalesce(diff_ranges(base_path, target_path, base["size"]), max_overwrites)
    append = target["size"] - base["size"]
    if not ranges and append == 0:
        ranges = [[0, 1]]  # the payload may not be empty: rewrite the first byte unchanged
    overwrites = [{"length": end - start, "offset": start} for start, end in ranges]
    payload_size = sum(o["length"] for o in overwrites) + append
    if payload_size > MAX_PAYLOAD or append > MAX_PAYLOAD:
        raise SparseError("payload exceeds 1 GiB")
    digest = hashlib.sha256()
    for piece in _payload_pieces(target_path, overwrites, base["size"], target["size"]):
        digest.update(piece)
    header = {
        "appendLength": append,
        "base": base,
        "format": FORMAT,
        "overwrites": overwrites,
        "payloadSha256": digest.hexdigest(),
        "payloadSize": payload_size,
        "schemaVersion": 1,
        "target": target,
    }
    text = header_bytes(header)
    if not 1 <= len(text) <= MAX_HEADER:
        raise SparseError("header length is outside 1..=1 MiB")
    tmp = out_path + ".partial"
    with open(tmp, "wb") as out:
        out.write(MAGIC)
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for piece in _payload_pieces(target_path, overwrites, base["size"], target["size"]):
            out.write(piece)
        out.flush()
        os.fsync(out.fileno())
    os.replace(tmp, out_path)
    return header


# ---- reference applier ---------------------------------------------------------------------------

_HEADER_KEYS = {"appendLength", "base", "format", "overwrites", "payloadSha256", "payloadSize",
                "schemaVersion", "target"}
_IDENTITY_KEYS = {"sha256", "size"}
_OVERWRITE_KEYS = {"length", "offset"}


def _strict_object(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise SparseError("duplicate field `%s`" % k)
        seen[k] = v
    return seen


def _need(obj, keys, what):
    if not isinstance(obj, dict) or set(obj.keys()) != keys:
        raise SparseError("%s has the wrong members" % what)


def _unsigned(v, what):
    if not isinstance(v, int) or isinstance(v, bool) or v < 0 or v >= 1 << 64:
        raise SparseError("%s is not an unsigned 64-bit integer" % what)
    return v


def _digest(v, what):
    if not isinstance(v, str) or len(v) != 64 or any(c not in "0123456789abcdef" for c in v):
        raise SparseError("%s is not a SHA-256" % what)
    return v


def parse_header(text):
    """Strictly reads and checks a header (members, types, canonical form, the format's rules)."""
    try:
        header = json.loads(text.decode("ascii"), object_pairs_hook=_strict_object)
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise SparseError("header is not JSON: %s" % e)
    _need(header, _HEADER_KEYS, "header")
    for name in ("base", "target"):
        _need(header[name], _IDENTITY_KEYS, name)
        _unsigned(header[name]["size"], name + " size")
        _digest(header[name]["sha256"], name + " sha256")
    for name in ("appendLength", "payloadSize", "schemaVersion"):
        _unsigned(header[name], name)
    _digest(header["payloadSha256"], "payloadSha256")
    if not isinstance(header["overwrites"], list):
        raise SparseError("overwrites is not an array")
    for o in header["overwrites"]:
        _need(o, _OVERWRITE_KEYS, "overwrite")
        _unsigned(o["offset"], "overwrite offset")
        _unsigned(o["length"], "overwrite length")
    if header_bytes(header) != text:
        raise SparseError("header is not canonical")
    base_size = header["base"]["size"]
    target_size = header["target"]["size"]
    if header["schemaVersion"] != 1 or header["format"] != FORMAT:
        raise SparseError("unsupported schemaVersion or format")
    if base_size == 0 or target_size == 0:
        raise SparseError("identity size is zero")
    if target_size < base_size:
        raise SparseError("cannot shrink")
    if not 1 <= header["payloadSize"] <= MAX_PAYLOAD:
        raise SparseError("payload size is outside 1..=1 GiB")
    if header["appendLength"] > MAX_PAYLOAD:
        raise SparseError("append length exceeds 1 GiB")
    if header["appendLength"] != target_size - base_size:
        raise SparseError("append length does not match target growth")
    if len(header["overwrites"]) > MAX_OVERWRITES:
        raise SparseError("overwrite count exceeds 8192")
    previous_end = None
    total = 0
    for o in header["overwrites"]:
        if o["length"] == 0:
            raise SparseError("overwrite length must be positive")
        if previous_end is not None and o["offset"] <= previous_end:
            raise SparseError("overwrites are not sorted, disjoint, and nonadjacent")
        previous_end = o["offset"] + o["length"]
        if previous_end > base_size:
            raise SparseError("overwrite extends beyond the base")
        total += o["length"]
    if total + header["appendLength"] != header["payloadSize"]:
        raise SparseError("operations do not equal payload size")
    return header


def read_blob_header(blob_path):
    """(header, payload offset) of a blob, after checking its magic, header and total length."""
    with open(blob_path, "rb") as blob:
        if blob.read(16) != MAGIC:
            raise SparseError("invalid magic")
        raw = blob.read(8)
        if len(raw) != 8:
            raise SparseError("header length ended early")
        (length,) = struct.unpack("<Q", raw)
        if not 1 <= length <= MAX_HEADER:
            raise SparseError("header length is outside 1..=1 MiB")
        text = blob.read(length)
        if len(text) != length:
            raise SparseError("header ended early")
    header = parse_header(text)
    payload_offset = 24 + length
    if os.path.getsize(blob_path) != payload_offset + header["payloadSize"]:
        raise SparseError("blob length does not equal header plus payload")
    return header, payload_offset


def apply_sparse(base_path, blob_path, out_path):
    """Rebuilds the target from the base and the blob, checking the base, the payload digest and
    the result against the header; returns the header. The output must not exist yet."""
    header, payload_offset = read_blob_header(blob_path)
    if identity(base_path) != header["base"]:
        raise SparseError("base identity does not match")
    payload_digest = hashlib.sha256()
    with open(blob_path, "rb") as blob:
        blob.seek(payload_offset)
        while True:
            piece = blob.read(BLOCK)
            if not piece:
                break
            payload_digest.update(piece)
    if payload_digest.hexdigest() != header["payloadSha256"]:
        raise SparseError("payload identity does not match")
    base_size = header["base"]["size"]
    with open(base_path, "rb") as base, open(blob_path, "rb") as blob, \
            open(out_path, "xb") as out:
        blob.seek(payload_offset)

        def copy(src, count):
            while count > 0:
                piece = src.read(min(BLOCK, count))
                if not piece:
                    raise SparseError("input ended early")
                out.write(piece)
                count -= len(piece)

        pos = 0
        for o in header["overwrites"]:
            copy(base, o["offset"] - pos)
            base.seek(o["offset"] + o["length"])
            copy(blob, o["length"])
            pos = o["offset"] + o["length"]
        copy(base, base_size - pos)
        copy(blob, header["appendLength"])
    if identity(out_path) != header["target"]:
        os.unlink(out_path)
        raise SparseError("rebuilt target identity does not match")
    return header
