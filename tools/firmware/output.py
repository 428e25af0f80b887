# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Writing the tools' outputs: each output goes to a temporary file beside it and is renamed
into place only once every output is written; should one rename fail, the outputs already
renamed are put back as they were, so a failure leaves every output as it was and no
temporary file behind. An output that is a symbolic link to a file stays a link: the file it
names is the one replaced (as smmrtc-sim replaces its state file); a link that names nothing
is replaced by the file."""
import os
import shutil
import stat
import tempfile


class OutputError(Exception):
    """An output that could not be written; the message names it and says why."""


def replaced_file(path):
    """The file that writing path replaces: path, or the file a link at path names."""
    return os.path.realpath(path) if os.path.islink(path) and os.path.exists(path) else path


def write_files(outputs):
    """Writes each (path, data) of outputs, a mapping; either all of them are replaced or none
    is. A new file gets the mode that the umask leaves of 0666, as any new file does; a file
    replaced keeps its mode. An existing output that is read-only, or one whose folder does
    not exist, is refused before anything is written."""
    umask = os.umask(0)
    os.umask(umask)
    modes = {path: _mode(path, 0o666 & ~umask) for path in outputs}
    pending = []  # (temporary, file replaced, backup of that file or None, path as given)
    try:
        for path, data in outputs.items():
            target = replaced_file(path)
            temporary = _write_temporary(path, target, data, modes[path])
            pending.append((temporary, target, None, path))
            if len(outputs) > 1 and os.path.exists(target):
                pending[-1] = (temporary, target, _backup(path, target, temporary), path)
        _replace_all(pending)
    finally:
        for temporary, _, backup, _ in pending:
            for leftover in (temporary, backup):
                if leftover and os.path.lexists(leftover):
                    os.unlink(leftover)


def _mode(path, new_mode):
    """The mode the output at path gets, after refusing a directory, a read-only file or a
    folder that does not exist."""
    if os.path.isdir(path):
        raise OutputError(f"cannot write {path}: it is a directory")
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        reason = "is not a folder" if os.path.exists(folder) else "does not exist"
        raise OutputError(f"cannot write {path}: the folder {folder} {reason}")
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


def _write_temporary(path, target, data, mode):
    directory, name = os.path.split(os.path.abspath(target))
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


def _backup(path, target, temporary):
    """A second name for the file target that path replaces (a hard link, or a copy where
    links are not supported), beside the temporary file, to put it back from."""
    backup = temporary + ".old"
    try:
        os.link(target, backup)
    except OSError:
        try:
            shutil.copy2(target, backup)
        except OSError as error:
            raise OutputError(f"cannot keep {path} to restore it: {error.strerror}") from None
    return backup


def _replace_all(pending):
    done = []
    for temporary, target, backup, path in pending:
        try:
            os.replace(temporary, target)
        except OSError as error:
            for _, replaced, kept, _ in reversed(done):
                if kept:
                    os.replace(kept, replaced)
                else:
                    os.unlink(replaced)
            raise OutputError(f"cannot write {path}: {error.strerror}; no output was changed") \
                from None
        done.append((temporary, target, backup, path))
