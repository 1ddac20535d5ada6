#!/usr/bin/env python3
# For bench/figures.sh: lays out the development corpus as the evaluation
# does (folders of links to the files, tags and covers beside them), all of it
# and its indexed share of --draw 1, and lists that draw's saved uploads.
# Usage: figures_corpus.py LIST QUERY_CACHE WORK
# writes WORK/all/, WORK/indexed/ and WORK/uploads.txt (path and kind a line).
import importlib.machinery
import importlib.util
import os
import sys
import types

HERE = os.path.dirname(os.path.realpath(__file__))
EVALUATE = os.path.join(HERE, "..", "server", "eval", "evaluate")


def load_evaluate():
    loader = importlib.machinery.SourceFileLoader("evaluate", EVALUATE)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("evaluate", loader))
    loader.exec_module(module)
    return module


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: figures_corpus.py LIST QUERY_CACHE WORK")
    corpus, cache, work = sys.argv[1:]
    ev = load_evaluate()
    # The evaluation's defaults, so that the cached uploads' names come out the same.
    args = types.SimpleNamespace(corpus=corpus, query_cache=cache, overlaps=None, indexed_fraction=0.8, draw=1,
                                 excerpts=3, noise_queries=100, bank=os.path.join(cache, f"noise-{ev.QUERY_VERSION}"),
                                 conditions=[ev.queries.Condition(c) for c in ev.DEFAULT_CONDITIONS.split(",")])
    files = ev.corpus_files(corpus)
    shared = ev.overlaps.load(os.path.join(cache, "overlaps.json"), files)
    if shared is None:
        raise SystemExit(f"figures_corpus: {cache}/overlaps.json is not of this corpus (run server/eval/evaluate once)")
    indexed, left_out = ev.split(files, args.indexed_fraction, args.draw, shared)
    ev.link_tree(files, os.path.join(work, "all"), create=True)
    ev.link_tree(indexed, os.path.join(work, "indexed"), create=True)

    uploads = []
    for kind, group in (("track", indexed), ("left-out", left_out)):
        for path, key, i, offset, speed, conditions, draw, *_ in ev.plan_tracks(group, args):
            for text in conditions:
                uploads.append((os.path.join(cache, ev.cache_name([ev.QUERY_VERSION, draw, key, i, f"{offset:.4f}",
                                                                   f"{speed:.4f}", text])), kind))
    for kind in ev.queries.NOISE_TYPES:
        for n in range(args.noise_queries):
            uploads.append((os.path.join(cache, ev.cache_name([ev.QUERY_VERSION, args.draw, "noise", kind, n])),
                            "noise"))
    # Silent excerpts were never made; an upload missing for any other reason is the cache's.
    found = [(p, k) for p, k in uploads if os.path.exists(p)]
    with open(os.path.join(work, "uploads.txt"), "w") as f:
        f.writelines(f"{p} {k}\n" for p, k in found)
    print(f"{len(files)} files, {len(indexed)} indexed; {len(found)} of {len(uploads)} uploads in the cache")


if __name__ == "__main__":
    main()
