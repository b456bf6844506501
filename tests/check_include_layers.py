#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026-2027 The tamrik authors
# tamrik is free software under the GNU General Public License, version 2
# or later, with the SANE exception; see LICENSE for the terms.
"""check_include_layers.py SOURCE_DIR
       check_include_layers.py --self-test

Checks the `#include "..."` lines of every source and header of the library
against the rule of which layer may call which:

    sane_api   -> driver, image, common, include
    driver     -> protocol, transport, common, include
    protocol   -> transport, common, include
    transport  -> common, include
    image      -> common, include
    common     -> include

and that no two units include each other, directly or around a longer
circle (a unit is a .cpp with the .h of the same name; a header alone is a
unit of its own). Every fault is printed as FILE:LINE with what is wrong;
the exit status is 1 when there is one. --self-test runs the check on small
trees with planted faults and fails when it misses one.
"""

import os
import re
import sys
import tempfile

LAYERS = ["sane_api", "driver", "image", "protocol", "transport", "common", "include"]
ALLOWED = {
    "sane_api": {"driver", "image", "common", "include"},
    "driver": {"protocol", "transport", "common", "include"},
    "protocol": {"transport", "common", "include"},
    "transport": {"common", "include"},
    "image": {"common", "include"},
    "common": {"include"},
    "include": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    for layer in LAYERS:
        if path.startswith(layer + "/"):
            return layer
    return None


def library_files(root):
    found = []
    for layer in LAYERS:
        top = os.path.join(root, layer)
        for folder, _, names in os.walk(top):
            for name in names:
                if name.endswith((".cpp", ".h", ".c")):
                    found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def resolve(root, including, name):
    """The included file relative to the root, looked up as the compiler does:
    beside the including file, then in the source root and in include/."""
    for base in (os.path.dirname(including), "", "include"):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def unit_of(path):
    return os.path.splitext(path)[0]


def includes_of(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def find_cycles(edges):
    """Strongly connected components of more than one unit (Tarjan)."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(unit):
        index[unit] = low[unit] = counter[0]
        counter[0] += 1
        stack.append(unit)
        on_stack.add(unit)
        for target in sorted(edges.get(unit, {})):
            if target not in index:
                visit(target)
                low[unit] = min(low[unit], low[target])
            elif target in on_stack:
                low[unit] = min(low[unit], index[target])
        if low[unit] == index[unit]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == unit:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    for unit in sorted(edges):
        if unit not in index:
            visit(unit)
    return result


def check(root):
    faults = []
    # unit -> included unit -> the first (file, line) that includes it
    edges = {}
    for path in library_files(root):
        layer = layer_of(path)
        for number, name in includes_of(root, path):
            where = "%s:%d" % (path, number)
            target = resolve(root, path, name)
            if target is None:
                faults.append('%s: "%s" is not found in the library' % (where, name))
                continue
            target_layer = layer_of(target)
            if target_layer is None:
                faults.append('%s: "%s" is outside the library (%s)' % (where, name, target))
                continue
            if target_layer != layer and target_layer not in ALLOWED[layer]:
                faults.append(
                    '%s: %s may not include %s ("%s"): %s may include %s'
                    % (where, layer, target_layer, name, layer,
                       ", ".join(sorted(ALLOWED[layer])) or "nothing"))
            source_unit, target_unit = unit_of(path), unit_of(target)
            if source_unit != target_unit:
                edges.setdefault(source_unit, {}).setdefault(target_unit, where)
    for component in find_cycles(edges):
        members = set(component)
        lines = []
        for unit in component:
            for target, where in sorted(edges[unit].items()):
                if target in members:
                    lines.append("    %s: %s includes %s" % (where, unit, target))
        faults.append("units include each other: %s\n%s" % (", ".join(component), "\n".join(lines)))
    return faults


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def self_test():
    clean = {
        "include/types.h": "",
        "common/log.h": '#include "types.h"\n',
        "common/log.cpp": '#include "common/log.h"\n',
        "transport/channel.h": '#include "include/types.h"\n',
        "transport/channel.cpp": '#include "transport/channel.h"\n#include "common/log.h"\n',
        "driver/job.cpp": '#include "transport/channel.h"\n',
        "sane_api/entry.cpp": '#include "driver/job.h"\n',
        "driver/job.h": "",
    }
    cases = [
        ("a clean tree", {}, None),
        ("an upward include", {"transport/channel.cpp": '#include "common/log.h"\n#include "driver/job.h"\n'},
         "transport/channel.cpp:2: transport may not include driver"),
        ("a sideways include", {"image/scale.cpp": '#include "driver/job.h"\n'},
         "image/scale.cpp:1: image may not include driver"),
        ("two units that include each other", {"common/log.cpp": '#include "common/log.h"\n#include "common/settings.h"\n',
                                               "common/settings.h": "", "common/settings.cpp": '#include "common/log.h"\n'},
         "units include each other: common/log, common/settings"),
        ("a circle of three units", {"common/a.h": '#include "common/b.h"\n', "common/b.h": "",
                                     "common/b.cpp": '#include "common/c.h"\n',
                                     "common/c.h": '#include "common/a.h"\n'},
         "units include each other: common/a, common/b, common/c"),
        ("an include from outside the library", {"common/log.cpp": '#include "tests/helper.h"\n',
                                                 "tests/helper.h": ""},
         'common/log.cpp:1: "tests/helper.h" is outside the library'),
    ]
    failed = 0
    for name, plant, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**clean, **plant}.items():
                write(root, path, text)
            report = "\n".join(check(root))
        if expected is None and report:
            print("self-test, %s: reported\n%s" % (name, report))
            failed = 1
        elif expected is not None and expected not in report:
            print("self-test, %s: expected %r, got\n%s" % (name, expected, report or "(nothing)"))
            failed = 1
    print("self-test: %d cases, %s" % (len(cases), "failed" if failed else "all as expected"))
    return failed


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    root = sys.argv[1]
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("%d files of the library keep to the layers, and no units include each other"
          % len(library_files(root)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
