#!/usr/bin/python3
"""What a screen reader sees of the program, on the real accessibility bus (at-spi2).

    atspi_probe.py ready                  exit 0 once the registry answers
    atspi_probe.py watch EVENTS.jsonl     appends one JSON line per event until killed
    atspi_probe.py tree APP TREE.json     the showing part of APP's tree, one entry per node
    atspi_probe.py names TREE.json        exit 1, saying which, when a control has no name or
                                          two controls of one window share one
    atspi_probe.py focus-in-view TREE.json  exit 1 unless the focused control lies inside the
                                          scroll area that holds it (and inside its window)

An event line: type, detail1, detail2, and the source's role, name, description, value and
states, and "gone" where the source could not be asked (an object already deleted). A notification's showing is followed, a moment later, by a line of type "read late"
with the name it had and the name it has by then: what a reader that is behind (speaking the
last message while more come in) finds when it gets to it. A tree entry: path (indexes from
the application), role, name, description, value (the value text where the node has one, else its number), states, index and count of its
parent's children, its parent's role, its screen rectangle, and the window it belongs to.
"""

import json
import sys

import pyatspi
from gi.repository import GLib

# How far behind a reader is taken to be: Orca speaking one note's name while the keys go on.
READ_LATE_MS = 800


def states_of(node):
    try:
        return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
    except Exception:
        return []


def value_of(node):
    # A value interface gives a number; a screen reader reads its text where one is given.
    try:
        text = node.get_value().get_text() if hasattr(node, "get_value") else None
    except Exception:
        text = None
    try:
        value = node.queryValue()
        return {"current": value.currentValue, "min": value.minimumValue, "max": value.maximumValue,
                "text": text}
    except Exception:
        return None


def describe(node):
    try:
        role = node.getRoleName()
    except Exception:
        role = "?"
    try:
        name = node.name or ""
    except Exception:
        name = ""
    try:
        description = node.description or ""
    except Exception:
        description = ""
    return {"role": role, "name": name, "description": description, "value": value_of(node),
            "states": states_of(node)}


def extents(node):
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return [box.x, box.y, box.width, box.height]
    except Exception:
        return None


def watch(path):
    out = open(path, "a", buffering=1)

    def read_late(source, told):
        try:
            out.write(json.dumps({"type": "read late", "told": told, "name": source.name or ""}) + "\n")
        except Exception as error:
            out.write(json.dumps({"type": "read late", "told": told, "error": str(error)}) + "\n")
        return False

    def on_event(event):
        try:
            entry = {"type": event.type, "detail1": event.detail1, "detail2": event.detail2}
            entry.update(describe(event.source))
            # The name the event carries, not the one the source has by the time a watcher that is
            # behind asks it: ten names sent in a burst would all read as the last.
            if event.type == "object:property-change:accessible-name" and isinstance(event.any_data, str):
                entry["name"] = event.any_data
            # A source that cannot be asked is gone: Orca logs it "[DEAD]" and speaks nothing of it.
            try:
                event.source.getRoleName()
                event.source.getState()
            except Exception:
                entry["gone"] = True
            try:
                entry["index"] = event.source.getIndexInParent()
                entry["count"] = event.source.parent.childCount if event.source.parent else -1
            except Exception:
                pass
            out.write(json.dumps(entry) + "\n")
            if entry["type"] == "object:state-changed:showing" and event.detail1 == 1 and \
                    entry["role"] == "notification":
                GLib.timeout_add(READ_LATE_MS, read_late, event.source, entry["name"])
        except Exception as error:  # a source gone before it could be asked
            out.write(json.dumps({"type": event.type, "error": str(error)}) + "\n")

    pyatspi.Registry.registerEventListener(
        on_event, "object:state-changed", "object:property-change:accessible-name",
        "object:property-change:accessible-value", "object:value-changed", "focus:",
        "object:active-descendant-changed", "object:selection-changed")
    out.write(json.dumps({"type": "watching"}) + "\n")
    pyatspi.Registry.start()


def tree(app_name, path):
    desktop = pyatspi.Registry.getDesktop(0)
    app = None
    for candidate in desktop:
        if candidate is not None and candidate.name.lower() == app_name.lower():
            app = candidate
    if app is None:
        print("no application named %s on the bus" % app_name, file=sys.stderr)
        return 1
    nodes = []

    def walk(node, trail, window, parent_role, depth):
        if node is None or depth > 40:
            return
        entry = describe(node)
        if "showing" not in entry["states"] and trail:
            return
        if entry["role"] in ("frame", "dialog", "window"):
            window = entry["name"]
        try:
            count = node.parent.childCount if node.parent else 0
        except Exception:
            count = 0
        entry.update({"path": trail, "index": trail[-1] if trail else 0, "siblings": count,
                      "parentRole": parent_role, "rect": extents(node), "window": window})
        nodes.append(entry)
        try:
            children = node.childCount
        except Exception:
            children = 0
        for i in range(children):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                continue
            walk(child, trail + [i], window, entry["role"], depth + 1)

    walk(app, [], "", "", 0)
    with open(path, "w") as f:
        json.dump(nodes, f, indent=0)
    return 0


# What a person presses, turns, types into or reads as a value.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "slider", "dial",
                 "spin button", "text", "entry", "password text", "list item", "menu item", "page tab",
                 "progress bar", "list", "scroll bar"}


def names(path):
    nodes = json.load(open(path))
    problems = []
    seen = {}
    for node in nodes:
        if node["role"] not in CONTROL_ROLES or node["role"] == "scroll bar":
            continue
        if not node["name"].strip():
            problems.append("no name: %s at %s in %s" % (node["role"], node["rect"], node["window"]))
            continue
        key = (node["window"], node["name"])
        if key in seen:
            problems.append("one name for two controls of '%s': '%s' (%s and %s)" %
                            (node["window"], node["name"], seen[key]["role"], node["role"]))
        else:
            seen[key] = node
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def inside(inner, outer):
    return (inner[0] >= outer[0] and inner[1] >= outer[1] and inner[0] + inner[2] <= outer[0] + outer[2]
            and inner[1] + inner[3] <= outer[1] + outer[3])


def focus_in_view(path):
    nodes = json.load(open(path))
    by_path = {tuple(n["path"]): n for n in nodes}
    focused = [n for n in nodes if "focused" in n["states"] and n["role"] not in ("frame", "window")]
    if not focused:
        print("no focused control")
        return 1
    node = focused[-1]
    trail = tuple(node["path"])
    for cut in range(len(trail) - 1, -1, -1):
        above = by_path.get(trail[:cut])
        if above and above["role"] in ("scroll pane", "viewport", "frame") and above["rect"] and node["rect"]:
            if not inside(node["rect"], above["rect"]):
                print("'%s' (%s) at %s is outside its %s at %s" %
                      (node["name"], node["role"], node["rect"], above["role"], above["rect"]))
                return 1
    print("'%s' at %s" % (node["name"], node["rect"]))
    return 0


def ready():
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.childCount
        return 0
    except Exception as error:
        print("the registry does not answer: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "watch":
        watch(sys.argv[2])
    elif command == "tree":
        sys.exit(tree(sys.argv[2], sys.argv[3]))
    elif command == "names":
        sys.exit(names(sys.argv[2]))
    elif command == "focus-in-view":
        sys.exit(focus_in_view(sys.argv[2]))
    elif command == "ready":
        sys.exit(ready())
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
