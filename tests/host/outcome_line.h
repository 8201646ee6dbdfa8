// One case's outcome as one line of text, result elements as their exact
// bit patterns, and the comparison of two such lines across platforms.
#ifndef ZANTREL_TESTS_OUTCOME_LINE_H
#define ZANTREL_TESTS_OUTCOME_LINE_H

#include <string>

#include "host_cases.h"
#include "standin.h"

namespace cases {

// name|returned=..|events=N|<events>|result=..|RxC|<row 0 bits> ;<row 1 bits> ;...
std::string outcome_line(const HostCase &c, const standin::Outcome &out);

// Whether two outcome lines say the same: equal text, except that a NaN
// result element equals any other NaN, whatever its sign and payload (the
// default NaN is negative on x86 and positive on SPARC). Every other
// element is compared bit for bit.
bool same_outcome(const std::string &a, const std::string &b);

} // namespace cases

#endif
