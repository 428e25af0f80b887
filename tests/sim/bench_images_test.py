#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs smmrtc-bench on each of the three images, on the simulated firmware of its own model:
each names its image and model, and the three print the same tables, call for call (the
services, the clock access and the time code are one copy). An image refused for the model
--model names ends the run with a message and exit status 1 before anything is measured.

usage: bench_images_test.py SMMRTC_BENCH FRAMEWORK_IMAGE PI_SMM_IMAGE STANDALONE_MM_IMAGE
"""

import subprocess
import sys


def bench(tool, *arguments):
    return subprocess.run([tool, *arguments], capture_output=True, text=True, timeout=240,
                          check=False)


def main():
    tool, framework, pi_smm, standalone_mm = sys.argv[1:5]
    failures = []
    tables = {}
    for image, model in [(framework, "Framework SMM"), (pi_smm, "PI SMM"),
                         (standalone_mm, "Standalone MM")]:
        run = bench(tool, "--image", image)
        line = f"Image: {image}, a {model} driver."
        if run.returncode != 0 or line not in run.stdout.splitlines():
            failures.append(f"{image}: exit {run.returncode}, no line {line!r}:\n"
                            f"{run.stdout}{run.stderr}")
            continue
        tables[model] = run.stdout.replace(line + "\n", "")
    if len(set(tables.values())) > 1:
        failures.append("the images' tables differ:\n" + "\n".join(
            f"{model}:\n{text}" for model, text in tables.items()))

    refused = bench(tool, "--image", pi_smm, "--model", "standalone-mm")
    wanted = "it is a PI SMM driver (its entry looks up the SMM base 2), not a Standalone MM driver"
    if refused.returncode != 1 or wanted not in refused.stderr or "Calls " in refused.stdout:
        failures.append(f"--model standalone-mm on {pi_smm}: exit {refused.returncode}:\n"
                        f"{refused.stdout}{refused.stderr}")

    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("the three images print the same tables; a wrong --model is refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
