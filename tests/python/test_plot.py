import numpy as np
import pytest

import kelvaran
from kelvaran.plot import PLOT_LABEL_LIMIT, equal_angle
from kelvaran_helpers import CONSTRUCTION, noisy_metric, random_tree_metric

pytest.importorskip("matplotlib")

MAGIC = {"png": b"\x89PNG\r\n\x1a\n", "pdf": b"%PDF", "svg": b"<?xml"}


def _by_gid(ax, gid):
    return [c for c in ax.collections if c.get_gid() == gid]


def _labels(ax):
    return [t for t in ax.texts if t.get_gid() == "label"]


@pytest.mark.parametrize("layout", ["equal-angle", "rectangular"])
@pytest.mark.parametrize("fmt", ["png", "pdf", "svg"])
def test_each_format_and_layout_draws_points_steiner_vertices_and_a_scale_bar(
    tmp_path, fmt, layout
):
    tree = kelvaran.embed(noisy_metric(12, seed=4), **CONSTRUCTION)
    target = tmp_path / f"tree.{fmt}"
    fig = tree.plot(target, layout=layout, size=(5, 4))
    assert target.read_bytes().startswith(MAGIC[fmt])
    ax = fig.axes[0]
    (points,), (steiner,) = _by_gid(ax, "points"), _by_gid(ax, "steiner")
    assert len(points.get_offsets()) == 12 and len(steiner.get_offsets()) == len(tree.steiner)
    assert points.get_sizes()[0] > steiner.get_sizes()[0]
    assert len(_by_gid(ax, "edges")[0].get_segments()) >= len(tree.edges)
    assert any(t.get_gid() == "scale-bar" for t in ax.texts)
    assert tuple(fig.get_size_inches()) == (5, 4)


@pytest.mark.parametrize(
    "n, labels, shown",
    [
        (8, None, True),
        (PLOT_LABEL_LIMIT + 1, None, False),
        (8, False, False),
        (40, True, True),
    ],
    ids=["small-auto", "large-auto", "hidden", "forced"],
)
def test_labels_follow_the_option(n, labels, shown):
    fig = kelvaran.embed(noisy_metric(n, seed=n), **CONSTRUCTION).plot(labels=labels)
    texts = _labels(fig.axes[0])
    assert (len(texts) == n) if shown else texts == []
    fig.clear()


def test_visible_labels_never_overlap():
    tree = kelvaran.embed(random_tree_metric(120, 5, hidden=120), **CONSTRUCTION)
    fig = tree.plot(labels=True, size=4)
    renderer = fig.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in _labels(fig.axes[0]) if t.get_visible()]
    assert len(boxes) > 10
    assert not any(a.overlaps(b) for i, a in enumerate(boxes) for b in boxes[:i])
    fig.clear()


def test_equal_angle_gives_subtrees_wedges_in_proportion_to_their_points():
    # A star of a 1-point and a 3-point subtree: their branches leave the root 90 and 270
    # degrees into the turn (the middles of wedges of a quarter and three quarters).
    tree = kelvaran.Tree({(0, 4): 1.0, (4, 5): 1.0, (1, 5): 1.0, (2, 5): 1.0, (3, 5): 1.0}, 4)
    pos, angle = equal_angle(tree, root=4)
    assert angle[0] == pytest.approx(3.14159265 / 4)
    assert angle[5] == pytest.approx(3.14159265 / 4 * 5)


def test_drawing_into_the_callers_axes(tmp_path):
    plt = pytest.importorskip("matplotlib.pyplot")
    fig, (left, right) = plt.subplots(1, 2)
    try:
        got = kelvaran.embed(noisy_metric(6, seed=2), **CONSTRUCTION).plot(
            ax=right, layout="rectangular"
        )
        assert got is fig and _by_gid(right, "points") and not left.collections
    finally:
        plt.close(fig)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"path": "tree.gif"}, "must end in .png, .pdf, .svg"),
        ({"layout": "circular"}, "layout must be one of"),
    ],
    ids=["unknown-format", "unknown-layout"],
)
def test_refusals(tmp_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        kelvaran.embed(noisy_metric(4, seed=1)).plot(**kwargs)


def _boxes(fig, gid):
    renderer = fig.canvas.get_renderer()
    ax = fig.axes[0]
    artists = [a for a in list(ax.texts) + list(ax.lines) if a.get_gid() == gid]
    return [a.get_window_extent(renderer) for a in artists if a.get_visible()]


def _segment_boxes(fig):
    from matplotlib.transforms import Bbox

    ax = fig.axes[0]
    (edges,) = _by_gid(ax, "edges")
    return [Bbox(ax.transData.transform(segment)) for segment in edges.get_segments()]


def _overlap(a, b):
    # Touching is not overlapping; a horizontal branch has a box of no height.
    return a.x0 < b.x1 and b.x0 < a.x1 and a.y0 <= b.y1 and b.y0 <= a.y1


@pytest.mark.parametrize(
    "n, labels, seed",
    [
        (12, True, 0),
        (60, True, 0),
        (200, False, 2),
        (400, True, 0),
        (1000, False, 0),
    ],
)
def test_the_rectangular_scale_bar_meets_no_branch_and_no_label(n, labels, seed):
    plt = pytest.importorskip("matplotlib.pyplot")
    tree = kelvaran.embed(random_tree_metric(n, seed=seed), seed=1)
    fig = tree.plot(layout="rectangular", labels=labels)
    try:
        fig.canvas.draw()
        bar = _boxes(fig, "scale-bar")
        assert len(bar) == 2
        taken = _segment_boxes(fig) + _boxes(fig, "label")
        assert not any(_overlap(b, t) for b in bar for t in taken)
    finally:
        plt.close(fig)


@pytest.mark.parametrize("layout", ["equal-angle", "rectangular"])
def test_text_grows_with_the_figure(layout):
    tree = kelvaran.embed(random_tree_metric(300, seed=3), seed=1)
    plt = pytest.importorskip("matplotlib.pyplot")
    sizes = []
    for size in (None, (30, 60)):
        fig = tree.plot(layout=layout, labels=True, size=size)
        bar = [t for t in fig.axes[0].texts if t.get_gid() == "scale-bar"]
        sizes.append(
            (
                bar[0].get_fontsize(),
                _labels(fig.axes[0])[0].get_fontsize(),
                min(fig.get_size_inches()),
            )
        )
        plt.close(fig)
    (bar_small, label_small, side_small), (bar_big, label_big, side_big) = sizes
    assert bar_big / bar_small == pytest.approx((side_big / side_small) ** 0.5, rel=0.01)
    assert label_big > label_small


def test_a_large_rectangular_picture_has_no_wide_blank_margin(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    tree = kelvaran.embed(random_tree_metric(600, seed=8), seed=1)
    path = tmp_path / "t.png"
    tree.plot(path, layout="rectangular")
    inked = (image.imread(path)[..., :3] < 0.95).any(axis=2)
    height, width = inked.shape
    # Above the band of the scale bar and the legend, the tree itself reaches both sides.
    tree_part = inked[: int(0.97 * height)]
    columns = np.flatnonzero(tree_part.any(axis=0))
    assert columns[0] / width < 0.05 and (width - 1 - columns[-1]) / width < 0.05
    rows = np.flatnonzero(inked.any(axis=1))
    assert rows[0] / height < 0.05 and (height - 1 - rows[-1]) / height < 0.05


def test_a_drawing_that_fails_halfway_leaves_the_old_file(tmp_path, monkeypatch):
    target = tmp_path / "tree.png"
    target.write_bytes(b"old picture")

    def half(self, out, **kwargs):
        out.write(b"\x89PNG half")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("matplotlib.figure.Figure.savefig", half)
    with pytest.raises(OSError, match="No space left"):
        kelvaran.embed(noisy_metric(6, seed=1)).plot(target)
    assert target.read_bytes() == b"old picture"
    assert [p.name for p in tmp_path.iterdir()] == ["tree.png"]
