"""How many application entries a process has on the accessibility desktop,
and what each holds, as a screen reader's list of applications shows them:

    python3 application_entries.py [--deep] PID

Prints the count; on standard error, one line per entry: its name and the
roles and names of its children (with --deep, of every node below it, one
per line: what a failed step's report shows of the window). Exit status: 0.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402  (after the version is chosen)

# A call to an application that has gone away fails after this, not after
# libatspi's default of 25 s.
CALL_TIMEOUT_MS = 3000


def below(node, depth=1):
    lines = []
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is None:
            continue
        Atspi.Accessible.clear_cache(child)
        lines.append(f"{'  ' * depth}{child.get_role_name()} '{child.get_name()}'")
        if depth < 6:
            lines.extend(below(child, depth + 1))
    return lines


def entries(pid, deep=False):
    desktop = Atspi.get_desktop(0)
    Atspi.Accessible.clear_cache(desktop)
    found = []
    for index in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(index)
            if app is None or app.get_process_id() != pid:
                continue
            Atspi.Accessible.clear_cache(app)
            children = [app.get_child_at_index(i) for i in range(app.get_child_count())]
            if deep:
                found.append((app.get_name(), below(app)))
            else:
                found.append((app.get_name(), [f"{c.get_role_name()} '{c.get_name()}'"
                                               for c in children if c is not None]))
        except Exception:  # an application that has just gone away
            continue
    return found


def main():
    deep = sys.argv[1] == "--deep"
    pid = int(sys.argv[-1])
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
    found = entries(pid, deep)
    for name, children in found:
        if deep:
            print(f"entry '{name}':", *children, sep="\n", file=sys.stderr)
        else:
            print(f"entry '{name}': {children}", file=sys.stderr)
    print(len(found))


main()
