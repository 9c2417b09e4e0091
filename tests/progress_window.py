#!/usr/bin/python3
# Reads quillory-open's progress window through the accessibility bus, as a
# screen reader does, or presses its Cancel button. The program shows itself
# there as "quillory", the name of its desktop entry.
#   progress_window.py state    one line: "TEXT|FRACTION|BUTTONS", or "none"
#   progress_window.py cancel   presses Cancel; status 1 when there is none
import sys

from accessible_windows import Atspi, descendants, showing_window


def main():
    window = showing_window("quillory", "Quillory")
    if sys.argv[1:] == ["state"]:
        if window is None:
            print("none")
            return 0
        texts, fractions, buttons = [], [], []
        for node in descendants(window):
            role = node.get_role()
            if role == Atspi.Role.LABEL:
                texts.append(node.get_name())
            elif role == Atspi.Role.PROGRESS_BAR:
                fractions.append("%.3f" % Atspi.Value.get_current_value(node))
            elif role == Atspi.Role.PUSH_BUTTON:
                buttons.append(node.get_name())
        print("|".join([",".join(texts), ",".join(fractions), ",".join(buttons)]))
        return 0
    if sys.argv[1:] == ["cancel"] and window is not None:
        for node in descendants(window):
            if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == "Cancel":
                Atspi.Action.do_action(node, 0)
                return 0
    return 1


sys.exit(main())
