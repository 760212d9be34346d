"""A signed content release over a pristine client: the final client files, the content blobs
named by their SHA-256 (full copies of the three small files, sparse-v1 game archives), the
manifest v2 in canonical form and its Minisign signature.

Output folder: manifest, manifest.minisig, blobs/<sha256>..., final/ (the client as the release
wants it) and release.json (a summary for tests; not served).
"""
import datetime
import hashlib
import json
import os
import shutil

from . import client_files as cf
from . import signing
from .files import copy_file, identity, random_bytes, random_chunks, write_record
from .sparse import write_sparse

PRODUCT = "qelvo-r208022-client"
CHANNEL = "production"
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"


class ReleaseError(RuntimeError):
    pass


def utc_text(moment):
    return moment.astimezone(datetime.timezone.utc).strftime(TIME_FORMAT)


def parse_utc_text(text):
    return datetime.datetime.strptime(text, TIME_FORMAT).replace(tzinfo=datetime.timezone.utc)


def load_release(release_dir):
    with open(os.path.join(release_dir, "release.json"), "rb") as f:
        record = json.load(f)
    record["dir"] = os.path.abspath(release_dir)
    return record


def _numbers(seed, label, count, modulus):
    raw = hashlib.shake_256(("%s:%s" % (seed, label)).encode("utf-8")).digest(8 * count)
    return [int.from_bytes(raw[8 * i:8 * i + 8], "little") % modulus for i in range(count)]


def _make_game_pak(start, final, seed, sequence, changes, change_size, append):
    """Copies `start` to `final`, overwrites `changes` pseudo-random ranges and appends `append`
    pseudo-random bytes."""
    copy_file(start, final, 0o644)
    size = os.path.getsize(final)
    if changes:
        offsets = _numbers(seed, "s%d:pak-offsets" % sequence, changes, size)
        lengths = _numbers(seed, "s%d:pak-lengths" % sequence, changes, max(1, change_size))
        with open(final, "r+b") as f:
            for i, (offset, length) in enumerate(zip(offsets, lengths)):
                length = min(length + 1, size - offset)
                f.seek(offset)
                f.write(random_bytes(seed, "s%d:pak-change:%d" % (sequence, i), length))
    if append:
        with open(final, "ab") as f:
            for chunk in random_chunks(seed, "s%d:pak-append" % sequence, append):
                f.write(chunk)


def _publish_blob(blobs_dir, source, identity_record):
    """Places a copy (or hard link) of `source` under blobs/<sha256>."""
    target = os.path.join(blobs_dir, identity_record["sha256"])
    if os.path.exists(target):
        return target
    try:
        os.link(source, target)
    except OSError:
        copy_file(source, target, 0o644)
    return target


def _sparse_blob(blobs_dir, base, final):
    tmp = os.path.join(blobs_dir, ".sparse.partial")
    write_sparse(base, final, tmp)
    ident = identity(tmp)
    target = os.path.join(blobs_dir, ident["sha256"])
    os.replace(tmp, target)
    return ident


def make_release(pristine, out_dir, secret_key, sequence=None, previous=None, seed=None,
                 pak_changes=4, pak_change_size=4096, pak_append=64 << 10, db_size=None,
                 engine="changed", issued_at=None, expires_at=None, valid_seconds=30 * 86400,
                 direct_update=False, release_id=None, trusted_comment=None):
    """Builds and signs one release in `out_dir` (replaced when it exists); returns its record."""
    seed = seed if seed is not None else pristine["seed"]
    if sequence is None:
        sequence = previous["sequence"] + 1 if previous else 1
    if sequence < 1:
        raise ReleaseError("sequence must be positive")
    if direct_update and not previous:
        raise ReleaseError("a direct game archive update needs the previous release")
    if engine not in ("pristine", "changed"):
        raise ReleaseError("engine must be pristine or changed")
    pristine_client = os.path.join(pristine["dir"], pristine["client"])
    if os.path.exists(out_dir):
        shutil.rmtree(out_dir)
    final = os.path.join(out_dir, "final")
    blobs = os.path.join(out_dir, "blobs")
    os.makedirs(final)
    os.makedirs(blobs)

    # The final client: the executable stays pristine; the rest as the options say.
    copy_file(os.path.join(pristine_client, cf.EXECUTABLE), os.path.join(final, cf.EXECUTABLE))
    cf.write_database(os.path.join(final, cf.CLIENT_COMPACT), seed, "s%d" % sequence,
                      db_size if db_size is not None else pristine["sizes"]["db"])
    for target, rel in (("cry-render-d3d10", cf.CRY_RENDER), ("cry-system", cf.CRY_SYSTEM)):
        source = os.path.join(pristine_client, rel)
        if engine == "pristine":
            copy_file(source, os.path.join(final, rel), 0o644)
        else:
            cf.write_random(os.path.join(final, rel), seed, "s%d:%s" % (sequence, target),
                            os.path.getsize(source))
    pristine_pak = os.path.join(pristine_client, cf.GAME_PAK)
    start_pak = os.path.join(previous["dir"], "final", cf.GAME_PAK) if previous else pristine_pak
    _make_game_pak(start_pak, os.path.join(final, cf.GAME_PAK), seed, sequence, pak_changes,
                   pak_change_size, pak_append)

    artifacts = []
    targets = {}
    for target, rel in cf.MANAGED_TARGETS:
        path = os.path.join(final, rel)
        final_id = identity(path)
        if target == "game-pak":
            base_id = identity(pristine_pak)
            blob_id = _sparse_blob(blobs, pristine_pak, path)
            representation = {"kind": "sparse-v1", "base": base_id, "blob": blob_id}
        else:
            _publish_blob(blobs, path, final_id)
            blob_id = final_id
            representation = {"kind": "full", "blob": blob_id}
        artifacts.append({
            "artifactId": "%s-s%d" % (target, sequence),
            "targetId": target,
            "platform": "both",
            "validator": "sqlite" if target == "client-compact" else "sha256",
            "final": final_id,
            "representation": representation,
        })
        targets[target] = {"path": rel, "final": final_id, "representation": representation}

    direct = []
    if direct_update:
        previous_pak = os.path.join(previous["dir"], "final", cf.GAME_PAK)
        base_id = identity(previous_pak)
        final_pak = os.path.join(final, cf.GAME_PAK)
        if base_id in (identity(pristine_pak), identity(final_pak)):
            raise ReleaseError("the previous game archive must differ from the pristine and the new one")
        blob_id = _sparse_blob(blobs, previous_pak, final_pak)
        direct.append({"artifactId": "game-pak-s%d" % sequence, "fromSequence": previous["sequence"],
                       "kind": "sparse-v1", "base": base_id, "blob": blob_id})

    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    issued = parse_utc_text(issued_at) if issued_at else now - datetime.timedelta(seconds=60)
    expires = parse_utc_text(expires_at) if expires_at else issued + datetime.timedelta(
        seconds=valid_seconds)
    schema = 4 if direct else 2
    manifest = {
        "schemaVersion": schema,
        "product": PRODUCT,
        "channel": CHANNEL,
        "sequence": sequence,
        "issuedAt": utc_text(issued),
        "expiresAt": utc_text(expires),
        "launcherProtocolFloor": schema,
        "baseline": pristine["catalog_value"],
        "contentReleaseId": release_id or "velmoran-r208022-s%d" % sequence,
        "compatibilityEpoch": {"login": "login-1", "game": "game-1"},
        "transactionGroup": "transaction-s%d" % sequence,
        "artifacts": artifacts,
    }
    if direct:
        manifest["directGamePakUpdates"] = direct
    comment = trusted_comment or "qelvo content release %d" % sequence
    manifest_sha256 = signing.write_signed_manifest(out_dir, manifest, secret_key, comment)
    record = {
        "sequence": sequence,
        "schemaVersion": schema,
        "manifestSha256": manifest_sha256,
        "issuedAt": manifest["issuedAt"],
        "expiresAt": manifest["expiresAt"],
        "manifest": "manifest",
        "signature": "manifest.minisig",
        "blobs": "blobs",
        "finalClient": "final",
        "pristine": pristine["dir"],
        "catalog": os.path.join(pristine["dir"], pristine["catalog"]),
        "targets": targets,
        "directGamePakUpdates": direct,
    }
    write_record(os.path.join(out_dir, "release.json"), record)
    record["dir"] = os.path.abspath(out_dir)
    return record
