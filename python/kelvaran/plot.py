"""Drawings of a `Tree`: an unrooted equal-angle layout or a rectangular phylogram.

Labels that would overlap one already drawn are moved outwards or left out, and a scale bar
gives the unit of the branch lengths.
"""

import math
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from ._atomic import write_file
from ._deps import require

#: With labels=None, labels are drawn for trees of at most this many points.
PLOT_LABEL_LIMIT = 150
LAYOUTS = ("equal-angle", "rectangular")
FORMATS = ("png", "pdf", "svg")

Position = Tuple[float, float]


def _rooted(tree, root=None):
    order, parent, length = tree.rooted(root)
    children: Dict[int, List[int]] = {v: [] for v in order}
    for v in order[1:]:
        children[parent[v]].append(v)
    return order, parent, length, children


def _tips(tree, order, parent, children) -> Dict[int, int]:
    """Per vertex, the points and bare ends in its subtree: what its wedge is shared by."""
    tips = {v: 1 if v < tree.n_points or not children[v] else 0 for v in order}
    for v in reversed(order[1:]):
        tips[parent[v]] += tips[v]
    return tips


def equal_angle(tree, root: Optional[int] = None) -> Tuple[Dict[int, Position], Dict[int, float]]:
    """(positions, direction of each vertex's branch in radians): each subtree gets a wedge
    of the full turn in proportion to the points in it, so no two branches cross."""
    order, parent, length, children = _rooted(tree, root)
    tips = _tips(tree, order, parent, children)
    top = order[0]
    pos = {top: (0.0, 0.0)}
    angle = {top: 0.0}
    wedge = {top: (0.0, 2 * math.pi)}
    for v in order:
        low, high = wedge[v]
        share = (high - low) / tips[v]
        if v < tree.n_points and v != top:
            low += share / 2
            high -= share / 2
            share = (high - low) / max(tips[v] - 1, 1)
        for child in children[v]:
            span = share * tips[child]
            wedge[child] = (low, low + span)
            mid = low + span / 2
            x, y = pos[v]
            pos[child] = (x + length[child] * math.cos(mid), y + length[child] * math.sin(mid))
            angle[child] = mid
            low += span
    return pos, angle


def rectangular(tree, root: Optional[int] = None) -> Tuple[Dict[int, Position], Dict[int, int]]:
    """(positions, parent): x is the length from the root, y the rank of the subtree's tips."""
    order, parent, length, children = _rooted(tree, root)
    x = {order[0]: 0.0}
    for v in order[1:]:
        x[v] = x[parent[v]] + length[v]
    y: Dict[int, float] = {}
    rank = 0
    # Tips in depth-first order, each internal vertex midway between its first and last child.
    stack = [(order[0], False)]
    while stack:
        v, done = stack.pop()
        if done:
            kids = children[v]
            y[v] = (y[kids[0]] + y[kids[-1]]) / 2
            continue
        if not children[v]:
            y[v] = float(rank)
            rank += 1
            continue
        stack.append((v, True))
        stack.extend((w, False) for w in reversed(children[v]))
    return {v: (x[v], -y[v]) for v in order}, parent


def _nice_length(span: float) -> float:
    if span <= 0 or not math.isfinite(span):
        return 1.0
    rough = span / 5
    power = 10 ** math.floor(math.log10(rough))
    return next(step * power for step in (1, 2, 5, 10) if step * power >= rough)


def _figure_size(tree, layout, size) -> Tuple[float, float]:
    if size is not None:
        if isinstance(size, (int, float)):
            return float(size), float(size)
        width, height = size
        return float(width), float(height)
    n = tree.n_points
    if layout == "rectangular":
        # Wider as well as taller for many points, so that their depths stay apart.
        return min(max(8.0, 8 * math.sqrt(n / 300)), 24.0), min(max(4.0, 0.16 * n + 1), 300.0)
    side = min(max(7.0, 1.1 * math.sqrt(n)), 40.0)
    return side, side


class _Grid:
    """Boxes already taken, bucketed so that each new box is checked against its neighbours."""

    def __init__(self, cell: float):
        self.cell = max(cell, 1.0)
        self.buckets: Dict[Tuple[int, int], List[Any]] = {}

    def _keys(self, box):
        c = self.cell
        for i in range(int(box.x0 // c), int(box.x1 // c) + 1):
            for j in range(int(box.y0 // c), int(box.y1 // c) + 1):
                yield i, j

    def free(self, box) -> bool:
        return not any(
            box.overlaps(other) for key in self._keys(box) for other in self.buckets.get(key, ())
        )

    def take(self, box) -> None:
        for key in self._keys(box):
            self.buckets.setdefault(key, []).append(box)


def _renderer(fig):
    if not hasattr(fig.canvas, "get_renderer"):
        from matplotlib.backends.backend_agg import FigureCanvasAgg

        FigureCanvasAgg(fig)
    return fig.canvas.get_renderer()


def _place_labels(ax, texts: List[Any], directions: List[Position]) -> None:
    """Keeps each label where it fits, trying a few steps outwards; hides it otherwise."""
    fig = ax.figure
    renderer = _renderer(fig)
    boxes = [t.get_window_extent(renderer) for t in texts]
    grid = _Grid(max((b.height for b in boxes), default=10.0) * 4)
    pixels_per_point = fig.dpi / 72
    for text, box, (dx, dy) in zip(texts, boxes, directions):
        step_points = text.get_fontsize() * 1.2
        for step in range(4):
            shift = step * step_points * pixels_per_point
            moved = box.translated(dx * shift, dy * shift)
            if grid.free(moved):
                if step:
                    x, y = text.xyann
                    text.xyann = (x + dx * step * step_points, y + dy * step * step_points)
                grid.take(moved)
                break
        else:
            text.set_visible(False)


def _text_scale(fig) -> float:
    """How much larger than in a figure 8 inches across text is drawn: large pictures stay
    legible when seen whole, and text never outgrows the narrower side."""
    return max(1.0, math.sqrt(min(fig.get_size_inches()) / 8))


def _scale_bar(ax, span: float, fontsize: float, y: Optional[float] = None) -> None:
    """A bar of a round length; at the height `y` when given, else in the lower left corner."""
    length = _nice_length(span)
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    left = x0 + 0.03 * (x1 - x0)
    bottom = y0 + 0.03 * (y1 - y0) if y is None else y
    ax.plot(
        [left, left + length],
        [bottom, bottom],
        color="black",
        lw=2,
        gid="scale-bar",
        solid_capstyle="butt",
    )
    ax.annotate(
        f"{length:g}",
        (left + length / 2, bottom),
        xytext=(0, 2),
        textcoords="offset points",
        ha="center",
        va="bottom",
        fontsize=fontsize,
        gid="scale-bar",
    )


def _axes_inches(ax) -> Tuple[float, float]:
    box = ax.get_position()
    width, height = ax.figure.get_size_inches()
    return max(box.width * width, 1e-3), max(box.height * height, 1e-3)


def _rectangular_limits(ax, xs, ys, span, label_inches, band_inches) -> float:
    """Sets the limits of a rectangular drawing: the labels' width right of the tips and a band
    below the lowest tip for the scale bar and the legend, so neither meets a branch or a
    label. Returns the height of the scale bar."""
    ax_width, ax_height = _axes_inches(ax)
    label_inches = min(label_inches, ax_width / 2)
    reach = span or 1.0
    right = label_inches * reach / (ax_width - label_inches) + 0.02 * reach
    ax.set_xlim(min(xs) - 0.02 * reach, max(xs) + right)
    rows = max(ys) - min(ys) + 1
    band_inches = min(band_inches, ax_height / 2)
    band = band_inches * rows / (ax_height - band_inches)
    low = min(ys) - 0.5
    ax.set_ylim(low - band, max(ys) + 0.5)
    return low - 0.75 * band


def plot_tree(
    tree,
    path: Union[None, str, Path] = None,
    *,
    ax=None,
    layout: str = "equal-angle",
    labels: Optional[bool] = None,
    size: Union[None, float, Sequence[float]] = None,
    files=None,
):
    """Draws `tree`; see `Tree.plot`. The file at `path` is replaced only once complete, or
    with the rest of `files` (an `AtomicFiles`) when given."""
    require("matplotlib", "for Tree.plot")
    from matplotlib.collections import LineCollection

    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(LAYOUTS)}; got {layout!r}")
    fmt = None
    if path is not None:
        fmt = Path(path).suffix.lower().lstrip(".")
        if fmt not in FORMATS:
            raise ValueError(
                f"cannot draw into {path}: the name must end in "
                f"{', '.join('.' + f for f in FORMATS)}"
            )
    if ax is None:
        width, height = _figure_size(tree, layout, size)
        if path is None:
            import matplotlib.pyplot as plt

            fig = plt.figure(figsize=(width, height))
        else:
            # A bare Figure renders without pyplot and leaves its global state alone.
            from matplotlib.figure import Figure

            fig = Figure(figsize=(width, height))
        # The drawing fills the figure; the labels and the scale bar have their own room.
        ax = fig.add_axes((0.02, 0.02, 0.96, 0.96))
    else:
        fig = ax.figure
    n = tree.n_points
    show = n <= PLOT_LABEL_LIMIT if labels is None else bool(labels)
    thin = 1.0 if n <= 300 else 0.5
    if layout == "equal-angle":
        pos, angle = equal_angle(tree)
        segments = [(pos[u], pos[v]) for u, v in tree.edges]
    else:
        pos, parent = rectangular(tree)
        segments = []
        for v, p in parent.items():
            if p is not None:
                segments.append(((pos[p][0], pos[v][1]), pos[v]))
                segments.append((pos[p], (pos[p][0], pos[v][1])))
        angle = {v: 0.0 for v in pos}
    ax.add_collection(
        LineCollection(segments, colors="0.55", linewidths=thin, zorder=1, gid="edges")
    )
    dot = 30 if n <= 100 else 12 if n <= 1000 else 4
    px = [pos[p] for p in range(n)]
    ax.scatter(
        [x for x, _ in px],
        [y for _, y in px],
        s=dot,
        color="tab:blue",
        zorder=3,
        label="points",
        gid="points",
    )
    if tree.steiner:
        sx = [pos[s] for s in tree.steiner]
        ax.scatter(
            [x for x, _ in sx],
            [y for _, y in sx],
            s=max(dot / 3, 2),
            marker="s",
            color="0.35",
            zorder=2,
            label="Steiner vertices",
            gid="steiner",
        )
    ax.set_aspect("equal" if layout == "equal-angle" else "auto")
    ax.set_axis_off()
    xs = [x for x, _ in pos.values()]
    ys = [y for _, y in pos.values()]
    span = max(max(xs) - min(xs), max(ys) - min(ys) if layout == "equal-angle" else 0)
    scale = _text_scale(fig)
    small = 8 * scale
    fontsize = (8 if n <= 100 else 6 if n <= 400 else 4) * scale
    bar_y = None
    if layout == "rectangular":
        _, ax_height = _axes_inches(ax)
        # A label may be at most as tall as the gap between two tips.
        fontsize = min(fontsize, 0.8 * 72 * ax_height / (max(ys) - min(ys) + 4))
        longest = max((len(str(label)) for label in tree.labels), default=0) if show else 0
        bar_y = _rectangular_limits(
            ax,
            xs,
            ys,
            span,
            (longest * 0.62 * fontsize + 6) / 72 if show else 0.0,
            3.2 * small / 72,
        )
    else:
        pad = 0.18 * span + 1e-12
        ax.set_xlim(min(xs) - pad, max(xs) + pad)
        ax.set_ylim(min(ys) - pad, max(ys) + pad)
    if show:
        texts, directions = [], []
        for p in range(n):
            x, y = pos[p]
            theta = angle.get(p, 0.0)
            dx, dy = math.cos(theta), math.sin(theta)
            flip = dx < 0
            rotation = math.degrees(theta) + (180 if flip else 0) if layout == "equal-angle" else 0
            texts.append(
                ax.annotate(
                    str(tree.labels[p]),
                    (x, y),
                    xytext=(4 * dx, 4 * dy),
                    textcoords="offset points",
                    fontsize=fontsize,
                    rotation=rotation,
                    rotation_mode="anchor",
                    ha="right" if flip else "left",
                    va="center",
                    gid="label",
                    zorder=4,
                )
            )
            directions.append((dx, dy))
        _place_labels(ax, texts, directions)
    _scale_bar(ax, span, small, bar_y)
    if layout == "rectangular":
        ax.legend(loc="lower right", ncol=2, fontsize=small, frameon=False, borderaxespad=0.2)
    else:
        ax.legend(loc="lower right", fontsize=small, frameon=False)
    if path is not None:

        def save(out):
            fig.savefig(out, format=fmt, dpi=100, bbox_inches="tight")

        write_file(path, save, files)
    return fig
