"""Writing several files all or nothing.

Each regular file is written to a temporary file beside it, which replaces it once every
file of the set is complete; an interrupted run, a full disk or a failing writer leave every
target as it was. A symlink is followed, so its target is replaced and the link stays; an
existing file keeps its mode. Anything that is not a regular file (a device such as
/dev/null or /dev/stdout, a FIFO) cannot be swapped without destroying it, so its content is
kept in an unnamed temporary file and written through to it on commit.
"""

import io
import os
import signal
import stat
import tempfile
import threading
from pathlib import Path
from typing import IO, Any, Callable, Dict, Iterable, List, Optional, TextIO, Tuple, Union

PathLike = Union[str, "os.PathLike[str]"]

#: Signals that end a run the way Ctrl-C does: the temporary files go, the targets stay.
CLEANUP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class Terminated(BaseException):
    """Raised in the main thread by SIGTERM or SIGHUP while files are being written."""

    def __init__(self, signum: int):
        super().__init__(f"terminated by {signal.Signals(signum).name}")
        self.signum = signum


def raise_terminated(signum: int, frame: Any) -> None:
    raise Terminated(signum)


def _folder(target: str) -> str:
    return os.path.dirname(os.path.abspath(target)) or "/"


def _stat(path: str) -> Optional[os.stat_result]:
    try:
        return os.stat(path)
    except OSError:
        return None


class _Pending:
    def __init__(self, given: str, final: str, existing: Optional[os.stat_result]):
        self.given = given
        self.final = final
        self.existing = existing
        self.through = existing is not None and not stat.S_ISREG(existing.st_mode)
        self.temp: Optional[str] = None
        self.buffer: Optional[IO[bytes]] = None
        self.written = False


def _resolve(given: str) -> Tuple[str, Optional[os.stat_result]]:
    """(the path to write, what is there now). A non-regular file is written through the
    name given, since /proc's links (/dev/stdout) name no path that realpath could follow."""
    existing = _stat(given)
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        return given, existing
    final = os.path.realpath(given)
    return final, _stat(final)


def check_target(target: PathLike) -> str:
    """The file `target` finally names (symlinks followed), after refusing a folder, a
    missing or read-only folder, and a non-regular file that cannot be written."""
    given = os.fspath(target)
    final, existing = _resolve(given)
    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise ValueError(f"{given} is a folder; give a file name")
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        if not os.access(final, os.W_OK):
            raise ValueError(f"{given} is not writable")
        return final
    folder = _folder(final)
    if not os.path.isdir(folder):
        raise ValueError(f"{given}: folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ValueError(f"{given}: folder {folder} is not writable")
    return final


class AtomicFiles:
    """A set of files written together: `add` each target before computing anything, write
    each with `write_text` or `write_binary`, then `commit`.

    Used as a context manager: leaving it by an exception (KeyboardInterrupt, SIGTERM and
    SIGHUP included) removes every temporary file and leaves the targets alone. `inputs` are
    the stat results of the files read, which no target may be.
    """

    def __init__(
        self, targets: Iterable[PathLike] = (), inputs: Iterable[os.stat_result] = ()
    ) -> None:
        self._pending: Dict[str, _Pending] = {}
        self._inputs = list(inputs)
        self._handlers: Dict[int, Any] = {}
        for target in targets:
            self.add(target)

    def __enter__(self) -> "AtomicFiles":
        if threading.current_thread() is threading.main_thread():
            for signum in CLEANUP_SIGNALS:
                if signal.getsignal(signum) is signal.SIG_DFL:
                    self._handlers[signum] = signal.signal(signum, raise_terminated)
        return self

    def check_inputs(self, inputs: Iterable[os.stat_result]) -> None:
        """Refuses any target already added that is one of the files `inputs` describe."""
        self._inputs.extend(inputs)
        for pending in self._pending.values():
            self._check_input(pending)

    def _check_input(self, pending: _Pending) -> None:
        now = _stat(pending.final)
        if now is None or not stat.S_ISREG(now.st_mode):
            return
        if any((s.st_dev, s.st_ino) == (now.st_dev, now.st_ino) for s in self._inputs):
            raise ValueError(f"{pending.given} is the input file; choose another output name")

    def add(self, target: PathLike) -> None:
        """Checks `target` (see `check_target`) and that no other target names its file."""
        given = os.fspath(target)
        final = check_target(given)
        existing = _stat(final)
        for other in self._pending.values():
            same = final == other.final or (
                existing is not None
                and other.existing is not None
                and (existing.st_dev, existing.st_ino)
                == (other.existing.st_dev, other.existing.st_ino)
            )
            if same:
                raise ValueError(f"{given} is named twice as an output")
        pending = _Pending(given, final, existing)
        self._check_input(pending)
        self._pending[given] = pending

    def _open(self, target: PathLike) -> IO[bytes]:
        given = os.fspath(target)
        if given not in self._pending:
            self.add(given)
        pending = self._pending[given]
        if pending.written:
            raise ValueError(f"{given} is written twice")
        if pending.through:
            pending.buffer = tempfile.TemporaryFile()
            return pending.buffer
        name = Path(pending.final).name
        try:
            handle, pending.temp = tempfile.mkstemp(
                prefix=f".{name}.", suffix=f".tmp{Path(name).suffix}", dir=_folder(pending.final)
            )
        except OSError as exc:
            raise OSError(exc.errno, f"cannot write beside {given}: {exc.strerror}") from None
        if pending.existing is not None:
            os.fchmod(handle, stat.S_IMODE(pending.existing.st_mode))
            if (pending.existing.st_uid, pending.existing.st_gid) != (os.geteuid(), os.getegid()):
                try:
                    os.fchown(handle, pending.existing.st_uid, pending.existing.st_gid)
                except OSError:
                    pass
        else:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(handle, 0o666 & ~umask)
        return os.fdopen(handle, "wb")

    def write_binary(self, target: PathLike, write: Callable[[IO[bytes]], Any]) -> None:
        """Calls `write(handle)` on the binary stream that stands for `target` until commit."""
        out = self._open(target)
        pending = self._pending[os.fspath(target)]
        try:
            write(out)
            out.flush()
            if pending.through:
                out.seek(0)
            else:
                os.fsync(out.fileno())
        finally:
            if not pending.through:
                out.close()
        pending.written = True

    def write_text(self, target: PathLike, write: Callable[[TextIO], Any]) -> None:
        """`write_binary` for a writer of UTF-8 text with "\\n" line ends."""

        def encoded(raw: IO[bytes]) -> None:
            text = io.TextIOWrapper(raw, encoding="utf-8", newline="\n")  # type: ignore[arg-type]
            write(text)
            text.flush()
            text.detach()

        self.write_binary(target, encoded)

    def commit(self) -> None:
        """Writes through to the non-regular targets, then swaps every temporary file in."""
        unwritten = [p.given for p in self._pending.values() if not p.written]
        if unwritten:
            raise ValueError(f"{unwritten[0]} was never written")
        for pending in self._pending.values():
            if pending.through and pending.buffer is not None:
                with open(pending.final, "wb") as out:
                    while True:
                        chunk = pending.buffer.read(1 << 20)
                        if not chunk:
                            break
                        out.write(chunk)
                pending.buffer.close()
                pending.buffer = None
        for pending in self._pending.values():
            if pending.temp is not None:
                os.replace(pending.temp, pending.final)
                pending.temp = None

    def __exit__(self, kind, value, traceback) -> None:
        for pending in self._pending.values():
            if pending.buffer is not None:
                pending.buffer.close()
            if pending.temp is not None:
                try:
                    os.unlink(pending.temp)
                except OSError:
                    pass
        self._pending.clear()
        for signum, previous in self._handlers.items():
            signal.signal(signum, previous)
        self._handlers.clear()
        if isinstance(value, Terminated) and signal.getsignal(value.signum) is signal.SIG_DFL:
            # The default action, now that nothing is left behind: end as the signal would.
            os.kill(os.getpid(), value.signum)


def write_file(
    target: PathLike,
    write: Callable[[Any], Any],
    files: Optional["AtomicFiles"] = None,
    *,
    text: bool = False,
) -> None:
    """`write(handle)` to `target` (a text stream with `text`) with `files`, committed with the
    rest, or all or nothing on its own when `files` is None."""

    def into(own: "AtomicFiles") -> None:
        (own.write_text if text else own.write_binary)(target, write)

    if files is not None:
        into(files)
        return
    with AtomicFiles([target]) as own:
        into(own)
        own.commit()


def input_stats(inputs: Iterable[PathLike]) -> List[os.stat_result]:
    """The stat results of the files `inputs` name ("-": standard input) that exist."""
    found = []
    for source in inputs:
        try:
            found.append(os.fstat(0) if os.fspath(source) == "-" else os.stat(source))
        except OSError:
            continue
    return found


def check_targets(targets: List[PathLike], inputs: List[PathLike]) -> None:
    """Refuses, before anything is computed, targets that cannot be written, that name an
    input or that name each other (see `AtomicFiles.add`)."""
    AtomicFiles(targets, input_stats(inputs))
