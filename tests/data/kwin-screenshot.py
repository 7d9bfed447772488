#!/usr/bin/env python3
"""Writes the top 200 logical rows of a KWin's output (the one at X, in
logical pixels; 0 by default) to a PNG file, at the output's device
pixels, through KWin's ScreenShot2 on the session bus.

    kwin-screenshot.py FILE [X]
"""
import os
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402


def main():
    x = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    read_end, write_end = os.pipe()
    fds = Gio.UnixFDList.new()
    fds.append(write_end)
    os.close(write_end)
    reply, _ = bus.call_with_unix_fd_list_sync(
        "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
        GLib.Variant("(iiuua{sv}h)", (x, 0, 1280, 200, {"native-resolution": GLib.Variant("b", True)}, 0)),
        GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 5000, fds, None)
    info = reply.unpack()[0]
    width, height, stride = info["width"], info["height"], info["stride"]
    if info.get("type") != "raw" or info.get("format") not in (5, 6):  # QImage's (A)RGB32
        sys.exit("unexpected image: %r" % info)
    # The list holds a copy of the write end: read exactly the image.
    data = bytearray()
    while len(data) < stride * height:
        chunk = os.read(read_end, stride * height - len(data))
        if not chunk:
            sys.exit("short image")
        data += chunk
    rows = b"".join(bytes(data[y * stride:y * stride + width * 4]) for y in range(height))
    rgb = bytearray(width * height * 3)
    rgb[0::3] = rows[2::4]  # little-endian BGRA, opaque here
    rgb[1::3] = rows[1::4]
    rgb[2::3] = rows[0::4]
    pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgb)), GdkPixbuf.Colorspace.RGB,
                                             False, 8, width, height, width * 3)
    pixbuf.savev(sys.argv[1], "png", [], [])


if __name__ == "__main__":
    main()
