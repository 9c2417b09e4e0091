#!/usr/bin/python3
"""Prints GROUP/KEY=VALUE for each GROUP/KEY asked, as GLib's key-file parser
reads FILE, or GROUP/KEY missing; exits 1 when the file does not parse.
    key_file_values.py FILE GROUP/KEY...
"""
import sys

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib

key_file = GLib.KeyFile()
try:
    key_file.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
except GLib.Error as error:
    print(f"{sys.argv[1]}: {error.message}", file=sys.stderr)
    sys.exit(1)
for asked in sys.argv[2:]:
    group, key = asked.rsplit("/", 1)
    try:
        print(f"{asked}={key_file.get_string(group, key)}")
    except GLib.Error:
        print(f"{asked} missing")
