// Reading the runner's input series and writing numbers that read back to
// the same bits. Plain text in, plain text out; no host, no library.
#ifndef ZANTREL_TOOLS_SERIES_H
#define ZANTREL_TOOLS_SERIES_H

#include <cstddef>
#include <string>
#include <vector>

namespace series {

// The longest line the reader takes: 16 MiB. A longer one (a file that is
// not one of numbers, /dev/zero) is an error naming the file and the line.
constexpr std::size_t kMaxLine = std::size_t(1) << 24;

// y and x, one value per period.
struct Series {
    std::vector<double> y, x;
};

// Where y and x come from: one file holding both, or (xfile not empty) a
// file for each. A column is a 1-based number or a name from the file's
// header line; empty means the usual place (y then x in one file, the only
// column in a file of its own), and then a line must hold exactly those
// fields. "-" as a file is standard input.
struct Source {
    std::string yfile, xfile;
    std::string y_col, x_col;
};

// Reads the series, line by line, keeping nothing but the numbers.
//
// Fields are separated by commas when the line holds one (a field may be
// in double quotes; trailing empty fields past the ones wanted are
// ignored), otherwise by blanks and tabs. Blank lines are skipped, a UTF-8
// byte order mark at the start is skipped, and the first line is a header
// when none of its fields is a number or a missing value (empty, NA, N/A).
// On failure returns false and sets `error` to a message naming the file
// and, for a line's content, the line (counted in 64 bits on every build)
// and the column.
bool read_series(const Source &source, Series &out, std::string &error);

// The columns wanted from a text already in memory: y, and x when
// `with_x`, each as in Source (empty: the usual place, and then a line holds
// exactly the wanted fields). `finite`: a value that is not a finite number
// is an error, as one that is missing. `y_missing`: a missing value in y is
// read as NaN, and a NaN in y is no error (a period without an observation).
struct Columns {
    std::string y_col, x_col;
    bool with_x = true;
    bool finite = false;
    bool y_missing = false;
};

// The series from `text` by the rules of read_series; `name` stands for the
// file in messages.
bool read_text(const std::string &name, const char *text, std::size_t size, const Columns &columns,
               Series &out, std::string &error);

// The fields of the text's first line that holds any (without the empty
// ones at its end), and whether it is a header line.
std::vector<std::string> first_line(const char *text, std::size_t size, bool &header);

// A number as the whole of `text` (a leading '+' allowed; nan and inf too).
// Returns false with a short reason otherwise.
bool parse_double(const std::string &text, double &value, std::string &reason);

// A field or name as a message shows it: whole when short, else its first
// characters and its length.
std::string shown(const std::string &text);

// %.17g: enough digits for every double to read back to the same bits.
// Every NaN is written "nan", whatever its sign and payload.
std::string format_double(double v);

// The same text written at out, which has room for kDoubleChars; returns
// the end of what was written.
constexpr int kDoubleChars = 32;
char *put_double(char *out, double v);

} // namespace series

#endif
