"""How many application entries a process has on the accessibility desktop,
and what each holds, as a screen reader's list of applications shows them:

    python3 application_entries.py PID

Prints the count; on standard error, one line per entry: its name and the
roles and names of its children. Exit status: 0.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402  (after the version is chosen)

# A call to an application that has gone away fails after this, not after
# libatspi's default of 25 s.
CALL_TIMEOUT_MS = 3000


def entries(pid):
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
            found.append((app.get_name(), [f"{c.get_role_name()} '{c.get_name()}'"
                                           for c in children if c is not None]))
        except Exception:  # an application that has just gone away
            continue
    return found


def main():
    pid = int(sys.argv[1])
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)
    found = entries(pid)
    for name, children in found:
        print(f"entry '{name}': {children}", file=sys.stderr)
    print(len(found))


main()
