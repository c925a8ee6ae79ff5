#!/usr/bin/env python3
"""The layers of src/: checks that includes (and, given the objects, calls)
go only downward, that each `// x.cpp:` comment of a header names the file
that defines the functions declared after it, and prints the include graph
of the store core.

  scripts/layers.py [--objects OBJ...]... [--graph]

Each OBJ is an object file of the libraries, or a directory holding them:
the objects of zel_objects, and of zel_tap_objects for the TAP reporter,
which is a library of its own (CMake's $<TARGET_OBJECTS:...>). Exit status 1 on an upward edge, a cycle or a
wrong pointer."""
import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
# Lowest first. A file may include and call its own layer and the ones below.
LAYERS = ["base", "format", "tab", "record", "compact", "window", "ops",
          "log", "queue", "race", "tap", "facade"]
CORE = LAYERS[:LAYERS.index("ops") + 1]


def rank(layer):
    return LAYERS.index(layer) if layer in LAYERS else len(LAYERS)


def layer_of(path):
    rel = os.path.relpath(path, SRC)
    return rel.split(os.sep)[0] if os.sep in rel else "top"


def includes():
    edges = {}
    for d, _, names in os.walk(SRC):
        for n in sorted(names):
            if not n.endswith((".h", ".cpp")):
                continue
            path = os.path.join(d, n)
            rel = os.path.relpath(path, SRC)
            with open(path) as f:
                edges[rel] = [m.group(1) for m in
                              (re.match(r'#include "([^"]+)"', l) for l in f) if m]
    return edges


def find_cycle(graph):
    state = {}

    def visit(n, stack):
        state[n] = 1
        for m in graph.get(n, ()):
            if state.get(m) == 1:
                return stack + [n, m]
            if m not in state:
                c = visit(m, stack + [n])
                if c:
                    return c
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            c = visit(n, [])
            if c:
                return c
    return None


def check_includes(edges):
    bad = []
    for f, incs in edges.items():
        for i in incs:
            if i in edges and layer_of(os.path.join(SRC, f)) != "top" and \
                    rank(layer_of(os.path.join(SRC, i))) > rank(layer_of(os.path.join(SRC, f))):
                bad.append("include goes up: %s -> %s" % (f, i))
    graph = {f: [i for i in incs if i in edges] for f, incs in edges.items()}
    cycle = find_cycle(graph)
    if cycle:
        bad.append("include cycle: " + " -> ".join(cycle))
    return bad


POINTER = re.compile(r"^// ([\w/]+\.cpp): ")
DECLARED = re.compile(r"\b(zel_\w+)\s*\(")
VARIABLE = re.compile(r"^extern\b[^(]*?\b(zel_\w+)\s*(?:\[.*\])?;|^extern\b.*\(\s*\*\s*(zel_\w+)\s*\)")


def pointer_blocks(text):
    """The `// x.cpp: ...` comments of a header, each with the functions
    declared out of line after it, up to the next blank line."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        m = POINTER.match(line)
        if not m:
            continue
        names, decl, depth = [], "", 0
        for l in lines[i + 1:]:
            if not l.strip() or POINTER.match(l):
                break
            code = l.split("//")[0].strip()
            if not code or code.startswith("#"):
                continue
            if depth == 0:
                decl += " " + code
                if decl.endswith(";"):
                    head = decl.split("(")[0]
                    v = VARIABLE.match(decl.strip())
                    if v:
                        names.append(v.group(1) or v.group(2))
                    elif not re.search(r"\b(inline|constexpr|template)\b|=", head):
                        names += DECLARED.findall(decl)[:1]
                    decl = ""
            depth += code.count("{") - code.count("}")
            if "{" in code:
                decl = ""
        yield i + 1, m.group(1), names


def defines(path, name):
    """Whether the file defines the function or variable: a line at the left
    margin names it and is no declaration."""
    with open(path) as f:
        for l in f:
            if not l[:1].strip() or l.startswith(("//", "#", "extern ")) or not re.search(r"\b%s\b" % name, l):
                continue
            if re.search(r"\b%s\s*\(" % name, l) and not l.rstrip().endswith(";"):
                return True  # a function's definition
            if re.search(r"\b%s\s*(\[.*\])?\s*(=.*)?;" % name, l) or re.search(r"\(\s*\*\s*%s\s*\)" % name, l):
                return True  # a variable's
    return False


def check_pointers():
    """A `// x.cpp:` comment names the file that defines what follows it."""
    bad = []
    for d, _, names in os.walk(SRC):
        for n in sorted(names):
            if not n.endswith(".h"):
                continue
            header = os.path.join(d, n)
            with open(header) as f:
                text = f.read()
            for line, target, declared in pointer_blocks(text):
                where = os.path.relpath(header, SRC) + ":%d" % line
                path = os.path.join(SRC, target) if "/" in target else os.path.join(d, target)
                if not os.path.exists(path):
                    bad.append("%s: names %s, which does not exist" % (where, target))
                    continue
                if not declared:
                    bad.append("%s: names %s but declares no function of it" % (where, target))
                for name in declared:
                    if not defines(path, name):
                        bad.append("%s: names %s, which does not define %s" % (where, target, name))
    return bad


def symbols(obj, flag):
    out = subprocess.check_output(["nm", "-C", flag, obj], text=True)
    names = set()
    for line in out.splitlines():
        parts = line.split(None, 2) if flag == "--defined-only" else line.split(None, 1)
        name = parts[-1]
        # Only strong global definitions own a symbol: inline functions and
        # templates a build did not inline are weak copies in every user.
        if flag == "--defined-only" and parts[1] not in "TDBRu":
            continue
        names.add(re.sub(r"\(.*", "", name))
    return names


def source_of(obj):
    """The file under src/ that an object was built from: the longest tail of
    its path, less ".o", that names one (None for an object of an older
    layout of the tree)."""
    parts = os.path.abspath(obj)[:-len(".o")].split(os.sep)
    for i in range(1, len(parts)):
        rel = os.path.join(*parts[i:])
        if os.path.isfile(os.path.join(SRC, rel)):
            return rel
    return None


def object_files(paths):
    for arg in paths:
        for p in arg.split(";"):  # a CMake list given as one argument
            if os.path.isdir(p):
                for d, _, names in os.walk(p):
                    for n in sorted(names):
                        if n.endswith(".o"):
                            yield os.path.join(d, n)
            elif p.endswith(".o"):
                yield p


def check_calls(objects):
    defined, used = {}, {}
    if not any(True for _ in object_files(objects)):
        return ["no object files in " + " ".join(objects)]
    for obj in object_files(objects):
        src = source_of(obj)
        if src is None:
            continue
        defined[src] = symbols(obj, "--defined-only")
        used[src] = symbols(obj, "--undefined-only")
    owner = {}
    for src, syms in defined.items():
        for s in syms:
            owner.setdefault(s, src)
    bad, layer_graph = [], {}
    for src, syms in used.items():
        lsrc = src.split(os.sep)[0]
        for s in syms:
            if s not in owner:
                continue
            ldst = owner[s].split(os.sep)[0]
            if ldst != lsrc:
                layer_graph.setdefault(lsrc, set()).add(ldst)
            if rank(ldst) > rank(lsrc):
                bad.append("call goes up: %s -> %s (%s)" % (src, owner[s], s))
    cycle = find_cycle(layer_graph)
    if cycle:
        bad.append("call cycle between layers: " + " -> ".join(cycle))
    return bad


def print_graph(edges):
    print("Include graph of the store core (file -> the files it includes):")
    for f in sorted(edges, key=lambda f: (rank(layer_of(os.path.join(SRC, f))), f)):
        if layer_of(os.path.join(SRC, f)) in CORE:
            own = [i for i in edges[f] if i in edges]
            print("  %-24s -> %s" % (f, ", ".join(own) if own else "(zel.h and system headers)"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objects", action="extend", nargs="+")
    ap.add_argument("--graph", action="store_true")
    args = ap.parse_args()
    edges = includes()
    if args.graph:
        print_graph(edges)
    bad = check_includes(edges) + check_pointers()
    if args.objects:
        bad += check_calls(args.objects)
    for b in sorted(set(bad)):
        print(b)
    if bad:
        return 1
    print("layers: no upward edge, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
