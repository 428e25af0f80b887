#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks an installed SmmRtc tree on its own, as an integrator who has nothing else reads it:
the documents are there as they stand in the source tree (the README, the licence, every page
and picture of docs/ and the consumer guide's example, and each module's FDF statement as
built); every link between the installed pages reaches an installed file; every path that a
comment of an installed INF, FDF, DEC, header or example names exists in the installed tree;
the package declaration's include folder holds the record's header; and the integration
page's install-tree table names every installed file and nothing else.

Exit status: 0 when all of that holds, 1 otherwise (each fault printed)."""

import argparse
import pathlib
import re
import sys

DOCS = "share/doc/SmmRtc"
# What cmake/Install.cmake takes from docs/: the pages, the pictures and the C example.
DOC_PATTERNS = ("*.md", "*.svg", "*.c")
LINK = re.compile(r"\]\(([^)\s]+)\)")
# A file by name (NAME.ext) or an installed folder (lib/..., include/..., share/..., bin/...).
PATH = re.compile(r"(?<![\w/.-])((?:lib|include|share|bin)/[\w./-]*\w|[\w./-]*\w\.(?:efi|depex|"
                  r"inf|fdf|dec|ffs|map|h|c|md|py))\b")


def comments(path):
    """The comment text of an installed INF, FDF, DEC (# lines) or C file (/* */ and //)."""
    text = path.read_text()
    if path.suffix in (".h", ".c"):
        return "\n".join(re.findall(r"/\*.*?\*/|//[^\n]*", text, re.S))
    return "\n".join(line.split("#", 1)[1] for line in text.splitlines() if "#" in line)


def missing_comment_paths(prefix, path):
    """The paths that the comments of path name but the installed tree lacks. A name resolves
    beside the file, from the prefix, or inside a folder that the same comments name."""
    names = PATH.findall(comments(path))
    folders = [prefix / name for name in names if (prefix / name).is_dir()]
    places = [path.parent, prefix, *folders]
    return [name for name in names if not any((place / name).exists() for place in places)]


def check_documents(prefix, source, build, modules):
    faults = []
    docs = prefix / DOCS
    expected = {docs / name: source / name for name in ("README.md", "LICENSE")}
    for pattern in DOC_PATTERNS:
        for page in (source / "docs").rglob(pattern):
            expected[docs / page.relative_to(source)] = page
    for module in modules:
        expected[docs / f"{module}.fdf"] = build / f"{module}.fdf"
    for installed, original in sorted(expected.items()):
        if not installed.is_file() or installed.read_bytes() != original.read_bytes():
            faults.append(f"{installed} is not {original} as it stands")
    for page in sorted(docs.rglob("*.md")):
        for target in sorted(set(LINK.findall(page.read_text()))):
            target = target.split("#", 1)[0]
            if target and "://" not in target and not (page.parent / target).exists():
                faults.append(f"{page} links to {target}, which is not installed")
    return faults


def check_comments(prefix):
    faults = []
    described = [*prefix.glob("lib/smmrtc/*.inf"), *prefix.glob(f"{DOCS}/*.fdf"),
                 *prefix.glob("include/*.dec"), *prefix.glob("include/smmrtc/*.h"),
                 *prefix.glob(f"{DOCS}/docs/examples/*.c")]
    for path in sorted(described):
        for name in missing_comment_paths(prefix, path):
            faults.append(f"a comment of {path} names {name}, which is not installed")
    if len(described) < 5:
        faults.append(f"the INF, FDF, DEC, headers and example are not all installed: {described}")
    return faults


def check_package(prefix):
    dec = prefix / "include" / "SmmRtc.dec"
    if not dec.is_file():
        return [f"{dec} is not installed"]
    text = dec.read_text()
    includes = re.search(r"^\[Includes\]\n((?:[ \t]+[^\n]*\n)+)", text, re.M)
    folders = [line.split("#", 1)[0].strip() for line in includes.group(1).splitlines()]
    header = "smmrtc/SmmRtcProtocol.h"
    if not any((dec.parent / folder / header).is_file() for folder in folders if folder):
        return [f"no [Includes] folder of {dec} ({folders}) holds {header}"]
    return []


def table_paths(page):
    """The paths (relative to the prefix) that the first column of the install-tree table names:
    a DIR/... span is a path, or a folder when it ends in "/"; a bare span after it lies in
    that folder, or beside that path."""
    text = page.read_text().split("## The install tree", 1)[1].split("\n## ", 1)[0]
    paths = set()
    for cell in re.findall(r"^\| (.*?) \| .* \|$", text, re.M):
        folder = None
        for span in re.findall(r"`([^`]+)`", cell):
            if span.startswith("DIR/"):
                folder = span[4:] if span.endswith("/") else span[4:].rsplit("/", 1)[0] + "/"
                if not span.endswith("/"):
                    paths.add(span[4:])
            elif folder is not None:
                paths.add(folder + span)
    return paths


def check_table(prefix):
    installed = {path.relative_to(prefix).as_posix() for path in prefix.rglob("*")
                 if (path.is_file() or path.is_symlink()) and "__pycache__" not in path.parts}
    listed = table_paths(prefix / DOCS / "docs" / "integration.md")
    return ([f"the install-tree table does not name {path}" for path in sorted(installed - listed)]
            + [f"the install-tree table names {path}, which is not installed"
               for path in sorted(listed - installed)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", required=True, type=pathlib.Path)
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--modules", required=True, help="the modules, separated by ','")
    arguments = parser.parse_args()
    prefix = arguments.prefix.resolve()
    faults = (check_documents(prefix, arguments.source, arguments.build,
                              arguments.modules.split(","))
              + check_comments(prefix) + check_package(prefix) + check_table(prefix))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
