"""The long studies run in shards, each storing its replications as it goes
(STORE/<name>_shard<k>.npz, written under a .tmp.npz name and renamed: keep);
gather puts the shards of each case back together."""
import pathlib
import sys
import time

import numpy as np


def keep(path, rows, start, done, total, every, **scalars):
    """Stores a shard's replications so far (rows: name -> list of values)
    with the scalars and the seconds since start, whole or not at all (a
    stopped run leaves the last stored file); says how far it is every
    `every` replications and at the end."""
    out = {key: np.array(v) for key, v in rows.items()}
    out.update(scalars, seconds=time.time() - start)
    tmp = path.with_suffix(".tmp.npz")
    np.savez(tmp, **out)
    tmp.replace(path)
    if done % every == 0 or done == total:
        print(f"{path.stem}: {done}/{total} in {time.time() - start:.0f} s",
              file=sys.stderr, flush=True)


def gather(store, key, scalars=()):
    """{key(shard): the shards' arrays of one or more dimensions joined over the
    replications in the order of their "index", with "seconds" summed over
    the shards and each name in scalars taken (as an int) from the first}."""
    out = {}
    for path in sorted(pathlib.Path(store).glob("*_shard*.npz")):
        if path.name.endswith(".tmp.npz"):
            continue
        with np.load(path) as f:
            part = {k: f[k] for k in f.files}
        got = out.setdefault(key(part), {"seconds": 0.0,
                                         **{n: int(part[n]) for n in scalars}})
        got["seconds"] += float(part["seconds"])
        for k in part:
            if np.ndim(part[k]) >= 1:
                got.setdefault(k, []).append(part[k])
    for got in out.values():
        order = np.argsort(np.concatenate(got["index"]))
        for k in list(got):
            if isinstance(got[k], list):
                got[k] = np.concatenate(got[k])[order]
    return out
