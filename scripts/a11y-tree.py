#!/usr/bin/python3
"""Prints the accessibility tree of the Marvolet window, as AT-SPI shows it
to screen readers: role, name and description of every object."""
import sys
import time

import pyatspi


def find_app(name, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name and app.name.lower() == name:
                return app
        time.sleep(0.2)
    return None


def show(node, depth=0):
    line = "  " * depth + f"[{node.getRoleName()}] {node.name!r}"
    if node.description:
        line += f" ({node.description})"
    print(line)
    for child in node:
        if child is not None:
            show(child, depth + 1)


app = find_app("marvolet")
if app is None:
    sys.exit("the Marvolet window did not appear on the accessibility bus")
show(app)
