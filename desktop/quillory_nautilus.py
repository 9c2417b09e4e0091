# "Convert to PNG" in the context menu of GNOME Files (Nautilus), for a
# selection of ArtPaint projects: hands the selection, in its order, to the
# quillory-open installed under the same prefix as this extension
# (PREFIX/share/nautilus-python/extensions).
import gettext
import os

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import GLib, GObject, Nautilus  # noqa: E402

PROJECT_TYPE = "application/x-vnd.artpaint-project-file"
PREFIX = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
OPEN_PATH = os.path.join(PREFIX, "bin", "quillory-open")
_ = gettext.translation("quillory", os.path.join(PREFIX, "share", "locale"),
                        fallback=True).gettext


class QuilloryConvert(GObject.GObject, Nautilus.MenuProvider):
    def get_file_items(self, files):
        # Local files only: quillory-open converts beside each file on disk.
        paths = [item.get_location().get_path() for item in files
                 if item.is_mime_type(PROJECT_TYPE)]
        if not files or len(paths) != len(files) or None in paths:
            return []
        item = Nautilus.MenuItem(name="Quillory::convert_to_png",
                                 label=_("Convert to PNG"),
                                 tip=_("Convert ArtPaint projects to PNG images"),
                                 icon="quillory")
        item.connect("activate", self.convert, paths)
        return [item]

    def get_background_items(self, current_folder):
        return []

    def convert(self, item, paths):
        # GLib reaps the program it starts; nothing waits here.
        GLib.spawn_async([OPEN_PATH] + paths, flags=GLib.SpawnFlags.DEFAULT)
