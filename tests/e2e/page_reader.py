#!/usr/bin/python3
"""Reads what the player sees through the accessibility tree of the desktop session.

Runs under the system interpreter (it needs the GObject bindings of AT-SPI). For every line
"read" on standard input it prints one JSON line: {"elements": [...]}, one entry per accessible
object of every application on the session's accessibility bus, in tree order:

  {"pid": process id, "role": role name, "id": the element id (web content) or "",
   "name": accessible name, "text": text content, "enabled": bool, "showing": bool,
   "checked": bool, "focused": bool, "box": [x, y, width, height] on the screen (when known),
   "value": current value (progress bars, when known)}

Objects that vanish while the tree is read are left out. A read is bounded: at most
MAX_ELEMENTS objects and MAX_CHILDREN children per object.
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_ELEMENTS = 4000
MAX_CHILDREN = 400
MAX_TEXT = 2000


def describe(obj, pid):
    entry = {"pid": pid, "role": obj.get_role_name(), "name": obj.get_name() or ""}
    try:
        attributes = obj.get_attributes() or {}
    except gi.repository.GLib.Error:
        attributes = {}
    entry["id"] = attributes.get("id", "")
    interfaces = set(obj.get_interfaces() or [])
    text = ""
    try:
        if "Text" in interfaces:
            count = min(Atspi.Text.get_character_count(obj), MAX_TEXT)
            text = Atspi.Text.get_text(obj, 0, count)
    except gi.repository.GLib.Error:
        text = ""
    entry["text"] = text
    states = obj.get_state_set()
    for key, state in (("enabled", Atspi.StateType.ENABLED), ("showing", Atspi.StateType.SHOWING),
                       ("checked", Atspi.StateType.CHECKED), ("focused", Atspi.StateType.FOCUSED)):
        entry[key] = bool(states.contains(state))
    try:
        if "Component" in interfaces:
            r = Atspi.Component.get_extents(obj, Atspi.CoordType.SCREEN)
            entry["box"] = [r.x, r.y, r.width, r.height]
    except gi.repository.GLib.Error:
        pass
    try:
        if "Value" in interfaces:
            entry["value"] = Atspi.Value.get_current_value(obj)
    except gi.repository.GLib.Error:
        pass
    return entry


def read_tree():
    elements = []
    desktop = Atspi.get_desktop(0)
    stack = []
    for i in reversed(range(min(desktop.get_child_count(), MAX_CHILDREN))):
        app = desktop.get_child_at_index(i)
        if app is not None:
            # Every read asks the application again: a cached tree may miss what the page changed.
            app.clear_cache()
            stack.append((app, None))
    while stack and len(elements) < MAX_ELEMENTS:
        obj, pid = stack.pop()
        try:
            if pid is None:
                pid = obj.get_process_id()
            elements.append(describe(obj, pid))
            count = min(obj.get_child_count(), MAX_CHILDREN)
            children = [obj.get_child_at_index(i) for i in range(count)]
        except gi.repository.GLib.Error:
            continue
        for child in reversed(children):
            if child is not None:
                stack.append((child, pid))
    return elements


def main():
    for line in sys.stdin:
        if line.strip() != "read":
            continue
        try:
            answer = {"elements": read_tree()}
        except Exception as error:  # an answer for every request: the test decides what it means
            answer = {"elements": [], "error": str(error)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
