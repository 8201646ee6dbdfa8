// Reading the runner's input series and writing numbers that read back to
// the same bits. Plain text in, plain text out; no host, no library.
#ifndef ZANTREL_TOOLS_SERIES_H
#define ZANTREL_TOOLS_SERIES_H

#include <string>
#include <vector>

namespace series {

// y and x, one value per period.
struct Series {
    std::vector<double> y, x;
};

// Reads the columns named in `names` (one per field) from the text of one
// file. Fields are separated by commas when the line holds one, otherwise
// by blanks and tabs. Blank lines are skipped; the first line is a header
// when none of its fields is a number. On failure returns false and sets
// `error` to a message naming the file, the line and the field.
bool read_columns(const std::string &file, const std::string &text,
                  const std::vector<std::string> &names,
                  std::vector<std::vector<double>> &columns, std::string &error);

// y and x from one file of two columns (xfile empty) or from two files of
// one column each.
bool read_series(const std::string &yfile, const std::string &xfile, Series &out,
                 std::string &error);

// Whole file as text; false with a message if it cannot be read.
bool read_file(const std::string &path, std::string &text, std::string &error);

// A number as the whole of `text` (a leading '+' allowed; nan and inf too).
// Returns false with a short reason otherwise.
bool parse_double(const std::string &text, double &value, std::string &reason);

// %.17g: enough digits for every double to read back to the same bits.
std::string format_double(double v);

} // namespace series

#endif
