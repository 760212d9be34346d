"""The builder's commands end to end: deterministic pristine clients and signed files, signatures
that `minisign -V` accepts, next releases with direct updates, launcher update archives."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
BUILDER = os.path.join(HERE, "..", "release_builder.py")
sys.path.insert(0, os.path.join(HERE, ".."))

from qelvo_release import canonical_json, signing  # noqa: E402
from qelvo_release.sparse import apply_sparse  # noqa: E402


def run(*args):
    done = subprocess.run([sys.executable, BUILDER] + list(args), capture_output=True, check=True)
    return json.loads(done.stdout)


SIZES = ["--pak-size", "256KiB", "--render-size", "8KiB", "--system-size", "4KiB", "--db-size",
         "16KiB"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class BuilderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qelvo-builder-")
        cls.keys = run("keygen", "--dir", os.path.join(cls.dir, "keys"))
        cls.p1 = run("pristine", "--out", os.path.join(cls.dir, "p1"), "--seed", "s", *SIZES)
        cls.p2 = run("pristine", "--out", os.path.join(cls.dir, "p2"), "--seed", "s", *SIZES)
        cls.p3 = run("pristine", "--out", os.path.join(cls.dir, "p3"), "--seed", "t", *SIZES)
        times = ["--issued-at", "2026-01-01T00:00:00Z", "--expires-at", "2036-01-01T00:00:00Z"]
        key = cls.keys["content"]["secret"]
        cls.r1 = run("release", "--pristine", cls.p1["dir"], "--key", key, "--out",
                     os.path.join(cls.dir, "r1"), *times)
        cls.r1b = run("release", "--pristine", cls.p2["dir"], "--key", key, "--out",
                      os.path.join(cls.dir, "r1b"), *times)
        cls.r2 = run("release", "--pristine", cls.p1["dir"], "--key", key, "--out",
                     os.path.join(cls.dir, "r2"), "--previous", cls.r1["dir"], "--direct-update",
                     *times)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_the_same_seed_gives_the_same_files(self):
        self.assertEqual(read(self.p1["catalog"]), read(self.p2["catalog"]))
        self.assertNotEqual(read(self.p1["catalog"]), read(self.p3["catalog"]))
        for name in ("manifest", "manifest.minisig"):
            self.assertEqual(read(os.path.join(self.r1["dir"], name)),
                             read(os.path.join(self.r1b["dir"], name)))
        pak = read(os.path.join(self.p1["client"], "game_pak"))
        self.assertEqual(len(pak), 256 << 10)
        self.assertLess(pak.count(0), len(pak) // 64)

    def test_catalog_names_the_pristine_files(self):
        catalog = json.loads(read(self.p1["catalog"]))
        self.assertEqual([t["targetId"] for t in catalog["targets"]],
                         ["velmoran-executable", "cry-render-d3d10", "cry-system", "game-pak"])
        self.assertEqual(catalog["targets"][3]["size"], 256 << 10)
        self.assertTrue(read(self.p1["catalog"]).endswith(b"}\n"))

    def test_signed_manifests_are_canonical_and_verify(self):
        pub = self.keys["content"]["public"]
        for r in (self.r1, self.r2):
            data = read(os.path.join(r["dir"], "manifest"))
            self.assertEqual(canonical_json.signed_bytes(json.loads(data)), data)
            self.assertTrue(signing.verify_file(pub, os.path.join(r["dir"], "manifest")))
        self.assertFalse(signing.verify_file(self.keys["update"]["public"],
                                             os.path.join(self.r1["dir"], "manifest")))
        manifest = json.loads(read(os.path.join(self.r2["dir"], "manifest")))
        self.assertEqual((manifest["schemaVersion"], manifest["sequence"]), (4, 2))
        self.assertEqual(manifest["directGamePakUpdates"][0]["fromSequence"], 1)

    def test_every_blob_is_named_by_its_digest_and_rebuilds_its_target(self):
        for r in (self.r1, self.r2):
            blobs = os.path.join(r["dir"], "blobs")
            for name in os.listdir(blobs):
                self.assertEqual(hashlib.sha256(read(os.path.join(blobs, name))).hexdigest(), name)
        pak = self.r2["targets"]["game-pak"]
        want = read(os.path.join(self.r2["dir"], "final", "game_pak"))
        bases = [(os.path.join(self.p1["client"], "game_pak"), pak["representation"]["blob"]),
                 (os.path.join(self.r1["dir"], "final", "game_pak"),
                  self.r2["directGamePakUpdates"][0]["blob"])]
        for i, (base, blob) in enumerate(bases):
            out = os.path.join(self.dir, "rebuilt-%d" % i)
            apply_sparse(base, os.path.join(self.r2["dir"], "blobs", blob["sha256"]), out)
            self.assertEqual(read(out), want)

    def test_launcher_update(self):
        u = run("launcher-update", "--key", self.keys["update"]["secret"], "--out",
                os.path.join(self.dir, "u"), "--version", "0.3.21", "--sequence", "5")
        again = run("launcher-update", "--key", self.keys["update"]["secret"], "--out",
                    os.path.join(self.dir, "u2"), "--version", "0.3.21", "--sequence", "5")
        manifest = read(os.path.join(u["dir"], "manifest"))
        self.assertEqual(manifest, read(os.path.join(again["dir"], "manifest")))
        self.assertEqual(canonical_json.signed_bytes(json.loads(manifest)), manifest)
        self.assertTrue(signing.verify_file(self.keys["update"]["public"],
                                            os.path.join(u["dir"], "manifest")))
        with zipfile.ZipFile(os.path.join(u["dir"], u["archive"])) as z:
            self.assertEqual(z.namelist(), ["qelvo-launcher-windows-i686/qelvo-launcher.exe",
                                            "qelvo-launcher-windows-i686/qelvo-launcher-updater.exe"])

    def test_demo_follows_the_pristine_game(self):
        # The pristine's game becomes another program of the same size (as the 32-bit and the
        # 64-bit Windows stand-in games are): the demo's release and client are made again.
        pristine = os.path.join(self.dir, "demo-pristine")
        demo = os.path.join(self.dir, "demo")
        keys = ["--content-key", self.keys["content"]["secret"], "--update-key",
                self.keys["update"]["secret"]]
        remade = [["content", "update", "client"], ["content", "client"]]
        for i, byte in enumerate((b"A", b"B")):
            game = os.path.join(self.dir, "game-%d.exe" % i)
            with open(game, "wb") as f:
                f.write(b"MZ" + byte * 4094)
            run("pristine", "--out", pristine, "--game", game, "--reuse", *SIZES)
            made = run("demo", "--pristine", pristine, *keys, "--out", demo)
            self.assertEqual(read(os.path.join(made["client"], "bin32", "velmoran.exe")), read(game))
            self.assertEqual(made["made"], remade[i])
        again = run("demo", "--pristine", pristine, *keys, "--out", demo)
        self.assertEqual(again["made"], [])


if __name__ == "__main__":
    unittest.main()
