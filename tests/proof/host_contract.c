/* What the library relies on from the Ox host, written as ACSL assumptions,
 * and what the library promises in return: the contracts of the entry and
 * of the filter. Frama-C joins these contracts to the declarations in
 * include/host_api.h and include/filter.h and proves the library's side on
 * the sources as they are compiled (src/zantrel.cpp, src/filter.cpp). The
 * host's own code is not proved: its contract is taken as given.
 *
 * The host's contract:
 *  - A matrix value with positive rows and columns has that many valid row
 *    pointers, each to that many doubles (host_matrix below). Nothing is
 *    promised of a matrix with no rows or no columns.
 *  - OxLibCheckType comes back only if every argument from first to last
 *    holds a value of the type asked for, readable through that payload.
 *    Before it has come back the library knows nothing of the arguments:
 *    no argument record is even readable.
 *  - OxLibValMatMalloc, asked for rows x cols with sizes that are not
 *    negative and whose element count fits an int32_t and byte count a
 *    size_t, makes the value a rows x cols matrix whose row-pointer array
 *    and rows are valid, freshly allocated (so apart from every argument)
 *    and apart from each other; it changes nothing else the library sees.
 *  - OxRunErrorMessage may end the call or come back; after it, the host
 *    must not be asked for a result (host_error_reported below). */
/* What WP proves under it, for the entry and the filter: every memory
 * access valid, no signed overflow or downcast, no negative or overflowing
 * size handed to the host, no result asked for after an error, the
 * filter's precondition at its call, and the filter writing only the first
 * T doubles of the six result rows. Floating-point values are not
 * constrained: infinities and NaNs are results here, not faults.
 *
 * What it does not cover: the compilers (it reads the C they are given, not
 * the machine code they make), the calling conventions and the Windows
 * stdcall entry (its thunk, the stack realignment, the ordinal imports:
 * the host case table and tests/binary check those), and the host's own
 * code. */
#include <string.h> /* Frama-C's: valid_read_string */

#include "filter.h"
#include "host_api.h"

/* Ghost state of the host, for the current call: its argument array and
 * count, the type code it keeps in each argument's own bytes, and whether
 * the call has reported an error. */
/*@ ghost HostValue *host_args; */
/*@ ghost int32_t host_count; */
/*@ ghost int host_error_reported; */
/*@ axiomatic HostTypes { logic integer host_type(integer i); } */

/*@ predicate host_matrix(HostMatrix m) =
      m.rows > 0 && m.cols > 0 ==>
        \valid_read(m.data + (0 .. m.rows - 1)) &&
        (\forall integer r; 0 <= r < m.rows ==> \valid_read(m.data[r] + (0 .. m.cols - 1)));
*/

/* The n cells at p lie apart from every argument record and from the row
 * pointers and rows of every argument that is a matrix, as they were at L:
 * for the row-pointer array (apart_ptrs) and for a row (apart_row). */
/*@ predicate apart_ptrs{L}(double **p, integer n) =
      \separated(p + (0 .. n - 1), host_args + (0 .. host_count - 1)) &&
      \forall integer i; 0 <= i < host_count && host_type(i) == ZANTREL_TYPE_MATRIX ==>
        \separated(p + (0 .. n - 1),
                   \at(host_args[i].payload.m.data, L) + (0 .. \at(host_args[i].payload.m.rows, L) - 1));
    predicate apart_row{L}(double *p, integer n) =
      \separated(p + (0 .. n - 1), host_args + (0 .. host_count - 1)) &&
      \forall integer i; 0 <= i < host_count && host_type(i) == ZANTREL_TYPE_MATRIX ==>
        \separated(p + (0 .. n - 1),
                   \at(host_args[i].payload.m.data, L) + (0 .. \at(host_args[i].payload.m.rows, L) - 1)) &&
        \forall integer r; 0 <= r < \at(host_args[i].payload.m.rows, L) ==>
          \separated(p + (0 .. n - 1),
                     \at(host_args[i].payload.m.data[r], L) + (0 .. \at(host_args[i].payload.m.cols, L) - 1));
*/

/*@ requires valid_read_string(message);
    assigns host_error_reported;
    ensures host_error_reported == 1;
*/
void OxRunErrorMessage(const char *message);

/*@ requires args == host_args;
    requires type == ZANTREL_TYPE_DOUBLE || type == ZANTREL_TYPE_MATRIX;
    requires 0 <= first <= last;
    assigns \nothing;
    ensures last < host_count;
    ensures \valid_read(args + (first .. last));
    ensures \forall integer i; first <= i <= last ==> host_type(i) == type;
    ensures type == ZANTREL_TYPE_MATRIX ==>
              \forall integer i; first <= i <= last ==> host_matrix(args[i].payload.m);
*/
void OxLibCheckType(int32_t type, HostValue *args, int32_t first, int32_t last);

/*@ requires \valid(value) && \separated(value, host_args + (0 .. host_count - 1));
    requires host_error_reported == 0;
    requires 0 <= rows && 0 <= cols;
    requires rows * cols <= INT32_MAX;
    requires rows * cols * sizeof(double) <= SIZE_MAX;
    assigns value->payload.m;
    ensures value->payload.m.rows == rows && value->payload.m.cols == cols;
    ensures rows > 0 ==> \valid(value->payload.m.data + (0 .. rows - 1));
    ensures rows > 0 ==>
              apart_ptrs{Old}(value->payload.m.data, rows);
    ensures \forall integer r; 0 <= r < rows ==>
              \valid(value->payload.m.data[r] + (0 .. cols - 1)) &&
              apart_row{Old}(value->payload.m.data[r], cols) &&
              \separated(value->payload.m.data[r] + (0 .. cols - 1),
                         value->payload.m.data + (0 .. rows - 1));
    ensures \forall integer r, s; 0 <= r < s < rows ==>
              \separated(value->payload.m.data[r] + (0 .. cols - 1),
                         value->payload.m.data[s] + (0 .. cols - 1));
*/
void OxLibValMatMalloc(HostValue *value, int32_t rows, int32_t cols);

/* The filter: reads T doubles of y and of x, writes T doubles of each of
 * the six rows and nothing else. The rows lie apart from each other, from
 * the inputs and from the array of row pointers. */
/*@ requires T > 0 ==> \valid_read(y + (0 .. T - 1)) && \valid_read(x + (0 .. T - 1));
    requires T > 0 ==> \valid_read(rows + (0 .. FILTER_ROWS - 1));
    requires T > 0 ==> \forall integer r; 0 <= r < FILTER_ROWS ==> \valid(rows[r] + (0 .. T - 1));
    requires T > 0 ==> \forall integer r; 0 <= r < FILTER_ROWS ==>
               \separated(rows[r] + (0 .. T - 1), rows + (0 .. FILTER_ROWS - 1));
    requires T > 0 ==> \forall integer r; 0 <= r < FILTER_ROWS ==>
               \separated(rows[r] + (0 .. T - 1), y + (0 .. T - 1));
    requires T > 0 ==> \forall integer r; 0 <= r < FILTER_ROWS ==>
               \separated(rows[r] + (0 .. T - 1), x + (0 .. T - 1));
    requires T > 0 ==> \forall integer r, s; 0 <= r < s < FILTER_ROWS ==>
               \separated(rows[r] + (0 .. T - 1), rows[s] + (0 .. T - 1));
    assigns rows[0][0 .. T - 1], rows[1][0 .. T - 1], rows[2][0 .. T - 1],
            rows[3][0 .. T - 1], rows[4][0 .. T - 1], rows[5][0 .. T - 1];
*/
void KalmanFil_GarchSt(int32_t T, const double *y, const double *x, FilterParams params,
                       double *const rows[FILTER_ROWS]);

/* The entry: the host calls it with its own argument array and count and a
 * result record apart from the arguments, before any error of this call;
 * that is all the library may assume. No argument record is readable until
 * a type check has come back, and a result may be asked for only while no
 * error was reported. */
/*@ requires args == host_args && count == host_count;
    requires \valid(result) && \separated(result, host_args + (0 .. host_count - 1));
    requires host_error_reported == 0;
*/
void FnKalmanFil_GarchSt(HostValue *result, HostValue *args, int32_t count);
