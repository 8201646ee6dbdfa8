"""The long studies run in shards, each storing its replications as it goes
(STORE/<name>_shard<k>.npz, written under a .tmp.npz name and renamed);
gather puts the shards of each case back together."""
import pathlib

import numpy as np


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
