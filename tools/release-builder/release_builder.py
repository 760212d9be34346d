#!/usr/bin/env python3
"""qelvo release builder: deterministic pristine clients, baseline catalogs, signed content
releases with sparse-v1 game archives, launcher updates, and a reference sparse-v1 applier.

Run `release_builder.py <command> --help` for the options of each command; README.md beside this
file describes the output folders. Every command prints one JSON object describing what it made.
"""
import argparse
import json
import os
import sys

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qelvo_release import signing  # noqa: E402
from qelvo_release.demo import make_demo  # noqa: E402
from qelvo_release.files import identity, parse_size  # noqa: E402
from qelvo_release.launcher_update import make_launcher_update  # noqa: E402
from qelvo_release.pristine import DEFAULT_SIZES, load_pristine, make_pristine  # noqa: E402
from qelvo_release.release import load_release, make_release  # noqa: E402
from qelvo_release.sparse import apply_sparse  # noqa: E402


def _print(value):
    sys.stdout.write(json.dumps(value, indent=2, sort_keys=True) + "\n")


def cmd_keygen(args):
    out = {}
    for name in args.name or ["content", "update"]:
        pub, key = signing.ensure_key_pair(args.dir, name)
        out[name] = {"public": os.path.abspath(pub), "secret": os.path.abspath(key)}
    _print(out)


def _pristine_matches(out_dir, seed, game, sizes):
    try:
        record = load_pristine(out_dir)
    except (OSError, ValueError):
        return False
    if record["seed"] != seed or record["sizes"] != sizes:
        return False
    client = os.path.join(out_dir, record["client"])
    for rel, want in record["files"].items():
        path = os.path.join(client, rel)
        if not os.path.isfile(path) or identity(path) != want:
            return False
    exe = os.path.join(client, "bin32/velmoran.exe")
    if game:
        return identity(game) == identity(exe)
    from qelvo_release.client_files import PLACEHOLDER_GAME
    with open(exe, "rb") as f:
        return f.read() == PLACEHOLDER_GAME


def cmd_pristine(args):
    sizes = dict(DEFAULT_SIZES)
    for name in sizes:
        value = getattr(args, name + "_size")
        if value is not None:
            sizes[name] = parse_size(value)
    if not (args.reuse and _pristine_matches(args.out, args.seed, args.game, sizes)):
        make_pristine(args.out, args.seed, args.game, sizes)
    record = load_pristine(args.out)
    _print({"dir": record["dir"], "client": os.path.join(record["dir"], record["client"]),
            "catalog": os.path.join(record["dir"], record["catalog"]), "seed": record["seed"],
            "sizes": record["sizes"]})


def cmd_release(args):
    pristine = load_pristine(args.pristine)
    previous = load_release(args.previous) if args.previous else None
    record = make_release(
        pristine, args.out, args.key, sequence=args.sequence, previous=previous, seed=args.seed,
        pak_changes=args.pak_changes, pak_change_size=parse_size(args.pak_change_size),
        pak_append=parse_size(args.pak_append),
        db_size=parse_size(args.db_size) if args.db_size else None, engine=args.engine,
        issued_at=args.issued_at, expires_at=args.expires_at, valid_seconds=args.valid_seconds,
        direct_update=args.direct_update, release_id=args.release_id,
        trusted_comment=args.trusted_comment)
    _print(record)


def cmd_launcher_update(args):
    extras = []
    for item in args.extra_entry or []:
        name, sep, path = item.partition("=")
        if not sep:
            raise SystemExit("--extra-entry wants NAME=FILE")
        extras.append((name, path))
    record = make_launcher_update(args.out, args.key, version=args.version,
                                  sequence=args.sequence, launcher_exe=args.launcher_exe,
                                  updater_exe=args.updater_exe, extra_entries=extras,
                                  trusted_comment=args.trusted_comment)
    _print(record)


def cmd_apply_sparse(args):
    header = apply_sparse(args.base, args.blob, args.out)
    _print({"target": header["target"], "overwrites": len(header["overwrites"]),
            "appendLength": header["appendLength"], "payloadSize": header["payloadSize"]})


def cmd_demo(args):
    pristine = load_pristine(args.pristine)
    _print(make_demo(pristine, args.out, args.content_key, args.update_key))


def parser():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)

    k = sub.add_parser("keygen", help="make Minisign key pairs (113-byte public keys) if missing")
    k.add_argument("--dir", required=True)
    k.add_argument("--name", action="append", help="key pair name (default: content and update)")
    k.set_defaults(run=cmd_keygen)

    pr = sub.add_parser("pristine", help="make a pristine client and its baseline catalog")
    pr.add_argument("--out", required=True)
    pr.add_argument("--seed", default="velmoran-dev")
    pr.add_argument("--game", help="the game program (default: a fixed placeholder script)")
    pr.add_argument("--render-size", help="size of bin32/cryrenderd3d10.dll (default 48KiB)")
    pr.add_argument("--system-size", help="size of bin32/crysystem.dll (default 24KiB)")
    pr.add_argument("--pak-size", help="size of game_pak (default 1MiB)")
    pr.add_argument("--db-size", help="approximate size of game/db/compact.sqlite3 (default 32KiB)")
    pr.add_argument("--reuse", action="store_true",
                    help="keep an existing output made from the same inputs")
    pr.set_defaults(run=cmd_pristine)

    r = sub.add_parser("release", help="make a signed content release over a pristine client")
    r.add_argument("--pristine", required=True, help="output folder of the pristine command")
    r.add_argument("--key", required=True, help="Minisign secret key of the content channel")
    r.add_argument("--out", required=True)
    r.add_argument("--previous", help="the previous release: the next one builds on its files")
    r.add_argument("--sequence", type=int, help="default 1, or the previous sequence + 1")
    r.add_argument("--seed", help="default: the pristine client's seed")
    r.add_argument("--pak-changes", type=int, default=4, help="changed ranges of game_pak")
    r.add_argument("--pak-change-size", default="4096", help="longest changed range")
    r.add_argument("--pak-append", default="64KiB", help="bytes appended to game_pak")
    r.add_argument("--db-size", help="approximate size of the release's client database")
    r.add_argument("--engine", choices=["pristine", "changed"], default="changed",
                   help="whether the two engine libraries differ from the pristine ones")
    r.add_argument("--issued-at", help="YYYY-MM-DDTHH:MM:SSZ (default: a minute ago)")
    r.add_argument("--expires-at", help="YYYY-MM-DDTHH:MM:SSZ (default: issued + valid seconds)")
    r.add_argument("--valid-seconds", type=int, default=30 * 86400)
    r.add_argument("--direct-update", action="store_true",
                   help="also a sparse-v1 update from the previous game_pak (manifest schema 4)")
    r.add_argument("--release-id", help="contentReleaseId (default velmoran-r208022-s<sequence>)")
    r.add_argument("--trusted-comment")
    r.set_defaults(run=cmd_release)

    u = sub.add_parser("launcher-update", help="make a signed launcher update")
    u.add_argument("--key", required=True, help="Minisign secret key of the update channel")
    u.add_argument("--out", required=True)
    u.add_argument("--version", default="0.3.21")
    u.add_argument("--sequence", type=int, default=1)
    u.add_argument("--launcher-exe", help="file stored as qelvo-launcher.exe (default: placeholder)")
    u.add_argument("--updater-exe", help="file stored as qelvo-launcher-updater.exe")
    u.add_argument("--extra-entry", action="append", metavar="NAME=FILE",
                   help="a further ZIP entry (for archives that must be refused)")
    u.add_argument("--trusted-comment")
    u.set_defaults(run=cmd_launcher_update)

    a = sub.add_parser("apply-sparse", help="rebuild a target from a base and a sparse-v1 blob")
    a.add_argument("--base", required=True)
    a.add_argument("--blob", required=True)
    a.add_argument("--out", required=True, help="must not exist")
    a.set_defaults(run=cmd_apply_sparse)

    d = sub.add_parser("demo", help="the dev launcher's release, update and client folder")
    d.add_argument("--pristine", required=True)
    d.add_argument("--content-key", required=True)
    d.add_argument("--update-key", required=True)
    d.add_argument("--out", required=True)
    d.set_defaults(run=cmd_demo)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except (OSError, ValueError, RuntimeError) as e:
        sys.stderr.write("release_builder: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
