# SPDX-License-Identifier: BSD-2-Clause-Patent
# Firmware files (FFS) and the Python tools that write and check them. The tools use only
# Python's standard library and run with Debian's own python3.
find_program(SMMRTC_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
