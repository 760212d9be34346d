"""The demo world for the dev launcher: a signed release over the dev pristine client, a launcher
update that offers the running version (so nothing gets installed over the dev build), and a
client folder to select, each made only when missing or no longer usable."""
import datetime
import json
import os
import shutil

from . import client_files as cf
from .files import copy_file, identity
from .launcher_update import make_launcher_update
from .release import load_release, make_release, parse_utc_text

DEMO_LAUNCHER_VERSION = "0.3.20"
RENEW_BEFORE = datetime.timedelta(days=1)


def _release_usable(content_dir, pristine):
    try:
        record = load_release(content_dir)
        # The baseline the release was signed with (the pristine's catalog file may have been
        # made again since, over another game).
        with open(os.path.join(content_dir, record["manifest"]), "rb") as f:
            baseline = json.load(f).get("baseline")
    except (OSError, ValueError):
        return False
    if record.get("pristine") != pristine["dir"] or baseline != pristine["catalog_value"]:
        return False
    expires = parse_utc_text(record["expiresAt"])
    return expires - datetime.datetime.now(datetime.timezone.utc) > RENEW_BEFORE


def _client_usable(client_dir, pristine):
    """Whether the client holds the pristine's game executable (the file the launcher's compiled
    catalog names; the other files are the player's to update)."""
    exe = os.path.join(client_dir, cf.EXECUTABLE)
    return os.path.isfile(exe) and identity(exe) == pristine["files"][cf.EXECUTABLE]


def make_demo(pristine, out_dir, content_key, update_key):
    """Makes out/content, out/update and out/client where needed; returns their paths."""
    content = os.path.join(out_dir, "content")
    update = os.path.join(out_dir, "update")
    client = os.path.join(out_dir, "client")
    made = []
    if not _release_usable(content, pristine):
        make_release(pristine, content, content_key, sequence=1)
        made.append("content")
    if not os.path.isfile(os.path.join(update, "update.json")):
        make_launcher_update(update, update_key, version=DEMO_LAUNCHER_VERSION, sequence=1)
        made.append("update")
    if not _client_usable(client, pristine):
        if os.path.exists(client):
            shutil.rmtree(client)
        source = os.path.join(pristine["dir"], pristine["client"])
        for rel in sorted(pristine["files"]):
            copy_file(os.path.join(source, rel), os.path.join(client, rel))
        made.append("client")
    return {"content": os.path.abspath(content), "update": os.path.abspath(update),
            "client": os.path.abspath(client), "made": made}
