# Which tracks of a corpus share audio: a medley that contains another track,
# an "enhanced" version of a recording. A left-out track whose audio is in
# the index is not a negative, so the split keeps such tracks on one side.
# Found once per corpus: every track is indexed, cut into clean 11 s windows,
# and each window that matches another track far above the accept threshold
# links the two. The map is kept in a file beside the uploads.
import concurrent.futures
import hashlib
import json
import os

import queries
import serverrun
import soundfile

# Aligned hits that only the same audio gives: a clean window of a track scores
# in the hundreds on itself and a few on unrelated music.
SHARED_SCORE = 30


def _files_key(files):
    return hashlib.sha1("\n".join(sorted(files)).encode()).hexdigest()


def load(path, files):
    """The map kept for exactly these files, or None."""
    try:
        with open(path) as f:
            kept = json.load(f)
    except (OSError, ValueError):
        return None
    return kept["shared"] if kept.get("files") == _files_key(files) else None


def save(path, files, shared):
    with open(path + ".part", "w") as f:
        json.dump({"files": _files_key(files), "shared": shared}, f, indent=1, sort_keys=True)
    os.replace(path + ".part", path)


def _windows_of(job):
    path, folder, n = job
    seconds = soundfile.duration(path)
    out = []
    offset = 0.0
    while offset == 0.0 or offset + queries.EXCERPT_SECONDS <= seconds:
        window = os.path.join(folder, f"{n:04d}-{int(offset):05d}")
        if not os.path.exists(window):
            signal = queries.excerpt(path, offset, 1.0)
            with open(window, "wb") as f:
                f.write(queries.upload(queries._to_s16(signal)))
        out.append(window)
        offset += queries.EXCERPT_SECONDS
    return path, out


def find(files, id_of, catalogue, program, store, folder, workers):
    """{file: key} for every file that shares audio with another; the key
    names the group (its first file)."""
    os.makedirs(folder, exist_ok=True)
    indexed = [f for f in files if f in id_of]
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        windows = list(pool.map(_windows_of, [(f, folder, n) for n, f in enumerate(indexed)]))
    owner = {w: path for path, ws in windows for w in ws}
    _, rows = serverrun.match_scores(program, store, list(owner), workers)
    header = ["accepted", "passes", "landmarks", "postings", "track", "group", "score", "seconds", "offset_ms",
              "runner_track", "runner_group", "runner_score", "runner_seconds", "runner_offset_ms"]
    file_of = {track: f for f, track in id_of.items()}

    parent = {f: f for f in files}

    def root(f):
        while parent[f] != f:
            parent[f] = parent[parent[f]]
            f = parent[f]
        return f

    def link(a, b):
        ra, rb = root(a), root(b)
        if ra != rb:
            parent[max(ra, rb)] = min(ra, rb)

    for window, row in rows.items():
        r = dict(zip(header, row))
        mine = owner[window]
        for track, score in ((r["track"], r["score"]), (r["runner_track"], r["runner_score"])):
            other = file_of.get(int(track)) if track else None
            if other and other != mine and int(score or 0) >= SHARED_SCORE:
                link(mine, other)
    # Near-duplicates the indexer grouped share audio too.
    by_group = {}
    for f, track in id_of.items():
        by_group.setdefault(catalogue[track][1], []).append(f)
    for members in by_group.values():
        for other in members[1:]:
            link(members[0], other)
    members = {}
    for f in files:
        members.setdefault(root(f), []).append(f)
    return {f: "shared:" + key for key, group in members.items() if len(group) > 1 for f in group}
