// The runner's reader of data files, compiled into the extension (setup.py).
#include "../../tools/series.cpp"
