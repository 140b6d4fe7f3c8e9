"""The `kelvaran` command: `kelvaran embed INPUT ...` and `kelvaran demo`."""

import argparse
import sys
import time
from importlib import resources
from pathlib import Path

from ._embed import embed
from .io import FORMATS, read_edgelist, read_input, read_phylip

OUTPUT_FORMATS = ("newick", "edges", "json")
_OUTPUT_BY_SUFFIX = {".nwk": "newick", ".newick": "newick", ".tre": "newick", ".json": "json",
                     ".tsv": "edges", ".edges": "edges"}


class UsageError(Exception):
    """Bad command-line input: reported on one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def _parser():
    parser = _Parser(prog="kelvaran", description="Tree embeddings of distance data and graphs.")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    emb = sub.add_parser("embed", help="embed a distance matrix or a graph as a tree")
    emb.add_argument("input", metavar="INPUT",
                     help=".npy, .csv, .tsv, PHYLIP (.phy), .edgelist, .graphml or .gml")
    emb.add_argument("-o", "--output", help="where to write the tree (default: stdout)")
    emb.add_argument("--format", choices=OUTPUT_FORMATS,
                     help="output format (default: from the -o extension, else newick)")
    emb.add_argument("--tol", type=float, help="absolute tolerance (default: see README)")
    emb.add_argument("--trials", type=int, default=1, help="runs to pick the best tree from")
    emb.add_argument("--plot", metavar="PNG", help="also draw the tree into this PNG file")
    emb.add_argument("--input-format", choices=FORMATS, help="override the INPUT extension")
    emb.add_argument("--graph", action="store_true", help="read INPUT as an edge list")

    demo = sub.add_parser("demo", help="embed the bundled examples and draw one")
    demo.add_argument("--out", default="kelvaran-demo", help="folder for tree.nwk and tree.png")
    return parser


def _render(tree, fmt):
    if fmt == "json":
        return tree.to_json() + "\n"
    if fmt == "edges":
        def name(v):
            return str(tree.labels[v]) if v < tree.n_points else "-"

        rows = ["u\tv\tlength\tu_label\tv_label"]
        rows += [f"{u}\t{v}\t{w!r}\t{name(u)}\t{name(v)}" for u, v, w in tree.to_edge_list()]
        return "\n".join(rows) + "\n"
    return tree.to_newick() + "\n"


def _report(title, tree, data, seconds):
    d = tree.distortion(data)
    print(f"{title}: {tree.n_points} points, {len(tree.steiner)} Steiner vertices, "
          f"{seconds:.3f} s, average distortion {d.average:.4f}, maximum distortion "
          f"{d.maximum:.4f}", file=sys.stderr)


def _run_embed(args):
    if args.trials < 1:
        raise UsageError(f"--trials must be at least 1, got {args.trials}")
    fmt = "edgelist" if args.graph else args.input_format
    data, labels = read_input(args.input, fmt)
    start = time.perf_counter()
    tree = embed(data, tol=args.tol, labels=labels, trials=args.trials)
    seconds = time.perf_counter() - start
    out_fmt = args.format or _OUTPUT_BY_SUFFIX.get(Path(args.output or "").suffix.lower(),
                                                   "newick")
    text = _render(tree, out_fmt)
    if args.output:
        Path(args.output).write_text(text, encoding="utf-8")
    else:
        sys.stdout.write(text)
    if args.plot:
        tree.plot(args.plot)
    _report(Path(args.input).name, tree, data, seconds)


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

    (out / "tree.nwk").write_text(club.to_newick() + "\n", encoding="utf-8")
    club.plot(out / "tree.png")
    (out / "taxa.nwk").write_text(phylogeny.to_newick() + "\n", encoding="utf-8")
    phylogeny.plot(out / "taxa.png")
    print(f"wrote {out / 'tree.nwk'}, {out / 'tree.png'}, {out / 'taxa.nwk'} and "
          f"{out / 'taxa.png'}", file=sys.stderr)


def main(argv=None):
    """Runs the command line; returns the exit status (0, or 2 for bad input)."""
    try:
        args = _parser().parse_args(argv)
        if args.command == "embed":
            _run_embed(args)
        else:
            _run_demo(args)
    except (UsageError, ValueError, OSError, ImportError) as exc:
        message = "; ".join(line.strip() for line in str(exc).splitlines() if line.strip())
        print(f"kelvaran: error: {message}", file=sys.stderr)
        return 2
    return 0
