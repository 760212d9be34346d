"""The sparse-v1 writer and the reference applier: round trips over a table of changes, the
format's limits, and refusals of damaged blobs."""
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from qelvo_release import sparse  # noqa: E402
from qelvo_release.files import random_bytes  # noqa: E402


class SparseTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qelvo-sparse-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def round_trip(self, base, target, **kw):
        self.write("base", base)
        self.write("target", target)
        header = sparse.write_sparse(self.path("base"), self.path("target"), self.path("blob"), **kw)
        out = self.path("out")
        if os.path.exists(out):
            os.unlink(out)
        sparse.apply_sparse(self.path("base"), self.path("blob"), out)
        self.assertEqual(self.read("out"), target)
        return header

    def test_round_trips(self):
        base = random_bytes("t", "base", 3 * (1 << 20) + 17)

        def changed(*spans, tail=b""):
            data = bytearray(base)
            for offset, length in spans:
                data[offset:offset + length] = bytes(b ^ 0xFF for b in data[offset:offset + length])
            return bytes(data) + tail

        cases = {
            "identical": (base, 1),
            "append only": (base + b"tail", 0),
            "first byte": (changed((0, 1)), 1),
            "last byte": (changed((len(base) - 1, 1)), 1),
            "across a block edge": (changed(((1 << 20) - 3, 9)), 1),
            "touching sub-blocks merge": (changed((4090, 12)), 1),
            "close runs are one": (changed((100, 10), (111, 10)), 1),
            "distant runs stay two": (changed((100, 10), (200, 10)), 2),
            "many and a tail": (changed(*[(i * 70001, 5) for i in range(40)], tail=b"x" * 5000), 40),
        }
        for name, (target, count) in cases.items():
            with self.subTest(name):
                header = self.round_trip(base, target)
                self.assertEqual(len(header["overwrites"]), count)
                ends = [o["offset"] + o["length"] for o in header["overwrites"]]
                for prev_end, o in zip(ends, header["overwrites"][1:]):
                    self.assertGreater(o["offset"], prev_end)

    def test_overwrite_limit_merges_the_smallest_gaps(self):
        base = random_bytes("t", "limit", 100000)
        target = bytearray(base)
        for i in range(0, 100000, 100):
            target[i] ^= 1
        header = self.round_trip(base, bytes(target), max_overwrites=10)
        self.assertEqual(len(header["overwrites"]), 10)

    def test_shrinking_is_refused(self):
        self.write("base", b"abcdef")
        self.write("target", b"abc")
        with self.assertRaises(sparse.SparseError):
            sparse.write_sparse(self.path("base"), self.path("target"), self.path("blob"))

    def test_damaged_blobs_are_refused(self):
        base = random_bytes("t", "damage", 5000)
        target = base[:100] + b"changed" + base[107:] + b"more"
        self.round_trip(base, target)
        good = self.read("blob")
        (length,) = struct.unpack("<Q", good[16:24])
        header = good[24:24 + length]

        def with_header(text):
            return good[:16] + struct.pack("<Q", len(text)) + text + good[24 + length:]

        damaged = {
            "magic": b"QELVO-SPARSE-V2\x00" + good[16:],
            "header length zero": good[:16] + struct.pack("<Q", 0) + good[24:],
            "header length too big": good[:16] + struct.pack("<Q", (1 << 20) + 1) + good[24:],
            "blank in header": with_header(header.replace(b",", b", ", 1)),
            "extra key": with_header(b'{"a":1,' + header[1:]),
            "trailing byte": good + b"\x00",
            "short payload": good[:-1],
            "payload byte": good[:-1] + bytes([good[-1] ^ 1]),
        }
        for name, blob in damaged.items():
            with self.subTest(name):
                self.write("bad", blob)
                out = self.path("bad-out")
                with self.assertRaises(sparse.SparseError):
                    sparse.apply_sparse(self.path("base"), self.path("bad"), out)
                self.assertFalse(os.path.exists(out))

    def test_wrong_base_is_refused(self):
        base = random_bytes("t", "wrong", 4000)
        self.round_trip(base, base + b"grown")
        self.write("other", random_bytes("t", "other", 4000))
        with self.assertRaises(sparse.SparseError):
            sparse.apply_sparse(self.path("other"), self.path("blob"), self.path("never"))

    def test_header_rules(self):
        ident = {"sha256": "0" * 64, "size": 10}

        def header(**changes):
            h = {"appendLength": 0, "base": ident, "format": "qelvo-sparse-v1",
                 "overwrites": [{"length": 2, "offset": 0}], "payloadSha256": "1" * 64,
                 "payloadSize": 2, "schemaVersion": 1, "target": ident}
            h.update(changes)
            return sparse.header_bytes(h)

        sparse.parse_header(header())
        sparse.parse_header(header(overwrites=[{"length": 2, "offset": 8}]))  # ends at base.size
        refused = {
            "adjacent": header(overwrites=[{"length": 1, "offset": 0}, {"length": 1, "offset": 1}],
                               payloadSize=2),
            "beyond base": header(overwrites=[{"length": 2, "offset": 9}]),
            "zero length": header(overwrites=[{"length": 0, "offset": 0}], payloadSize=0),
            "sum differs": header(payloadSize=3),
            "format": header(format="qelvo-sparse-v2"),
            "upper-case digest": header(payloadSha256="A" * 64),
        }
        for name, text in refused.items():
            with self.subTest(name):
                with self.assertRaises(sparse.SparseError):
                    sparse.parse_header(text)


if __name__ == "__main__":
    unittest.main()
