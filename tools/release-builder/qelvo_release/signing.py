"""Minisign key pairs and signatures, made with the real `minisign` tool."""
import hashlib
import os
import shutil
import subprocess

from . import canonical_json
from .files import write_atomic

PUBLIC_KEY_LENGTH = 113  # two lines: the comment with a 16-digit key id, and the base64 key


class SigningError(RuntimeError):
    pass


def _minisign():
    tool = shutil.which("minisign")
    if tool is None:
        raise SigningError("the minisign tool is not installed")
    return tool


def _run(args):
    done = subprocess.run([_minisign()] + args, stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        raise SigningError("minisign %s failed: %s" % (args[0], done.stderr.decode(errors="replace")))
    return done


def _public_key_ok(path):
    try:
        return os.path.getsize(path) == PUBLIC_KEY_LENGTH
    except OSError:
        return False


def ensure_key_pair(folder, name):
    """Makes <folder>/<name>.pub and <name>.key (unencrypted) unless a pair in the 113-byte public
    key form is there already; returns (public key path, secret key path).

    minisign writes the key id in the comment without leading zeros, so about one key in sixteen
    comes out shorter than 113 bytes; such keys are generated again.
    """
    os.makedirs(folder, exist_ok=True)
    pub = os.path.join(folder, name + ".pub")
    key = os.path.join(folder, name + ".key")
    for _ in range(64):
        if _public_key_ok(pub) and os.path.exists(key):
            return pub, key
        _run(["-G", "-W", "-f", "-p", pub, "-s", key])
        os.chmod(key, 0o600)
    raise SigningError("could not generate a %d-byte public key" % PUBLIC_KEY_LENGTH)


def sign_file(secret_key, path, trusted_comment, untrusted_comment="signature from minisign secret key"):
    """Signs `path` (prehashed) into `path`.minisig; returns the signature path."""
    sig = path + ".minisig"
    _run(["-S", "-s", secret_key, "-m", path, "-x", sig, "-t", trusted_comment,
          "-c", untrusted_comment])
    return sig


def verify_file(public_key, path, sig=None):
    """True when `minisign -V` accepts the signature (prehashed only)."""
    args = [_minisign(), "-V", "-H", "-q", "-p", public_key, "-m", path]
    if sig:
        args += ["-x", sig]
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True).returncode == 0


def write_signed_manifest(out_dir, document, secret_key, trusted_comment):
    """Writes <out_dir>/manifest (canonical JSON + LF) and its signature manifest.minisig; returns
    the SHA-256 of the manifest bytes."""
    data = canonical_json.signed_bytes(document)
    path = os.path.join(out_dir, "manifest")
    write_atomic(path, data)
    sign_file(secret_key, path, trusted_comment)
    return hashlib.sha256(data).hexdigest()
