#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs smmrtc-bench --svg and checks the picture against the tables the same run printed:
one panel per table, one series per service, as many calls as the run made, the same fastest
and slowest call, and points placed where their values say (higher time higher up, every
point inside its plot), with the floor and the update window drawn in each panel.

usage: latency_picture_test.py SMMRTC_BENCH
"""

import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SVG = "{http://www.w3.org/2000/svg}"


def printed_tables(output):
    """{table title: {service: (min, max)}} from the virtual-time columns of each table."""
    tables = {}
    rows = None
    for line in output.splitlines():
        if line.endswith(":") and line.startswith("Calls "):
            rows = tables.setdefault(line[:-1], {})
        elif rows is not None and re.match(r"^\S+\s+\d+\s+\d+\s+\d+\s+\d+\s", line):
            words = line.split()
            rows[words[0]] = (int(words[1]), int(words[4]))
    return tables


def frame(panel):
    """The plot's frame as (left, top, right, bottom)."""
    for rect in panel.iter(SVG + "rect"):
        if rect.get("fill") == "none":
            left, top = float(rect.get("x")), float(rect.get("y"))
            return left, top, left + float(rect.get("width")), top + float(rect.get("height"))
    raise AssertionError(f"panel {panel.get('data-title')!r} has no frame")


def check_series(panel_title, series, box, calls, wanted, failures):
    service = series.get("data-service")
    points = [(int(point.get("data-time")), int(point.get("data-count")),
               float(point.get("cx")), float(point.get("cy")))
              for point in series.iter(SVG + "circle")]
    where = f"{panel_title} / {service}"
    if not points:
        failures.append(f"{where}: no points")
        return
    count = sum(point[1] for point in points)
    times = [point[0] for point in points]
    if count != calls:
        failures.append(f"{where}: {count} calls drawn, the run made {calls}")
    if (min(times), max(times)) != wanted:
        failures.append(f"{where}: times {min(times)}..{max(times)}, printed {wanted[0]}.."
                        f"{wanted[1]}")
    left, top, right, bottom = box
    outside = [p for p in points if not (left <= p[2] <= right and top <= p[3] <= bottom)]
    if outside:
        failures.append(f"{where}: {len(outside)} points outside the plot, e.g. {outside[0]}")
    heights = {}
    for time, _, _, y in points:
        heights.setdefault(time, set()).add(round(y, 1))
    ordered = sorted(heights)
    for lower, higher in zip(ordered, ordered[1:]):
        if not min(heights[lower]) > max(heights[higher]):
            failures.append(f"{where}: a {higher} us call is drawn no higher than a {lower} us one")
            break
    uneven = [time for time in ordered if len(heights[time]) != 1]
    if uneven:
        failures.append(f"{where}: calls of {uneven[0]} us drawn at different heights")
    floors = [line for line in series.iter(SVG + "polyline") if line.get("class") == "floor"]
    if len(floors) != 1 or len(floors[0].get("points").split()) < 2:
        failures.append(f"{where}: no floor line")


def main():
    bench = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="smmrtc-picture-") as work:
        path = os.path.join(work, "latency.svg")
        run = subprocess.run([bench, "--svg", path], capture_output=True, text=True,
                             timeout=240, check=False)
        if run.returncode != 0:
            print(f"smmrtc-bench exited with {run.returncode}:\n{run.stdout}{run.stderr}")
            return 1
        if f"Picture: {path}" not in run.stdout or not os.path.isfile(path):
            print(f"smmrtc-bench did not write {path}:\n{run.stdout}")
            return 1
        calls = int(re.search(r"(\d+) calls of each service", run.stdout).group(1))
        tables = printed_tables(run.stdout)
        root = ElementTree.parse(path).getroot()

    panels = [g for g in root.iter(SVG + "g") if g.get("class") == "panel"]
    titles = [panel.get("data-title") for panel in panels]
    if titles != list(tables):
        failures.append(f"panels {titles}, printed tables {list(tables)}")
    for panel in panels:
        title = panel.get("data-title")
        wanted = tables.get(title, {})
        series = [g for g in panel.iter(SVG + "g") if g.get("class") == "series"]
        services = [g.get("data-service") for g in series]
        if services != list(wanted):
            failures.append(f"{title}: series {services}, printed {list(wanted)}")
        if not any(rect.get("class") == "update-window" for rect in panel.iter(SVG + "rect")):
            failures.append(f"{title}: the update window is not marked")
        box = frame(panel)
        for one in series:
            check_series(title, one, box, calls, wanted.get(one.get("data-service")), failures)

    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print(f"picture agrees with the printed figures: {len(panels)} panels, "
              f"{sum(len(t) for t in tables.values())} series of {calls} calls")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
