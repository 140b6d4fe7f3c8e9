"""NumPy's .npy files."""

import os

import numpy as np

from ._text import MAX_POINTS, Result, Source, check_points, open_source, source_name


def read_npy(path: Source) -> Result:
    """A numeric .npy array, its header checked against the bytes that follow it."""
    name = source_name(path)
    with open_source(path) as stream:
        try:
            version = np.lib.format.read_magic(stream)
            reader = (
                np.lib.format.read_array_header_1_0
                if version == (1, 0)
                else np.lib.format.read_array_header_2_0
            )
            shape, fortran, dtype = reader(stream)
        except (ValueError, EOFError) as exc:
            raise ValueError(f"{name}: not a .npy file ({exc})") from None
        if dtype.hasobject:
            raise ValueError(f"{name}: holds Python objects; save real numbers instead")
        cells = 1
        for extent in shape:
            cells *= extent
        if cells > MAX_POINTS**2:
            raise ValueError(
                f"{name}: header claims {cells:,} cells; a matrix of "
                f"{MAX_POINTS:,} points has {MAX_POINTS**2:,}"
            )
        if len(shape) == 2 and shape[0] == shape[1]:
            check_points(shape[0], name, "a matrix of")
        size = cells * dtype.itemsize
        if str(path) != "-" and os.path.isfile(path):
            left = os.path.getsize(path) - stream.tell()
            if size > left:
                raise ValueError(
                    f"{name}: header claims {cells:,} cells ({size:,} bytes) but "
                    f"only {left:,} bytes follow it"
                )
        # Read straight into the array: no chunk list, no joined copy.
        arr = np.empty(cells, dtype=dtype)
        view = memoryview(arr.view(np.uint8))  # type: ignore[arg-type]
        got = 0
        while got < size:
            read = stream.readinto(view[got : min(size, got + (1 << 26))])
            if not read:
                break
            got += read
        if got != size:
            raise ValueError(
                f"{name}: header claims {cells:,} cells ({size:,} bytes); {got:,} bytes follow it"
            )
    arr = arr.reshape(shape, order="F" if fortran else "C")
    return arr, None
