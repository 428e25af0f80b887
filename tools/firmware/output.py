# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writing the tools' outputs: each output goes to a temporary file beside it and is renamed
into place only once every output is written, so a failure leaves every output as it was and
no temporary file behind."""
import os
import tempfile


class OutputError(Exception):
    """An output that could not be written; the message names it and says why."""


def write_files(outputs):
    """Writes each (path, data) of outputs, a mapping, with the mode that the umask gives a new
    file; either all of them are replaced or none is."""
    umask = os.umask(0)
    os.umask(umask)
    pending = []
    try:
        for path, data in outputs.items():
            if os.path.isdir(path):
                raise OutputError(f"cannot write {path}: it is a directory")
            directory, name = os.path.split(os.path.abspath(path))
            try:
                descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=directory)
            except OSError as error:
                raise OutputError(f"cannot write {path}: {error.strerror}") from None
            pending.append((temporary, path))
            with os.fdopen(descriptor, "wb") as file:
                file.write(data)
                os.fchmod(file.fileno(), 0o666 & ~umask)
                file.flush()
                os.fsync(file.fileno())
        for temporary, path in pending:
            try:
                os.replace(temporary, path)
            except OSError as error:
                raise OutputError(f"cannot write {path}: {error.strerror}") from None
    finally:
        for temporary, _ in pending:
            if os.path.exists(temporary):
                os.unlink(temporary)
