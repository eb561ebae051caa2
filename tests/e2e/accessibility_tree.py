"""The client's window as a screen reader sees it, over AT-SPI:

    python3 accessibility_tree.py PID SECONDS

Waits up to SECONDS for the process PID to appear on the accessibility bus,
checks its application, frame, status (a notification, which screen readers
announce), version label and button, presses the button through AT-SPI's
action interface and reads "Connected" back from the status.
Exit status: 0 when all holds, 2 when the process never registered, 1 for
anything else.
"""
import sys
import time

import pyatspi
from gi.repository import Atspi

TITLE = "Veltrane AI Client"
# A call to an application that has gone away fails after this, not after
# libatspi's default of 25 s.
CALL_TIMEOUT_MS = 3000


def fail(message, status=1):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(status)


def wait_for(seconds, probe):
    deadline = time.monotonic() + seconds
    while True:
        result = probe()
        if result is not None:
            return result
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.1)


def fresh(accessible):
    # libatspi caches names, states and children, and updates them only from
    # a main loop that this script does not run.
    Atspi.Accessible.clear_cache(accessible)
    return accessible


def application(pid):
    desktop = fresh(pyatspi.Registry.getDesktop(0))
    for index in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(index)
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that has just gone away
            continue
    return None


def frame_of(app):
    for child in fresh(app):
        if child is not None and child.getRole() == pyatspi.ROLE_FRAME and child.name == TITLE:
            return child
    return None


def descendant(root, role, name):
    return pyatspi.findDescendant(
        fresh(root), lambda node: node is not None and node.getRole() == role and node.name == name)


def main():
    pid, seconds = int(sys.argv[1]), float(sys.argv[2])
    Atspi.set_timeout(CALL_TIMEOUT_MS, CALL_TIMEOUT_MS)

    app = wait_for(seconds, lambda: application(pid))
    if app is None:
        fail(f"process {pid} did not register on the accessibility bus within {seconds:g} s", 2)
    if app.getRole() != pyatspi.ROLE_APPLICATION:
        fail(f"process {pid} registered as a {app.getRoleName()}, not an application")

    frame = wait_for(seconds, lambda: frame_of(app))
    if frame is None:
        names = [f"{child.getRoleName()} '{child.name}'" for child in fresh(app) if child]
        fail(f"no frame named '{TITLE}' in the application; it has: {names}")

    status = descendant(frame, pyatspi.ROLE_NOTIFICATION, "Not Connected")
    if status is None:
        fail("no notification 'Not Connected' in the frame")
    if descendant(frame, pyatspi.ROLE_LABEL, "Version: 1.0.0") is None:
        fail("no label 'Version: 1.0.0' in the frame")
    button = descendant(frame, pyatspi.ROLE_PUSH_BUTTON, "Connect to Server")
    if button is None:
        fail("no push button 'Connect to Server' in the frame")
    if not fresh(button).getState().contains(pyatspi.STATE_FOCUSABLE):
        fail("the button 'Connect to Server' is not focusable")

    action = button.queryAction()
    names = [action.getName(index) for index in range(action.nActions)]
    if "Press" not in names:
        fail(f"the button offers no 'Press' action, only {names}")
    if not action.doAction(names.index("Press")):
        fail("the button refused its 'Press' action")
    connected = wait_for(seconds, lambda: True if fresh(status).name == "Connected" else None)
    if connected is None:
        fail(f"the status reads '{status.name}' after the press, not 'Connected'")
    print(f"process {pid}: frame '{TITLE}', notification 'Not Connected', 'Version: 1.0.0', "
          "focusable button 'Connect to Server'; pressed, reads 'Connected'")


main()
