"""The canonical JSON writer: key order, escapes, numbers, refusals."""
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from qelvo_release import canonical_json  # noqa: E402


class CanonicalJsonTest(unittest.TestCase):
    def test_table_of_values(self):
        cases = [
            (None, "null"), (True, "true"), (False, "false"), (0, "0"), (18446744073709551615,
                                                                            "18446744073709551615"),
            ("a/b\x7f", '"a/b\x7f"'), ('q"b\\', '"q\\"b\\\\"'),
            ("\x08\t\n\x0c\r", '"\\b\\t\\n\\f\\r"'), ("\x00\x1f", '"\\u0000\\u001f"'),
            ([1, [], {}], "[1,[],{}]"),
            ({"b": 1, "a": {"z": 0, "Z": 1}, "A": 2}, '{"A":2,"a":{"Z":1,"z":0},"b":1}'),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(canonical_json.dumps(value), text)

    def test_refusals(self):
        for value in ["caf\u00e9", -1, 1.5, {1: 2}]:
            with self.subTest(value=value):
                with self.assertRaises(canonical_json.NotCanonical):
                    canonical_json.dumps(value)

    def test_signed_bytes_end_with_one_line_feed(self):
        self.assertEqual(canonical_json.signed_bytes({"k": "v"}), b'{"k":"v"}\n')


if __name__ == "__main__":
    unittest.main()
