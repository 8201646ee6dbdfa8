// The filter's own source, compiled into the extension with the flags the
// shipped libraries use for it (setup.py).
#include "../../src/filter.cpp"
