// The smoother and the forward simulation, compiled into the extension with
// the filter's flags (setup.py).
#include "../../src/smoother.cpp"
