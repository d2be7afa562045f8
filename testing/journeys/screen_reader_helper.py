"""The screen reader's helper process (`ScreenReader` in accessibility.py
runs it): `screen_reader_helper.py tree PID` prints the accessible tree of
the program PID as JSON; `listen PID` prints each event a screen reader
hears from it (PID 0: from every program), one JSON object a line, after a
first {"event": "listening"}. Through python3-pyatspi, which keeps one
connection a process, made from the environment the process starts in."""
import json
import sys

import pyatspi


# Elements the tree walk goes down to: a session window's deepest controls
# sit about twenty levels down; deeper is a loop.
MAX_DEPTH = 60


def _node(acc, path):
    """One element as JSON: name, role, description, states, the names of
    the elements that label it, its index path from the application."""
    states = acc.getState()
    labelled = []
    try:
        for relation in acc.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                labelled += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    except Exception:  # an element gone while read
        pass
    return {"name": acc.name or "", "role": acc.getRoleName(), "description": acc.description or "",
            "states": sorted(pyatspi.stateToString(s) for s in states.getStates()), "labelled_by": labelled,
            "path": path}


def _application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def _tree_main(pid):
    app = _application(pid)
    out = []
    if app is not None:
        def walk(acc, path):
            if acc is None or len(path) > MAX_DEPTH:
                return
            try:
                out.append(_node(acc, path))
                children = list(acc)
            except Exception:
                return
            for i, child in enumerate(children):
                walk(child, path + [i])
        walk(app, [])
    json.dump(out, sys.stdout)
    return 0


# The events a screen reader speaks from: an element shown (an alert or a
# notification that comes up is read out), its name or description changed,
# the focus moved, a text's contents changed.
EVENTS = ("object:state-changed:showing", "object:state-changed:focused", "object:property-change:accessible-name",
          "object:property-change:accessible-description", "object:text-changed", "object:children-changed")


def _listen_main(pid):

    def heard(event):
        try:
            if event.source is None or event.host_application is None:
                return
            sender = event.host_application.get_process_id()
            if pid and sender != pid:
                return
            node = _node(event.source, [])
            node["pid"] = sender
            node.update(event=event.type, detail1=event.detail1,
                        any_data=event.any_data if isinstance(event.any_data, str) else "")
            # An element added or removed: which one (GTK tells of one shown
            # or hidden so).
            if event.type.startswith("object:children-changed") and hasattr(event.any_data, "getRoleName"):
                node["child"] = {"name": event.any_data.name or "", "role": event.any_data.getRoleName(),
                                 "description": event.any_data.description or ""}
            print(json.dumps(node), flush=True)
        except Exception:  # an element gone before it was read
            pass
    for kind in EVENTS:
        pyatspi.Registry.registerEventListener(heard, kind)
    print(json.dumps({"event": "listening"}), flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    mode, pid = sys.argv[1], int(sys.argv[2])
    sys.exit(_tree_main(pid) if mode == "tree" else _listen_main(pid))
