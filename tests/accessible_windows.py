# The windows of a program as the accessibility bus shows them, as a screen
# reader finds them: the program by the name it gives itself, then its
# windows that are showing.
import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi


def descendants(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def showing_window(program, title=None):
    """The first showing window of the program (with that title, when given), or None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is None or application.get_name() != program:
            continue
        for j in range(application.get_child_count()):
            window = application.get_child_at_index(j)
            if (window is not None and (title is None or window.get_name() == title) and
                    window.get_state_set().contains(Atspi.StateType.SHOWING)):
                return window
    return None
