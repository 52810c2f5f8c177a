#!/usr/bin/python3
"""Records every text the program's window labels show, read from outside the
process through the desktop's accessibility bus (AT-SPI), as a screen reader
would: one JSON line per label and text, {"t", "label", "text"}, first for
every label when the window appears, then at every change.

Runs with Debian's own Python, which has the AT-SPI bindings (python3-pyatspi).
Started before the program: it brings the accessibility bus up, so the program
(with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1) finds it at its start. Prints
"ready" once the bus answers.
  status_watch.py APPLICATION-NAME"""
import json
import sys
import time

import pyatspi
from gi.repository import GLib

name = sys.argv[1]
shown = {}  # the label's object path -> the text last recorded


def record(accessible):
    try:
        if accessible.getRoleName() != "label":
            return
        if accessible.getApplication().name != name:
            return
        label = accessible.path
        text = accessible.name
    except Exception:  # the widget went away between the event and the read
        return
    if shown.get(label) != text:
        shown[label] = text
        print(json.dumps({"t": time.time(), "label": label.rsplit("/", 1)[-1], "text": text}, ensure_ascii=False),
              flush=True)


def walk(accessible):
    record(accessible)
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is not None:
            walk(child)


def sweep():
    """Every label, read whole: as soon as the window is there, then every
    half minute, in case a change came without its event."""
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.name == name:
            walk(application)
            GLib.timeout_add(30000, sweep)
            return False
    return True


pyatspi.Registry.getDesktop(0)
print("ready", flush=True)
pyatspi.Registry.registerEventListener(lambda event: record(event.source), "object:property-change:accessible-name")
GLib.timeout_add(250, sweep)
pyatspi.Registry.start()
