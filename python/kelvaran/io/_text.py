"""What every reader shares: the source's name, standard input, capped text lines and
numbers read with their position."""

import contextlib
import io
import itertools
import os
import sys
from typing import Any, BinaryIO, Iterator, List, Optional, Tuple, Union

#: The most points a distance matrix may have: the construction's own limit.
MAX_POINTS = 16384
#: Longest line read; a full row of MAX_POINTS distances in 17 digits is about 300 KB.
MAX_LINE = 1 << 24
#: Longest line of an edge list or of WordNet's data file: two names, a weight, a gloss.
MAX_RECORD_LINE = 1 << 20
#: Most edges an edge list or WordNet file may have: about 2 GB while they are read.
MAX_EDGES = 10_000_000
#: Longest single field, the limit Python's csv module has always applied.
MAX_FIELD = 131072

Source = Union[str, os.PathLike]
Result = Tuple[Any, Optional[List[Any]]]


def source_name(path: Source) -> str:
    return "<stdin>" if str(path) == "-" else str(path)


_STDIN: dict = {}


def stdin_stream() -> BinaryIO:
    """Standard input as one buffered stream that can be peeked at and is never closed."""
    raw = sys.stdin.buffer
    if hasattr(raw, "peek"):
        return raw
    if _STDIN.get("raw") is not raw:
        _STDIN.update(raw=raw, stream=io.BufferedReader(raw))  # type: ignore[type-var]
    return _STDIN["stream"]


_RECORDS: List[List[os.stat_result]] = []


@contextlib.contextmanager
def recording() -> Iterator[List[os.stat_result]]:
    """The stat results of every file the readers open inside the block, standard input
    included: what no output may replace."""
    files: List[os.stat_result] = []
    _RECORDS.append(files)
    try:
        yield files
    finally:
        _RECORDS.remove(files)


def _record(stream: Any) -> None:
    if not _RECORDS:
        return
    try:
        found = os.fstat(stream.fileno())
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return
    for files in _RECORDS:
        files.append(found)


def open_source(path: Source):
    if str(path) == "-":
        stream = stdin_stream()
        _record(stream)
        return contextlib.nullcontext(stream)
    stream = open(path, "rb")
    _record(stream)
    return stream


def text_lines(stream: BinaryIO, name: str, limit: int = MAX_LINE) -> Iterator[Tuple[int, str]]:
    """(line number, text without its end) of every line, refusing what is not text and
    lines longer than `limit` bytes, which are never read whole."""
    for number in itertools.count(1):
        raw = stream.readline(limit + 1)
        if not raw:
            return
        if b"\0" in raw:
            raise ValueError(f"{name}, line {number}: contains NUL bytes; not a text file")
        if len(raw) > limit:
            raise ValueError(
                f"{name}, line {number}: longer than {limit:,} bytes; is this a text file?"
            )
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise ValueError(
                f"{name}, line {number}: not UTF-8 text ({exc.reason} at byte {exc.start})"
            ) from None
        if number == 1:
            text = text.lstrip("\ufeff")
        yield number, text.rstrip("\r\n")


def content_lines(lines):
    return ((n, text) for n, text in lines if text.strip())


@contextlib.contextmanager
def first_content_line(path: Source) -> Iterator[Tuple[str, Iterator[Tuple[int, str]], int, str]]:
    """(the source's name, its content lines after the first, the first's number and text)
    while the source is open; ValueError where it has no content."""
    name = source_name(path)
    with open_source(path) as stream:
        lines = content_lines(text_lines(stream, name))
        try:
            line, first = next(lines)
        except StopIteration:
            raise ValueError(f"{name}: no data") from None
        yield name, lines, line, first


def parse_number(text: str, where: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"{where}: {text!r} is not a number") from None


def is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def check_points(n: int, name: str, what: str) -> None:
    if n > MAX_POINTS:
        raise ValueError(f"{name}: {what} {n:,} points; kelvaran embeds at most {MAX_POINTS:,}")
