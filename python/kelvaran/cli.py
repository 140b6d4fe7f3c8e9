"""The `kelvaran` command: `kelvaran embed INPUT ...` and `kelvaran demo`."""

import argparse
import os
import signal
import sys
import threading
import time
import warnings
from contextlib import contextmanager
from importlib import resources
from pathlib import Path
from typing import List, Optional

from ._atomic import CLEANUP_SIGNALS, AtomicFiles, Terminated, check_targets, raise_terminated
from ._checks import (
    MAX_HYPERBOLIC_DIM,
    SCORES,
    TOPOLOGIES,
    check_dim,
    check_jobs,
    check_seed,
    check_tol,
    check_trials,
)
from ._deps import require
from ._embed import embed, embed_points
from ._input import prepare
from ._output import default_format, write_tree
from .hyperbolic import write_hyperbolic_json, write_hyperbolic_npy
from .io import FORMATS, read_edgelist, read_input, read_phylip, read_points_input, recording
from .plot import FORMATS as PLOT_FORMATS
from .plot import plot_tree

OUTPUT_FORMATS = ("newick", "edges", "json")
REFINE_CHOICES = ("ols", "relative", "none")


class UsageError(Exception):
    """Bad command-line input: reported on one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def _version() -> str:
    from . import __version__

    return f"kelvaran {__version__}"


def _parser():
    parser = _Parser(prog="kelvaran", description="Tree embeddings of distance data and graphs.")
    parser.add_argument("--version", action="version", version=_version())
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    emb = sub.add_parser("embed", help="embed a distance matrix or a graph as a tree")
    emb.add_argument(
        "input",
        metavar="INPUT",
        help=".npy, .csv, .tsv, PHYLIP (.phy, .dist), .edgelist, .graphml or .gml; "
        "- for standard input",
    )
    emb.add_argument(
        "-o",
        "--output",
        help="where to write the tree as text (default: stdout); pictures go to --plot",
    )
    emb.add_argument(
        "--format",
        choices=OUTPUT_FORMATS,
        help="output format (default: from the -o extension, else newick)",
    )
    emb.add_argument("--input-format", choices=FORMATS, help="override the INPUT extension")
    emb.add_argument("--graph", action="store_true", help="read INPUT as an edge list")
    emb.add_argument(
        "--points",
        action="store_true",
        help="INPUT holds coordinates, one point a row (.npy, or .csv, .tsv, .txt "
        "with optional column names and a first column of labels), not "
        "distances",
    )
    emb.add_argument(
        "--metric",
        choices=("euclidean", "cosine", "manhattan"),
        help="distance between --points rows (default: euclidean)",
    )
    emb.add_argument("--tol", type=float, help="absolute tolerance, > 0 (default: see README)")
    emb.add_argument("--trials", type=int, default=1, help="runs to pick the best tree from")
    emb.add_argument(
        "--seed",
        type=int,
        help="seed in [0, 2**32): the same tree in any process (default: the "
        "module's shared random sequence)",
    )
    emb.add_argument(
        "--refine",
        default="ols",
        choices=REFINE_CHOICES,
        help="refit edge lengths to the data by least squares (on sampled pairs "
        "beyond 16,384 points), or none; --refine alone means ols (default: "
        "ols)",
    )
    emb.add_argument(
        "--topology",
        default="auto",
        choices=TOPOLOGIES,
        help="divisive (the construction), nj (neighbour joining, at most 16,384 "
        "points), spanning (a spanning tree, graphs only) or auto: the "
        "construction when exact, else the best by --score (default: auto)",
    )
    emb.add_argument(
        "--score",
        default="distortion",
        choices=SCORES,
        help="what --trials and --topology auto rank trees by: distortion, or map "
        "(graphs: the mean average precision of graph neighbours) (default: "
        "distortion)",
    )
    emb.add_argument(
        "--jobs",
        type=int,
        default=1,
        help="threads for the trials, -1 for every core; the tree does not depend on it",
    )
    rooting = emb.add_mutually_exclusive_group()
    rooting.add_argument(
        "--root",
        metavar="LABEL",
        help="Newick root: a point label, or a vertex id when no label matches",
    )
    rooting.add_argument(
        "--midpoint",
        action="store_true",
        help="root Newick output at the middle of the longest path",
    )
    emb.add_argument(
        "--internal-points",
        action="store_true",
        help="Newick: name points inside the tree on their vertices instead of "
        "hanging them on zero-length leaves",
    )
    emb.add_argument(
        "--precision",
        type=int,
        default=12,
        help="significant digits of branch lengths (default 12)",
    )
    emb.add_argument("--plot", metavar="PNG|PDF|SVG", help="also draw the tree into this file")
    emb.add_argument(
        "--hyperbolic",
        metavar="OUT.json|OUT.npy",
        help="also write Poincare-ball coordinates: every vertex with labels as "
        "JSON, or the points as a float64 (N, D) .npy array",
    )
    emb.add_argument(
        "--tau",
        type=float,
        help="scale of the hyperbolic embedding (default: the largest at which "
        "float64 coordinates are exact)",
    )
    emb.add_argument(
        "--dim",
        type=int,
        default=None,
        metavar="D",
        help=f"dimensions of the hyperbolic embedding, 2 to {MAX_HYPERBOLIC_DIM} (default 2); "
        "more spread a vertex's children over a sphere, which loses less at the float64 tau",
    )
    emb.add_argument(
        "--bits", type=int, help="JSON coordinates as exact decimal strings of this many bits"
    )
    emb.add_argument("--no-report", action="store_true", help="skip the distortion report")
    emb.add_argument("--quiet", action="store_true", help="print nothing but errors and warnings")

    demo = sub.add_parser("demo", help="embed the bundled examples and draw one")
    demo.add_argument("--out", default="kelvaran-demo", help="folder for tree.nwk and tree.png")
    return parser


class _Progress:
    """One line per finished phase with its time, on a terminal only."""

    def __init__(self, quiet: bool):
        stream = sys.stderr
        self.shown = not quiet and stream is not None and stream.isatty()
        self.start = time.perf_counter()

    @contextmanager
    def phase(self, what: str):
        began = time.perf_counter()
        yield
        if self.shown:
            now = time.perf_counter()
            print(
                f"kelvaran: {what}: {now - began:.2f} s ({now - self.start:.2f} s in all)",
                file=sys.stderr,
                flush=True,
            )


def _report(title, tree, data, seconds, metric=None, trials=1, score="distortion"):
    d = tree.distortion(data, metric=metric)
    chosen = ""
    if tree.score is not None:
        scored = f"{'MAP' if score == 'map' else 'score'} {tree.score:.4f}"
        # Counted from 1, as the progress bar counts them.
        chosen = (
            f", trial {tree.trial + 1}/{trials} chosen ({scored})"
            if tree.topology == "divisive" and trials > 1
            else f" ({scored})"
        )
    fitted = ""
    if tree.fit_pairs is not None:
        fitted = f", lengths fitted on {tree.fit_pairs} sampled pairs"
        if tree.held_out is not None:
            fitted += f", held-out distortion {tree.held_out:.4f}"
    print(
        f"{title}: {tree.n_points} points, {len(tree.steiner)} Steiner vertices, "
        f"{tree.topology} tree{chosen}, {seconds:.3f} s, average distortion {d.average:.4f}, "
        f"maximum distortion {d.maximum:.4f}{fitted}",
        file=sys.stderr,
    )


def _checked(check, value, message: str) -> None:
    """Runs the package's check of `value`, refusing it with the command line's `message`."""
    try:
        check(value)
    except ValueError:
        raise UsageError(message) from None


def _check_embed_args(args) -> str:
    """The output format, after refusing option combinations that cannot work."""
    _checked(check_trials, args.trials, f"--trials must be at least 1, got {args.trials}")
    _checked(check_seed, args.seed, f"--seed must lie in [0, 2**32); got {args.seed}")
    _checked(
        check_jobs, args.jobs, f"--jobs must be at least 1, or -1 for every core; got {args.jobs}"
    )
    if args.metric is not None and not args.points:
        raise UsageError("--metric needs --points")
    if args.points and args.graph:
        raise UsageError("give --points or --graph, not both")
    for flag, value in (("--tau", args.tau), ("--dim", args.dim), ("--bits", args.bits)):
        if value is not None and not args.hyperbolic:
            raise UsageError(f"{flag} needs --hyperbolic OUT.json|OUT.npy")
    if args.hyperbolic:
        kind = Path(args.hyperbolic).suffix.lower()
        if kind not in (".json", ".npy"):
            raise UsageError(f"--hyperbolic {args.hyperbolic}: the name must end in .json or .npy")
        if args.bits is not None and kind == ".npy":
            raise UsageError("--bits needs --hyperbolic OUT.json: .npy holds float64")
        if args.bits is not None and args.bits < 1:
            raise UsageError(f"--bits must be at least 1; got {args.bits}")
        if args.dim is not None:
            _checked(
                check_dim,
                args.dim,
                f"--dim must be from 2 to {MAX_HYPERBOLIC_DIM}; got {args.dim}",
            )
    if args.tol is not None:
        _checked(
            check_tol,
            args.tol,
            f"--tol must be a finite number > 0; got {args.tol} (0 would merge nothing, "
            f"so rounding would add spurious Steiner vertices)",
        )
    if not 1 <= args.precision <= 17:
        raise UsageError(f"--precision must be from 1 to 17 digits; got {args.precision}")
    out_fmt = args.format or default_format(args.output)
    if out_fmt != "newick" and (args.root is not None or args.midpoint or args.internal_points):
        raise UsageError("--root, --midpoint and --internal-points apply to Newick output only")
    if args.plot:
        suffix = Path(args.plot).suffix.lower().lstrip(".")
        if suffix not in PLOT_FORMATS:
            raise UsageError(
                f"--plot {args.plot}: the name must end in "
                f"{', '.join('.' + f for f in PLOT_FORMATS)}"
            )
        require("matplotlib", "for --plot")
    targets = [t for t in (args.output, args.plot, args.hyperbolic) if t]
    check_targets(targets, [args.input])
    if not args.output and sys.stdout is None:
        raise UsageError("standard output is closed; give -o FILE")
    return out_fmt


def _check_output_name(args) -> None:
    """Refuses a picture's name for the text output, before anything is read."""
    if args.output and Path(args.output).suffix.lower().lstrip(".") in PLOT_FORMATS:
        raise UsageError(
            f"-o {args.output}: -o writes the tree as text; draw a picture with "
            f"--plot {args.output}"
        )


def _write_hyperbolic(tree, args, files):
    """Writes the hyperbolic coordinates and returns their embedding."""
    try:
        embedding = tree.to_hyperbolic(args.tau, dim=args.dim or 2)
        if Path(args.hyperbolic).suffix.lower() == ".npy":
            write_hyperbolic_npy(embedding, args.hyperbolic, files=files)
        else:
            write_hyperbolic_json(embedding, args.hyperbolic, args.bits, files=files)
    except OverflowError:
        raise UsageError(
            f"--tau {args.tau}: too large; the coordinates overflow. Leave --tau "
            f"out to have one chosen"
        ) from None
    return embedding


def _run_embed(args):
    if args.refine == "none":
        args.refine = False
    out_fmt = _check_embed_args(args)
    _check_output_name(args)
    progress = _Progress(args.quiet)
    fmt = "edgelist" if args.graph else args.input_format
    targets = [t for t in (args.output, args.plot, args.hyperbolic) if t]
    with AtomicFiles(targets) as files:
        with progress.phase(f"read {args.input}"), recording() as read:
            if args.points:
                data, labels = read_points_input(args.input, fmt)
            else:
                data, labels = read_input(args.input, fmt)
                # Checked once, for the construction and the report alike.
                data = prepare(data, labels)
        files.check_inputs(read)
        start = time.perf_counter()
        metric = (args.metric or "euclidean") if args.points else None
        with progress.phase("embed"):
            options = dict(
                tol=args.tol,
                trials=args.trials,
                seed=args.seed,
                n_jobs=args.jobs,
                refine=args.refine,
                topology=args.topology,
                score=args.score,
            )
            if metric is not None:
                tree = embed_points(data, metric=metric, labels=labels, **options)
            else:
                tree = embed(data, **options)
        seconds = time.perf_counter() - start
        root = args.root
        # Digits name a label as written where one matches, else a numeric label or vertex id.
        if root is not None and root.lstrip("-").isdigit() and root not in tree.labels:
            root = int(root)
        options = dict(
            root=root,
            midpoint=args.midpoint,
            leaves=not args.internal_points,
            precision=args.precision,
        )
        if args.output:
            with progress.phase(f"write {args.output}"):
                files.write_text(args.output, lambda out: write_tree(tree, out_fmt, out, **options))
        if args.plot:
            with progress.phase(f"draw {args.plot}"):
                plot_tree(tree, args.plot, files=files)
        embedding = None
        if args.hyperbolic:
            with progress.phase(f"write {args.hyperbolic}"):
                embedding = _write_hyperbolic(tree, args, files)
        if not args.output:
            write_tree(tree, out_fmt, sys.stdout, **options)
            sys.stdout.flush()
        files.commit()
    if not (args.no_report or args.quiet):
        with progress.phase("report"):
            _report(
                Path(args.input).name if args.input != "-" else "<stdin>",
                tree,
                data,
                seconds,
                metric,
                args.trials,
                args.score,
            )
            if embedding is not None:
                print(
                    f"hyperbolic: {embedding.dim}-D, tau {embedding.tau:.6g}, root "
                    f"{embedding.root}, added distortion {embedding.added_distortion:.4f}",
                    file=sys.stderr,
                )


def _run_demo(args):
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    bundled = resources.files("kelvaran") / "data"
    with resources.as_file(bundled / "karate.edgelist") as path:
        graph, members = read_edgelist(path)
    with resources.as_file(bundled / "taxa.phy") as path:
        matrix, taxa = read_phylip(path)

    start = time.perf_counter()
    club = embed(graph, labels=members)
    _report("karate club", club, graph, time.perf_counter() - start)
    start = time.perf_counter()
    phylogeny = embed(matrix, labels=taxa)
    _report("taxa", phylogeny, matrix, time.perf_counter() - start)

    with AtomicFiles() as files:
        files.write_text(out / "tree.nwk", lambda f: f.write(club.to_newick() + "\n"))
        plot_tree(club, out / "tree.png", files=files)
        files.write_text(out / "taxa.nwk", lambda f: f.write(phylogeny.to_newick() + "\n"))
        plot_tree(phylogeny, out / "taxa.png", files=files)
        files.commit()
    print(
        f"wrote {out / 'tree.nwk'}, {out / 'tree.png'}, {out / 'taxa.nwk'} and {out / 'taxa.png'}",
        file=sys.stderr,
    )


def _one_line(exc: BaseException) -> str:
    return (
        "; ".join(line.strip() for line in str(exc).splitlines() if line.strip())
        or type(exc).__name__
    )


def _show_warning(message, category, filename, lineno, file=None, line=None):
    print(f"kelvaran: warning: {_one_line(Warning(message))}", file=sys.stderr)


def _silence_stdout():
    # Python flushes stdout once more at exit; onto a closed pipe that prints a traceback.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def _commands() -> str:
    """Each command with its one-line help, for a run that names none."""
    sub = next(a for a in _parser()._actions if isinstance(a, argparse._SubParsersAction))
    return "; ".join(f"kelvaran {c.dest}: {c.help}" for c in sub._choices_actions)


def _refine_values(argv: List[str]) -> List[str]:
    """argv with a bare --refine made --refine=ols, so that the token after it is taken as
    its value only when it is one of the criteria: `--refine tree.phy` reads tree.phy."""
    out: List[str] = []
    for i, token in enumerate(argv):
        if token == "--":
            return out + argv[i:]
        if (
            len(token) >= 4
            and "--refine".startswith(token)
            and (i + 1 == len(argv) or argv[i + 1] not in REFINE_CHOICES)
        ):
            token = "--refine=ols"
        out.append(token)
    return out


@contextmanager
def _signals_end_the_run():
    """SIGTERM and SIGHUP unwind the run like Ctrl-C, so the temporary files are removed."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {s: signal.signal(s, raise_terminated) for s in CLEANUP_SIGNALS}
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; returns the exit status (0, 2 for bad input, 130 interrupted,
    128 + the signal for SIGTERM, SIGHUP and a closed pipe)."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        with warnings.catch_warnings(), _signals_end_the_run():
            warnings.simplefilter("default")
            warnings.showwarning = _show_warning
            if not argv:
                raise UsageError(f"the following arguments are required: command ({_commands()})")
            args = _parser().parse_args(_refine_values(argv))
            if args.command == "embed":
                _run_embed(args)
            else:
                _run_demo(args)
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else 0
    except KeyboardInterrupt:
        print("kelvaran: interrupted; no output written", file=sys.stderr)
        return 130
    except Terminated as exc:
        print(f"kelvaran: {exc}; no output written", file=sys.stderr)
        return 128 + exc.signum
    except BrokenPipeError:
        # The reader stopped reading, as `| head` does: no complaint, as Unix tools make none.
        _silence_stdout()
        return 128 + signal.SIGPIPE
    except MemoryError:
        print("kelvaran: error: out of memory", file=sys.stderr)
        return 2
    except (UsageError, ValueError, OSError, ImportError, RuntimeError, OverflowError) as exc:
        print(f"kelvaran: error: {_one_line(exc)}", file=sys.stderr)
        return 2
    return 0
