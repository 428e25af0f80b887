# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Firmware file system (FFS) files, their sections, dependency expressions and firmware
volumes: the layouts as data (layout), a writer (writer), a reader that checks what it
reads without using the writer (reader), and the all-or-nothing writing of outputs (output).

Tools import it with the folder that holds this package (tools/) on sys.path:

    from firmware import layout, reader, writer
"""
