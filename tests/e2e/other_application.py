"""Another application for the user to be in, for the Orca test: a GTK 3
window titled "Other Application" with one button, which registers on the
accessibility bus as any GTK program does:

    python3 other_application.py

It runs until it is stopped (SIGTERM or SIGINT).
"""
import signal

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402  (after the version is chosen)

TITLE = "Other Application"


def main():
    window = Gtk.Window(title=TITLE)
    window.add(Gtk.Button(label="Other Button"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, Gtk.main_quit)
    Gtk.main()


main()
