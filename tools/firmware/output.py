# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writing the tools' outputs: each output goes to a temporary file beside it and is renamed
into place only once every output is written; should one rename fail, the outputs already
renamed are put back as they were, so a failure leaves every output as it was and no
temporary file behind."""
import os
import shutil
import stat
import tempfile


class OutputError(Exception):
    """An output that could not be written; the message names it and says why."""


def write_files(outputs):
    """Writes each (path, data) of outputs, a mapping; either all of them are replaced or none
    is. A new file gets the mode that the umask leaves of 0666, as any new file does; a file
    replaced keeps its mode. An existing output that is read-only is refused before anything
    is written."""
    umask = os.umask(0)
    os.umask(umask)
    modes = {path: _mode(path, 0o666 & ~umask) for path in outputs}
    pending = []  # (temporary, path, backup of the file it replaces or None)
    try:
        for path, data in outputs.items():
            temporary = _write_temporary(path, data, modes[path])
            pending.append((temporary, path, None))
            if len(outputs) > 1 and os.path.exists(path):
                pending[-1] = (temporary, path, _backup(path, temporary))
        _replace_all(pending)
    finally:
        for temporary, _, backup in pending:
            for leftover in (temporary, backup):
                if leftover and os.path.lexists(leftover):
                    os.unlink(leftover)


def _mode(path, new_mode):
    """The mode the output at path gets, after refusing a directory or a read-only file."""
    if os.path.isdir(path):
        raise OutputError(f"cannot write {path}: it is a directory")
    try:
        existing = os.stat(path).st_mode
    except FileNotFoundError:
        return new_mode
    except OSError as error:
        raise OutputError(f"cannot write {path}: {error.strerror}") from None
    if not existing & 0o222 or not os.access(path, os.W_OK):
        raise OutputError(f"{path} is read-only (mode {stat.S_IMODE(existing):04o}); make it "
                          "writable or give another output")
    return stat.S_IMODE(existing)


def _write_temporary(path, data, mode):
    directory, name = os.path.split(os.path.abspath(path))
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=directory)
    except OSError as error:
        raise OutputError(f"cannot write {path}: {error.strerror}") from None
    with os.fdopen(descriptor, "wb") as file:
        try:
            file.write(data)
            os.fchmod(file.fileno(), mode)
            file.flush()
            os.fsync(file.fileno())
        except OSError as error:
            os.unlink(temporary)
            raise OutputError(f"cannot write {path}: {error.strerror}") from None
    return temporary


def _backup(path, temporary):
    """A second name for the file at path (a hard link, or a copy where links are not
    supported), beside the temporary file, to put it back from."""
    backup = temporary + ".old"
    try:
        os.link(path, backup)
    except OSError:
        try:
            shutil.copy2(path, backup)
        except OSError as error:
            raise OutputError(f"cannot keep {path} to restore it: {error.strerror}") from None
    return backup


def _replace_all(pending):
    done = []
    for temporary, path, backup in pending:
        try:
            os.replace(temporary, path)
        except OSError as error:
            for _, replaced, kept in reversed(done):
                if kept:
                    os.replace(kept, replaced)
                else:
                    os.unlink(replaced)
            raise OutputError(f"cannot write {path}: {error.strerror}; no output was changed") \
                from None
        done.append((temporary, path, backup))
