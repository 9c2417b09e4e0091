#!/usr/bin/python3
# Reads the dialog of alert through the accessibility bus, as a screen
# reader does: a first line "TITLE|BUTTONS", then the text of each label
# exactly as shown, each followed by a NUL; "none" while there is no dialog.
#   alert_dialog.py
import sys

from accessible_windows import Atspi, descendants, showing_window


def main():
    window = showing_window("alert")
    if window is None:
        print("none")
        return 0
    texts, buttons = [], []
    for node in descendants(window):
        role = node.get_role()
        if role == Atspi.Role.LABEL:
            texts.append(node.get_name())
        elif role == Atspi.Role.PUSH_BUTTON:
            buttons.append(node.get_name())
    sys.stdout.write(window.get_name() + "|" + ",".join(buttons) + "\n")
    for text in texts:
        sys.stdout.write(text + "\0")
    return 0


sys.exit(main())
