"""Debian's Orca for a test, with the options of /usr/bin/orca:

    python3 run_orca.py [ORCA OPTIONS...]

Orca refuses to start while another process named "orca" runs for the user
(pgrep -x orca), and with --replace kills them. This one neither looks for
others nor takes that name, so no other Orca on the machine refuses to start
or kills it either; the test stops it by its process id.
"""
import importlib.machinery
import importlib.util
import sys

LAUNCHER = "/usr/bin/orca"

loader = importlib.machinery.SourceFileLoader("orca_launcher", LAUNCHER)
module_spec = importlib.util.spec_from_loader("orca_launcher", loader)
launcher = importlib.util.module_from_spec(module_spec)
loader.exec_module(launcher)
launcher.setProcessName = lambda name: False
launcher.otherOrcas = lambda: []
sys.argv = [LAUNCHER] + sys.argv[1:]
sys.exit(launcher.main())
