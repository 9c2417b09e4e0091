"""Makes and saves a large preview with GNOME's thumbnail factory, as Nautilus does.

    gnome_thumbnail.py PATH

Prints the content type that GIO finds for PATH and the preview's size.
Exits 0 when the preview is saved, 1 when the factory cannot make it.
"""
import sys

import gi

gi.require_version("GnomeDesktop", "3.0")
from gi.repository import Gio, GLib, GnomeDesktop  # noqa: E402


def main():
    source = Gio.File.new_for_path(sys.argv[1])
    info = source.query_info("standard::content-type,time::modified", 0, None)
    content_type = info.get_content_type()
    modified = info.get_attribute_uint64("time::modified")
    uri = source.get_uri()
    print("content type", content_type, flush=True)
    factory = GnomeDesktop.DesktopThumbnailFactory.new(GnomeDesktop.DesktopThumbnailSize.LARGE)
    if not factory.can_thumbnail(uri, content_type, modified):
        print("the factory has no thumbnailer for it", flush=True)
        return 1
    try:
        preview = factory.generate_thumbnail(uri, content_type, None)
    except GLib.Error as error:
        print("no preview:", error.message, flush=True)
        return 1
    print("preview", preview.get_width(), preview.get_height(), flush=True)
    factory.save_thumbnail(preview, uri, modified, None)
    return 0


sys.exit(main())
