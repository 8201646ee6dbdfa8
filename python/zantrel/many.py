"""Many fits at once: a panel of series or a simulation study, on the local
cores or on a Dask cluster, one row per series (the work itself is
zantrel.engine's)."""
import zantrel.engine as engine
from .model import GarchStateSpace


def fit_many(y, x=None, exog=None, *, client=None, n_workers=None, scheduler=None,
             chunksize=None, return_results=False, progress=False, **kwargs):
    return engine.fit_many(GarchStateSpace, y, x, exog, client=client, n_workers=n_workers,
                           scheduler=scheduler, chunksize=chunksize,
                           return_results=return_results, progress=progress, **kwargs)


fit_many.__doc__ = engine.fit_many.__doc__.replace(
    "Fits model_class to many series", "Fits GarchStateSpace to many series", 1)
