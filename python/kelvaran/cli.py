"""The `kelvaran` command: `kelvaran embed INPUT ...` and `kelvaran demo`."""

import argparse
import os
import sys
import time
import warnings
from contextlib import contextmanager
from importlib import resources
from pathlib import Path
from typing import List, Optional

from ._checks import check_jobs, check_seed, check_tol, check_trials
from ._deps import require
from ._embed import embed, embed_points
from ._input import prepare
from ._output import AtomicFiles, check_targets, default_format, write_tree
from .io import FORMATS, read_edgelist, read_input, read_phylip
from .plot import FORMATS as PLOT_FORMATS

OUTPUT_FORMATS = ("newick", "edges", "json")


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
    emb.add_argument("input", metavar="INPUT",
                     help=".npy, .csv, .tsv, PHYLIP (.phy, .dist), .edgelist, .graphml or .gml; "
                          "- for standard input")
    emb.add_argument("-o", "--output", help="where to write the tree (default: stdout)")
    emb.add_argument("--format", choices=OUTPUT_FORMATS,
                     help="output format (default: from the -o extension, else newick)")
    emb.add_argument("--input-format", choices=FORMATS, help="override the INPUT extension")
    emb.add_argument("--graph", action="store_true", help="read INPUT as an edge list")
    emb.add_argument("--points", action="store_true",
                     help="INPUT holds coordinates, one point a row (.npy, .csv, ...), not "
                          "distances")
    emb.add_argument("--metric", choices=("euclidean", "cosine", "manhattan"),
                     help="distance between --points rows (default: euclidean)")
    emb.add_argument("--tol", type=float, help="absolute tolerance, > 0 (default: see README)")
    emb.add_argument("--trials", type=int, default=1, help="runs to pick the best tree from")
    emb.add_argument("--seed", type=int,
                     help="seed in [0, 2**32): the same tree in any process (default: the "
                          "module's shared random sequence)")
    emb.add_argument("--refine", nargs="?", const=True, default=False, choices=("ols", "relative"),
                     help="refit edge lengths to the data by least squares (default criterion: "
                          "ols)")
    emb.add_argument("--jobs", type=int, default=1,
                     help="threads for the trials, -1 for every core; the tree does not depend "
                          "on it")
    rooting = emb.add_mutually_exclusive_group()
    rooting.add_argument("--root", metavar="LABEL",
                         help="Newick root: a point label, or a vertex id when no label matches")
    rooting.add_argument("--midpoint", action="store_true",
                         help="root Newick output at the middle of the longest path")
    emb.add_argument("--internal-points", action="store_true",
                     help="Newick: name points inside the tree on their vertices instead of "
                          "hanging them on zero-length leaves")
    emb.add_argument("--precision", type=int, default=12,
                     help="significant digits of branch lengths (default 12)")
    emb.add_argument("--plot", metavar="PNG|PDF|SVG", help="also draw the tree into this file")
    emb.add_argument("--hyperbolic", metavar="OUT.json",
                     help="also write hyperbolic-plane coordinates of every vertex as JSON")
    emb.add_argument("--tau", type=float,
                     help="scale of the hyperbolic embedding (default: chosen from the tree)")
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
            print(f"kelvaran: {what}: {now - began:.2f} s ({now - self.start:.2f} s in all)",
                  file=sys.stderr, flush=True)


def _report(title, tree, data, seconds, metric=None):
    d = tree.distortion(data, metric=metric)
    chosen = (f", trial {tree.trial} chosen (score {tree.score:.4f})"
              if tree.score is not None else "")
    print(f"{title}: {tree.n_points} points, {len(tree.steiner)} Steiner vertices, "
          f"{seconds:.3f} s, average distortion {d.average:.4f}, maximum distortion "
          f"{d.maximum:.4f}{chosen}", file=sys.stderr)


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
    _checked(check_jobs, args.jobs,
             f"--jobs must be at least 1, or -1 for every core; got {args.jobs}")
    if args.metric is not None and not args.points:
        raise UsageError("--metric needs --points")
    if args.points and args.graph:
        raise UsageError("give --points or --graph, not both")
    if args.tau is not None and not args.hyperbolic:
        raise UsageError("--tau needs --hyperbolic OUT.json")
    if args.tol is not None:
        _checked(check_tol, args.tol,
                 f"--tol must be a finite number > 0; got {args.tol} (0 would merge nothing, "
                 f"so rounding would add spurious Steiner vertices)")
    if not 1 <= args.precision <= 17:
        raise UsageError(f"--precision must be from 1 to 17 digits; got {args.precision}")
    out_fmt = args.format or default_format(args.output)
    if out_fmt != "newick" and (args.root is not None or args.midpoint or args.internal_points):
        raise UsageError("--root, --midpoint and --internal-points apply to Newick output only")
    if args.plot:
        suffix = Path(args.plot).suffix.lower().lstrip(".")
        if suffix not in PLOT_FORMATS:
            raise UsageError(f"--plot {args.plot}: the name must end in "
                             f"{', '.join('.' + f for f in PLOT_FORMATS)}")
        require("matplotlib", "for --plot")
    targets = [t for t in (args.output, args.plot, args.hyperbolic) if t]
    check_targets(targets, [args.input])
    if not args.output and sys.stdout is None:
        raise UsageError("standard output is closed; give -o FILE")
    return out_fmt


def _run_embed(args):
    out_fmt = _check_embed_args(args)
    progress = _Progress(args.quiet)
    fmt = "edgelist" if args.graph else args.input_format
    with progress.phase(f"read {args.input}"):
        data, labels = read_input(args.input, fmt)
        if not args.points:
            # Checked once, for the construction and the report alike.
            data = prepare(data, labels)
    start = time.perf_counter()
    metric = (args.metric or "euclidean") if args.points else None
    with progress.phase("embed"):
        if metric is not None:
            tree = embed_points(data, metric=metric, tol=args.tol, labels=labels,
                                trials=args.trials, seed=args.seed, n_jobs=args.jobs,
                                refine=args.refine)
        else:
            tree = embed(data, tol=args.tol, trials=args.trials, seed=args.seed,
                         n_jobs=args.jobs, refine=args.refine)
    seconds = time.perf_counter() - start
    root = args.root
    # Digits name a label as written where one matches, else a numeric label or vertex id.
    if root is not None and root.lstrip("-").isdigit() and root not in tree.labels:
        root = int(root)
    options = dict(root=root, midpoint=args.midpoint, leaves=not args.internal_points,
                   precision=args.precision)
    with AtomicFiles() as files:
        if args.output:
            with progress.phase(f"write {args.output}"):
                files.write_text(args.output, lambda out: write_tree(tree, out_fmt, out,
                                                                     **options))
        if args.plot:
            with progress.phase(f"draw {args.plot}"):
                tree.plot(files.temporary(args.plot))
        if args.hyperbolic:
            from .hyperbolic import write_hyperbolic_json

            with progress.phase(f"write {args.hyperbolic}"):
                write_hyperbolic_json(tree.to_hyperbolic(args.tau),
                                      files.temporary(args.hyperbolic))
        if not args.output:
            write_tree(tree, out_fmt, sys.stdout, **options)
            sys.stdout.flush()
        files.commit()
    if not (args.no_report or args.quiet):
        with progress.phase("report"):
            _report(Path(args.input).name if args.input != "-" else "<stdin>", tree, data,
                    seconds, metric)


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
        club.plot(files.temporary(out / "tree.png"))
        files.write_text(out / "taxa.nwk", lambda f: f.write(phylogeny.to_newick() + "\n"))
        phylogeny.plot(files.temporary(out / "taxa.png"))
        files.commit()
    print(f"wrote {out / 'tree.nwk'}, {out / 'tree.png'}, {out / 'taxa.nwk'} and "
          f"{out / 'taxa.png'}", file=sys.stderr)


def _one_line(exc: BaseException) -> str:
    return "; ".join(line.strip() for line in str(exc).splitlines() if line.strip()) \
        or type(exc).__name__


def _show_warning(message, category, filename, lineno, file=None, line=None):
    print(f"kelvaran: warning: {_one_line(Warning(message))}", file=sys.stderr)


def _silence_stdout():
    # Python flushes stdout once more at exit; onto a closed pipe that prints a traceback.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; returns the exit status (0, 2 for bad input, 130 interrupted)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("default")
            warnings.showwarning = _show_warning
            args = _parser().parse_args(argv)
            if args.command == "embed":
                _run_embed(args)
            else:
                _run_demo(args)
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else 0
    except KeyboardInterrupt:
        print("kelvaran: interrupted; no output written", file=sys.stderr)
        return 130
    except BrokenPipeError:
        _silence_stdout()
        print("kelvaran: error: standard output was closed before the tree was written",
              file=sys.stderr)
        return 2
    except MemoryError:
        print("kelvaran: error: out of memory", file=sys.stderr)
        return 2
    except (UsageError, ValueError, OSError, ImportError, RuntimeError) as exc:
        print(f"kelvaran: error: {_one_line(exc)}", file=sys.stderr)
        return 2
    return 0
