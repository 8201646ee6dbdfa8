// The exact-gradient log-likelihood's own source, compiled as it is.
#include "../../src/loglik.cpp"
