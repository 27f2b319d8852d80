#!/usr/bin/env python3
"""Fails when a library includes a header of a library on a higher floor.

The system is built in floors: the libraries under Libs/ at the bottom, the
engine above them, the module families above the engine, the application at
the top (its playback engine below its core, the core below its controllers,
the controllers below the program). The DSP plug-ins share the floor of the
module families. A floor may include headers of its own floor and of the
floors below it, never of one above. The compiler does not stop every such
include (a test or a fuzz target links more than its library does, and a
library that publishes a wide include root exposes its neighbours), so this
check reads the sources.

Each folder belongs to the floor of the longest prefix listed in FLOORS.
An include resolves first beside the including file, then to every file of
the checked folders whose path ends with the include's text; it is an
upward include when every file it can mean lies on a higher floor. An
include that names no file of the tree (a system or third-party header) is
not checked. Benchmarks (bench/) link everything and are not checked.

Usage: check-layers.py <source root>      check the tree, list upward includes
       check-layers.py --self-test        check the check on a small made-up tree
"""

import os
import re
import sys
import tempfile

# Lowest floor first. A folder listed here is checked, with everything below
# it that no longer prefix claims.
FLOORS = [
    ("libraries", [
        "Libs",
        # The engine's file and WAV utilities: the Libs that write files
        # (qelFileFormats, the fake audio device) build on them.
        "dsp-engine/base",
        # The driver probe links none of the other deliverables.
        "tools/probestand",
    ]),
    ("engine", [
        "dsp-engine",
        "dsp-engine/dsp",
        # The plug-in loader registers DSP creators with the engine.
        "Libs/vexaDSPAPI/vexaDSPFactory",
        # Plug-in tests load plug-ins through the loader.
        "Libs/vexaDSPAPI/testsupport",
    ]),
    ("engine samples", ["dsp-engine/samples"]),
    ("engine content", ["dsp-engine/content"]),
    ("engine instance", ["dsp-engine/instance"]),
    # The DSP plug-ins stand beside the module families: on the engine,
    # never on the program that loads them.
    ("modules and plug-ins", ["dsp-modules", "Plugins", "plugins", "Libs/vexaDSPAPI/mockvoice"]),
    ("application playback", ["Apps/VEXA/playback"]),
    ("application core", ["Apps/VEXA/core"]),
    ("application controllers", ["Apps/VEXA/controller"]),
    ("application program", ["Apps/VEXA"]),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def floor_of(path, prefixes):
    """The floor index of a path relative to the root, or None when unchecked."""
    best = None
    for prefix, floor in prefixes:
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, floor)
    return best[1] if best else None


def source_files(root, prefixes):
    """Every source file under the checked folders, as a root-relative path."""
    tops = sorted({p.split("/")[0] for p, _ in prefixes})
    for top in tops:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    rel = os.path.relpath(os.path.join(folder, name), root)
                    rel = rel.replace(os.sep, "/")
                    if floor_of(rel, prefixes) is not None:
                        yield rel


def check(root, floors=FLOORS):
    """Returns the upward includes as (file, line, include, header) tuples."""
    prefixes = [(p, i) for i, (_, ps) in enumerate(floors) for p in ps]
    files = list(source_files(root, prefixes))
    floor = {f: floor_of(f, prefixes) for f in files}
    by_suffix = {}
    for f in files:
        parts = f.split("/")
        for i in range(len(parts)):
            by_suffix.setdefault("/".join(parts[i:]), []).append(f)

    upward = []
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = m.group(1)
                beside = os.path.normpath(os.path.join(os.path.dirname(f), included))
                beside = beside.replace(os.sep, "/")
                candidates = [beside] if beside in floor else by_suffix.get(included, [])
                if candidates and all(floor[c] > floor[f] for c in candidates):
                    lowest = min(candidates, key=lambda c: floor[c])
                    upward.append((f, number, included, lowest))
    return upward, floors


def report(upward, floors, root):
    prefixes = [(p, i) for i, (_, ps) in enumerate(floors) for p in ps]
    for f, number, included, header in upward:
        print("%s:%d: includes \"%s\" (%s, floor \"%s\") from floor \"%s\""
              % (f, number, included, header, floors[floor_of(header, prefixes)][0],
                 floors[floor_of(f, prefixes)][0]))


def self_test():
    """The check finds the upward includes of a made-up tree, and only those."""
    tree = {
        "Libs/qelLow/include/qelLow/Low.h": '#include "K7Engine/Patch.h"\n',
        "Libs/qelLow/src/Low.cpp": '#include "qelLow/Low.h"\n#include <vector>\n',
        "dsp-engine/include/K7Engine/Patch.h": '#include "qelLow/Low.h"\n',
        "dsp-engine/src/Patch.cpp": '#  include <Effects/Echo.h>\n',
        "dsp-engine/instance/include/K7Instance/Slot.h": '#include "K7Engine/Patch.h"\n',
        "dsp-modules/effects/include/Effects/Echo.h": '#include "K7Instance/Slot.h"\n',
        "Apps/VEXA/playback/src/dsp/Mixer.h":
            '#include "controller/Mixers.h"\n#include "../handover/Copy.h"\n',
        "Apps/VEXA/playback/src/handover/Copy.h": '// #include "controller/Mixers.h"\n',
        "Apps/VEXA/src/controller/Mixers.h": '#include "dsp/Mixer.h"\n',
        "Apps/VEXA/src/Client.h": '#include "Instruments/Node.h"\n',
        "Apps/VEXA/controller/src/Instruments/Node.h": '#include "Client.h"\n#include "Undo/Stack.h"\n',
        "Apps/VEXA/core/src/Undo/Stack.h": '#include "Instruments/Node.h"\n',
        "bench/Bench.cpp": '#include "controller/Mixers.h"\n',
    }
    expected = {
        ("Libs/qelLow/include/qelLow/Low.h", "K7Engine/Patch.h"),
        ("dsp-engine/src/Patch.cpp", "Effects/Echo.h"),
        ("Apps/VEXA/playback/src/dsp/Mixer.h", "controller/Mixers.h"),
        ("Apps/VEXA/controller/src/Instruments/Node.h", "Client.h"),
        ("Apps/VEXA/core/src/Undo/Stack.h", "Instruments/Node.h"),
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as out:
                out.write(text)
        upward, _ = check(root)
    found = {(f, included) for f, _, included, _ in upward}
    if found != expected:
        print("self-test: expected %s, found %s" % (sorted(expected), sorted(found)))
        return 1
    print("self-test: the five upward includes found, nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    root = argv[1]
    upward, floors = check(root)
    report(upward, floors, root)
    if upward:
        print("%d include(s) point up a floor" % len(upward))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
