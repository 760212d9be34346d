"""Canonical JSON: compact, object keys in ascending bytewise order, ASCII strings only.

Written from the format rules alone, so the launcher's readers are checked against a second writer.
"""


class NotCanonical(ValueError):
    """A value that has no canonical form (a non-ASCII string, a float, a negative number...)."""


_SHORT_ESCAPES = {0x08: "\\b", 0x09: "\\t", 0x0A: "\\n", 0x0C: "\\f", 0x0D: "\\r",
                  0x22: '\\"', 0x5C: "\\\\"}


def _string(text):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if any(b >= 0x80 for b in data):
        raise NotCanonical("string holds a byte of 0x80 or above")
    out = ['"']
    for b in data:
        if b in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[b])
        elif b < 0x20:
            out.append("\\u%04x" % b)
        else:
            out.append(chr(b))
    out.append('"')
    return "".join(out)


def _write(value, out):
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, int):
        if value < 0:
            raise NotCanonical("numbers are unsigned integers")
        out.append(str(value))
    elif isinstance(value, str):
        out.append(_string(value))
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for i, item in enumerate(value):
            if i:
                out.append(",")
            _write(item, out)
        out.append("]")
    elif isinstance(value, dict):
        keys = list(value.keys())
        for k in keys:
            if not isinstance(k, str):
                raise NotCanonical("object keys are strings")
        keys.sort(key=lambda k: k.encode("utf-8"))
        out.append("{")
        for i, k in enumerate(keys):
            if i:
                out.append(",")
            out.append(_string(k))
            out.append(":")
            _write(value[k], out)
        out.append("}")
    else:
        raise NotCanonical("no canonical form for %r" % type(value).__name__)


def dumps(value):
    """The canonical text of `value` (str), without a final line feed."""
    out = []
    _write(value, out)
    return "".join(out)


def signed_bytes(value):
    """The bytes of a signed document: the canonical form followed by exactly one LF."""
    return (dumps(value) + "\n").encode("ascii")
