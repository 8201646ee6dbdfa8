// Reading the runner's input series and writing numbers that read back to
// the same bits. Plain text in, plain text out; no host, no library.
#ifndef ZANTREL_TOOLS_SERIES_H
#define ZANTREL_TOOLS_SERIES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
// when none of its fields is like a number (number_like) or a missing value
// (empty, NA, N/A); its first field may be empty when others follow, as
// pandas writes an unnamed index.
// On failure returns false and sets `error` to a message naming the file
// and, for a line's content, the line (counted in 64 bits on every build)
// and the column.
bool read_series(const Source &source, Series &out, std::string &error);

// The longest column number a line may have.
constexpr std::size_t kMaxColumn = 100000;

// One column the package's reader wants (read_table).
struct Wanted {
    std::string column;          // a number from 1 or a header name
    std::string label;           // for messages: y, x or a regressor's name
    bool may_be_missing = false; // a missing value is NaN, and so is a NaN
    bool optional = false;       // a fault in it (no such column, a bad value) ends
                                 // this column alone: its error is kept, the read goes on
};

// What read_table keeps: the numbers of the wanted columns and, when
// asked, each row's first field and line; never the file's text.
struct Table {
    std::vector<std::string> header;         // the header line's fields; empty without one
    std::vector<std::vector<double>> values; // one per wanted column (empty after a fault)
    std::vector<std::string> errors;         // one per wanted column: "" or its fault
    // With keep_first: the first row whose first field is present and not
    // a number (-1 for none) and that field; and, unless some first field is
    // a number (first_numbers; then the column holds no dates), each row's
    // first field and line number.
    std::int64_t first_text = -1;
    std::string first_text_value;
    bool first_numbers = false;
    std::vector<std::string> firsts;
    std::vector<std::uint64_t> lines;
};

// The wanted columns from a file ("-": standard input), from an open
// stream, or from a text in memory, by the rules of read_series, a line
// at a time. `finite`: a value that is not a finite number is an error, as
// one that is missing. On failure returns false with the message in
// `error`; the fault of an optional column is in its `errors` instead.
bool read_table(const std::string &file, const std::vector<Wanted> &wanted, bool finite,
                bool keep_first, Table &out, std::string &error);
bool read_table(const std::string &name, std::FILE *f, const std::vector<Wanted> &wanted,
                bool finite, bool keep_first, Table &out, std::string &error);
bool read_table(const std::string &name, const char *text, std::size_t size,
                const std::vector<Wanted> &wanted, bool finite, bool keep_first, Table &out,
                std::string &error);

// Whether the whole of `text` is a number, one out of a double's range too.
bool is_number(const std::string &text);

// Whether `text` looks like a number to some reader (is_number, and also
// 0x10 or 1_750): never a header's name.
bool number_like(const std::string &text);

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
