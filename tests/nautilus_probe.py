# A nautilus-python extension of the tests' own, loaded by Nautilus beside
# the one under test: once Nautilus knows the files that PROBE_FILES names
# (separated by newlines; Nautilus is to show their folder), it finds
# Quillory's extension among the modules Nautilus loaded, asks it for its
# items for those files, writes "NAME|LABEL|ICON" for each item to
# PROBE_LOG, activates the items, and ends Nautilus.
import os
import sys

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import Gio, GLib, Nautilus  # noqa: E402


files = None


def look():
    global files
    if files is None:
        files = [Nautilus.FileInfo.create_for_uri(GLib.filename_to_uri(path))
                 for path in os.environ["PROBE_FILES"].split("\n")]
    # Nautilus reads each file's type once it shows the folder.
    if any(item.get_file_type() == Gio.FileType.UNKNOWN for item in files):
        return GLib.SOURCE_CONTINUE
    extension = sys.modules.get("quillory_nautilus")
    lines = []
    if extension is None:
        lines.append("not loaded")
    else:
        lines.append("loaded from " + extension.__file__)
        for provider in [value for value in vars(extension).values()
                         if isinstance(value, type) and issubclass(value, Nautilus.MenuProvider)]:
            for item in provider().get_file_items(files):
                lines.append("|".join([item.props.name, item.props.label, item.props.icon]))
                item.activate()
    with open(os.environ["PROBE_LOG"], "w") as log:
        log.write("\n".join(lines) + "\n")
    Gio.Application.get_default().quit()
    return GLib.SOURCE_REMOVE


GLib.timeout_add(100, look)
