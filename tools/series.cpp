#include "series.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include <sys/stat.h>

namespace series {

namespace {

// Counting '\r' as blank is what lets files with CRLF line ends through: Lines cuts at '\n' and
// leaves the '\r' on the line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The text between b and e without blanks around it and, if it is in
// double quotes, without them ("" inside stands for one quote).
void field_text(const char *b, const char *e, std::string &out)
{
    while (b < e && is_blank(*b))
        ++b;
    while (e > b && is_blank(e[-1]))
        --e;
    out.clear();
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    // Blanks inside the quotes stay. For example "a ""b""" in the file becomes a "b".
    if (e - b >= 2 && *b == '"' && e[-1] == '"') {
        for (const char *p = b + 1; p < e - 1; ++p) {
            out += *p;
            if (*p == '"' && p + 1 < e - 1 && p[1] == '"')
                ++p;
        }
        return;
    }
    out.assign(b, e);
}

// Splits a line into fields, reusing the strings of `fields`; returns their
// number. Commas separate when the line holds one, outside double quotes;
// else runs of blanks do.
std::size_t split_fields(const std::string &line, std::vector<std::string> &fields)
{
    // `fields` grows but does not shrink here, so entries from the returned number on are left
    // over from earlier, longer lines and must not be read.
    std::size_t n = 0;
    auto put = [&](const char *b, const char *e) {
        if (n == fields.size())
            fields.emplace_back();
        field_text(b, e, fields[n++]);
    };
    const char *const begin = line.data();
    const char *const end = begin + line.size();
    if (line.find(',') != std::string::npos) {
        const char *start = begin;
        bool quoted = false;
        for (const char *p = begin; p < end; ++p) {
            // A doubled quote inside a quoted field flips this twice, which leaves the state as it
            // was.
            if (*p == '"')
                quoted = !quoted;
            else if (*p == ',' && !quoted) {
                put(start, p);
                start = p + 1;
            }
        }
        // What follows the last comma is a field even when empty: "1," gives two fields, the
        // second empty.
        put(start, end);
        return n;
    }
    // Quotes do not hold blanks together in this branch. A line of nothing but blanks gives 0
    // fields, which callers take as a line to skip.
    const char *p = begin;
    while (p < end) {
        while (p < end && is_blank(*p))
            ++p;
        const char *start = p;
        while (p < end && !is_blank(*p))
            ++p;
        if (p > start)
            put(start, p);
    }
    return n;
}

// Empty, NA or N/A, in any case: a value that is not there.
bool is_missing(const std::string &f)
{
    if (f.empty())
        return true;
    if (f.size() > 3)
        return false;
    std::string u;
    for (char c : f)
        u += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return u == "NA" || u == "N/A";
}

} // namespace

// Shortens a piece of input for an error message. Up to 40 bytes pass unchanged; a text of 50
// ASCII characters becomes its first 32 and "... (50 characters)".
std::string shown(const std::string &text)
{
    const std::size_t keep = 32;
    if (text.size() <= keep + 8)
        return text;
    std::size_t n = keep;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. While the first byte to be dropped is
    // one, the cut moves back to where that character starts.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n; // not in the middle of a character
    return text.substr(0, n) + "... (" + std::to_string(text.size()) + " characters)";
}

namespace {

std::string missing_reason(const std::string &f)
{
    return f.empty() ? "empty field" : shown(f);
}

// A file read a line at a time through a fixed buffer, or a text already
// in memory.
class Lines {
public:
    // data_ points into the object's own buffer, so a copy would read the buffer of the object it
    // was copied from. The stream stays the caller's to close.
    explicit Lines(std::FILE *f) : f_(f), data_(buf_) {}
    // With done_ set from the start next() does not touch f_, which is null here. The text is not
    // copied and must outlive the object.
    Lines(const char *text, std::size_t size) : data_(text), len_(size), done_(true) {}

    // The next line without its '\n'; false at the end, on a read error
    // (then failed() says so and errno the reason) or at a line longer than
    // kMaxLine (then too_long() says so).
    bool next(std::string &line)
    {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                // A last line without '\n' is still returned; the call after it finds the line
                // empty and ends. A text that does end in '\n' gives no extra empty line.
                if (done_)
                    return !line.empty();
                len_ = std::fread(buf_, 1, sizeof buf_, f_);
                pos_ = 0;
                // A short count from fread means the end or an error, so the stream is not asked
                // again; at a terminal one end-of-input is enough.
                if (len_ < sizeof buf_) {
                    done_ = true;
                    failed_ = std::ferror(f_) != 0;
                    if (failed_)
                        return false;
                }
                // Reached when the file ends exactly at a buffer's edge or is empty. `line` may
                // still hold an unterminated last line from the buffer before.
                if (len_ == 0)
                    return !line.empty();
            }
            const char *start = data_ + pos_;
            const void *nl = std::memchr(start, '\n', len_ - pos_);
            const std::size_t n =
                nl ? std::size_t(static_cast<const char *>(nl) - start) : len_ - pos_;
            // Checked before appending, so a file without line ends cannot make `line` grow past
            // kMaxLine.
            if (line.size() + n > kMaxLine) {
                too_long_ = true;
                return false;
            }
            line.append(start, n);
            if (nl) {
                pos_ += n + 1;
                return true;
            }
            // The line goes on past the buffer: its first part is kept in `line`, and the next
            // turn refills the buffer and appends the rest.
            pos_ = len_;
        }
    }

    bool failed() const { return failed_; }
    bool too_long() const { return too_long_; }

private:
    std::FILE *f_ = nullptr;
    // These 64 KiB are part of the object, so a local Lines takes them from the stack.
    char buf_[1 << 16];
    const char *data_;
    std::size_t pos_ = 0, len_ = 0;
    bool done_ = false, failed_ = false, too_long_ = false;
};

// One series wanted from a file.
struct Want {
    std::string label;       // y, x or a regressor's name
    std::string column;      // as given: a number, a name, or empty
    std::size_t index = 0;   // 0-based, once known
    std::vector<double> *to = nullptr;
    bool may_be_missing = false; // a missing value is NaN, and so is a NaN
    bool optional = false;   // a fault ends this column alone: `error` says it, the read goes on
    std::string error;
};

// What the package's reader keeps besides the columns.
struct Extras {
    std::vector<std::string> header;
    std::vector<std::string> *firsts = nullptr; // each row's first field
    std::vector<std::uint64_t> *lines = nullptr; // each row's line number
    std::int64_t first_text = -1; // the first row whose first field is text, not a number
    std::string first_text_value;
    bool numbers = false; // a first field was a number: no dates, no first fields kept
};

bool all_digits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string where(const std::string &file, std::uint64_t line)
{
    return file + ":" + std::to_string(line) + ": ";
}

std::string column_label(std::size_t index, const std::string &label)
{
    return "column " + std::to_string(index + 1) + " (" + label + ")";
}

std::string expected_fields(const std::vector<Want> &wants)
{
    std::string s = std::to_string(wants.size()) + (wants.size() == 1 ? " field (" : " fields (");
    for (std::size_t i = 0; i < wants.size(); ++i)
        s += (i ? ", " : "") + wants[i].label;
    return s + ")";
}

// A first line is a header when none of its fields is like a number or
// is a missing value; the first field may be empty when others follow
// (the unnamed index column of a table written by pandas).
bool is_header(const std::vector<std::string> &fields, std::size_t meaningful)
{
    for (std::size_t i = 0; i < meaningful; ++i) {
        if (i == 0 && fields[0].empty() && meaningful > 1)
            continue;
        if (is_missing(fields[i]) || number_like(fields[i]))
            return false;
    }
    return meaningful > 0;
}

// Without the byte order mark on the first line; the position of a NUL
// byte, or npos.
std::size_t text_line(std::string &line, std::uint64_t line_no)
{
    // Left in place, the mark would stick to the first field, and a number there would no longer
    // parse.
    if (line_no == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
        line.erase(0, 3);
    const void *nul = std::memchr(line.data(), '\0', line.size());
    return nul ? static_cast<const char *>(nul) - line.data() : std::string::npos;
}

// `finite`: a value that is not a finite number is an error too.
// `extras`: the header, and each row's first field and line, kept too.
bool read_lines(const std::string &file, Lines &lines, std::vector<Want> &wants, bool finite,
                std::string &error, Extras *extras = nullptr)
{
    // A fault in a wanted column: the read's end, or that column's alone.
    // Returns whether the read goes on.
    auto fault = [&](Want &w, const std::string &why) {
        if (!w.optional) {
            error = why;
            return false;
        }
        if (w.error.empty())
            w.error = why;
        return true;
    };

    // Without a column given, a line holds exactly the wanted fields.
    bool exact = true;
    for (Want &w : wants) {
        if (w.column.empty())
            continue;
        exact = false;
        if (all_digits(w.column)) {
            const std::size_t n = w.column.size() > 6 ? 0 : std::strtoul(w.column.c_str(), nullptr, 10);
            if (n == 0 || n > kMaxColumn) {
                error = file + ": column " + shown(w.column) + " for " + w.label + ": " +
                        (n == 0 && w.column.size() <= 6 ? "columns are numbered from 1"
                                                        : "a line holds at most " +
                                                              std::to_string(kMaxColumn) +
                                                              " columns");
                return false;
            }
            w.index = n - 1;
        } else {
            w.index = std::size_t(-1); // a name, found in the header
        }
    }

    // One column cannot be both y and x.
    auto same_column = [&]() {
        if (wants.size() == 2 && wants[0].index == wants[1].index &&
            wants[0].index != std::size_t(-1) && !wants[0].optional && !wants[1].optional) {
            error = file + ": y and x would both be column " + std::to_string(wants[0].index + 1) +
                    "; give two different columns";
            return true;
        }
        return false;
    };
    if (same_column())
        return false;

    std::string line;
    std::vector<std::string> fields;
    std::uint64_t line_no = 0; // 64 bits on every build: files of 2^32 lines exist
    std::size_t rows = 0;
    bool first = true, header = false;
    while (lines.next(line)) {
        ++line_no;
        const std::size_t nul = text_line(line, line_no);
        if (nul != std::string::npos) {
            error = where(file, line_no) + "a NUL byte at character " + std::to_string(nul + 1) +
                    "; this is not a text file of numbers";
            return false;
        }
        std::size_t n = split_fields(line, fields);
        if (n == 0)
            continue;

        // Trailing commas leave empty fields at the end; they count only
        // where a wanted column falls on them.
        std::size_t meaningful = n;
        while (meaningful > 0 && fields[meaningful - 1].empty())
            --meaningful;
        if (meaningful == 0 && !exact)
            continue;
        if (exact && n > wants.size() && meaningful <= wants.size())
            n = wants.size();

        if (first) {
            first = false;
            if (is_header(fields, meaningful)) {
                header = true;
                if (extras)
                    extras->header.assign(fields.begin(), fields.begin() + meaningful);
                if (exact && n != wants.size()) {
                    error = where(file, line_no) + "expected " + expected_fields(wants) +
                            ", found " + std::to_string(n);
                    return false;
                }
                for (Want &w : wants) {
                    if (w.index != std::size_t(-1))
                        continue;
                    for (std::size_t i = 0; i < meaningful && w.index == std::size_t(-1); ++i)
                        if (fields[i] == w.column)
                            w.index = i;
                    if (w.index == std::size_t(-1)) {
                        std::string names;
                        for (std::size_t i = 0; i < meaningful && i < 20; ++i)
                            names += (i ? ", " : "") + shown(fields[i]);
                        if (meaningful > 20)
                            names += ", ... (" + std::to_string(meaningful) + " columns)";
                        if (!fault(w, where(file, line_no) + "no column named '" + shown(w.column) +
                                          "' for " + w.label + " (the header has " + names + ")"))
                            return false;
                    }
                }
                if (same_column())
                    return false;
                continue;
            }
            for (Want &w : wants)
                if (w.index == std::size_t(-1) &&
                    !fault(w, file + ": no header line to find column '" + shown(w.column) +
                                  "' for " + w.label + " in; give its number instead"))
                    return false;
        }

        if (exact && n != wants.size()) {
            error = where(file, line_no) + "expected " + expected_fields(wants) + ", found " +
                    std::to_string(n);
            return false;
        }
        for (Want &w : wants) {
            if (!w.error.empty())
                continue; // an optional column given up on
            if (w.index >= n) {
                if (!fault(w, where(file, line_no) + "no " + column_label(w.index, w.label) +
                                  ": the line has " + std::to_string(n) + " fields"))
                    return false;
                continue;
            }
            const std::string &f = fields[w.index];
            if (is_missing(f) && w.may_be_missing) {
                w.to->push_back(std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            if (is_missing(f)) {
                if (!fault(w, where(file, line_no) + column_label(w.index, w.label) +
                                  " is missing (" + missing_reason(f) +
                                  "); every period needs a value"))
                    return false;
                continue;
            }
            double v;
            std::string reason;
            if (!parse_double(f, v, reason)) {
                if (!fault(w, where(file, line_no) + column_label(w.index, w.label) + " " + reason))
                    return false;
                continue;
            }
            if (finite && !std::isfinite(v) && !(w.may_be_missing && std::isnan(v))) {
                if (!fault(w, where(file, line_no) + column_label(w.index, w.label) + " '" +
                                  shown(f) + "' is not finite"))
                    return false;
                continue;
            }
            w.to->push_back(v);
        }
        if (extras && extras->firsts) {
            // The first fields are dates only if none is a number: kept
            // until one is.
            const std::string &f = fields[0];
            const bool missing = is_missing(f), number = !missing && is_number(f);
            if (extras->first_text < 0 && !missing && !number) {
                extras->first_text = std::int64_t(rows);
                extras->first_text_value = f;
            }
            if (number && !extras->numbers) {
                extras->numbers = true;
                std::vector<std::string>().swap(*extras->firsts);
                std::vector<std::uint64_t>().swap(*extras->lines);
            }
            if (!extras->numbers) {
                extras->firsts->push_back(f);
                extras->lines->push_back(line_no);
            }
        }
        ++rows;
    }
    if (lines.failed()) {
        error = file + ": cannot read: " + std::strerror(errno);
        return false;
    }
    if (lines.too_long()) {
        error = where(file, line_no + 1) + "the line is longer than " +
                std::to_string(kMaxLine) + " bytes (16 MiB), the most the reader takes; "
                "this is not a file of numbers";
        return false;
    }
    if (rows == 0) {
        error = file + (header ? ": no data after the header line" : ": no data (empty file)");
        return false;
    }
    return true;
}

// Opens a data file ("-": standard input), or says why not.
std::FILE *open_data(const std::string &file, std::string &error)
{
    if (file == "-")
        return stdin;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = file + ": is a folder, not a file of data";
        return nullptr;
    }
    std::FILE *f = std::fopen(file.c_str(), "rb");
    if (!f)
        error = file + ": cannot open: " + std::strerror(errno);
    return f;
}

std::string name_of(const std::string &file)
{
    return file == "-" ? "(standard input)" : file;
}

bool read_file(const std::string &file, std::vector<Want> wants, std::string &error)
{
    std::FILE *f = open_data(file, error);
    if (!f)
        return false;
    Lines lines(f);
    const bool ok = read_lines(name_of(file), lines, wants, false, error);
    if (f != stdin)
        std::fclose(f);
    for (const Want &w : wants)
        w.to->shrink_to_fit();
    return ok;
}

// The package's reading of a table from `lines`.
bool read_table_lines(const std::string &name, Lines &lines, const std::vector<Wanted> &wanted,
                      bool finite, bool keep_first, Table &out, std::string &error)
{
    out = Table();
    out.values.resize(wanted.size());
    std::vector<Want> wants;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        wants.push_back({wanted[i].label, wanted[i].column, 0, &out.values[i],
                         wanted[i].may_be_missing, wanted[i].optional, ""});
    Extras extras;
    if (keep_first) {
        extras.firsts = &out.firsts;
        extras.lines = &out.lines;
    }
    const bool ok = read_lines(name, lines, wants, finite, error, &extras);
    out.header = std::move(extras.header);
    out.first_text = extras.first_text;
    out.first_text_value = std::move(extras.first_text_value);
    out.first_numbers = extras.numbers;
    for (std::size_t i = 0; i < wants.size(); ++i) {
        out.errors.push_back(wants[i].error);
        if (!wants[i].error.empty())
            out.values[i] = std::vector<double>();
        out.values[i].shrink_to_fit();
    }
    return ok;
}

} // namespace

bool is_number(const std::string &text)
{
    double v;
    std::string reason;
    return parse_double(text, v, reason) || reason.find("out of range") != std::string::npos;
}

bool number_like(const std::string &text)
{
    if (is_number(text))
        return true;
    std::size_t i = text.size() > 1 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    // Hexadecimal (0x10) and digits grouped by underscores (1_750): numbers
    // to some languages' readers, never a column's name.
    if (text.size() > i + 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        for (std::size_t j = i + 2; j < text.size(); ++j)
            if (!std::isxdigit(static_cast<unsigned char>(text[j])) && text[j] != '.')
                return false;
        return true;
    }
    bool grouped = false;
    for (std::size_t j = i; j < text.size(); ++j) {
        const char c = text[j];
        grouped |= c == '_';
        if (!((c >= '0' && c <= '9') || c == '_' || c == '.' || c == 'e' || c == 'E' || c == '+' ||
              c == '-'))
            return false;
    }
    return grouped;
}

bool read_table(const std::string &file, const std::vector<Wanted> &wanted, bool finite,
                bool keep_first, Table &out, std::string &error)
{
    std::FILE *f = open_data(file, error);
    if (!f)
        return false;
    const bool ok = read_table(name_of(file), f, wanted, finite, keep_first, out, error);
    if (f != stdin)
        std::fclose(f);
    return ok;
}

bool read_table(const std::string &name, std::FILE *f, const std::vector<Wanted> &wanted,
                bool finite, bool keep_first, Table &out, std::string &error)
{
    Lines lines(f);
    return read_table_lines(name, lines, wanted, finite, keep_first, out, error);
}

bool read_table(const std::string &name, const char *text, std::size_t size,
                const std::vector<Wanted> &wanted, bool finite, bool keep_first, Table &out,
                std::string &error)
{
    Lines lines(text, size);
    return read_table_lines(name, lines, wanted, finite, keep_first, out, error);
}

bool parse_double(const std::string &text, double &value, std::string &reason)
{
    if (text.empty()) {
        reason = "is empty";
        return false;
    }
    const char *first = text.data();
    const char *const last = text.data() + text.size();
    // std::from_chars takes no leading '+', so one is stepped over: "+5" is 5. "+-5" and a lone
    // "+" keep theirs and fail as not a number.
    if (*first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+')
        ++first;
    const std::from_chars_result r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
        reason = "'" + shown(text) + "' is out of range for a double";
        return false;
    }
    // The whole text must be used up. "1.5abc" stops at the 'a' and is refused although `value`
    // already holds 1.5, so `value` counts only when the result is true.
    if (r.ec != std::errc() || r.ptr != last) {
        reason = "'" + shown(text) + "' is not a number";
        return false;
    }
    return true;
}

// Writes no terminating NUL and returns the end of the text; `out` needs room for kDoubleChars.
// The 17 digits bring the same double back when read: 0.1 is written as 0.10000000000000001.
char *put_double(char *out, double v)
{
    // The processors' default NaNs differ in sign, and printing the sign
    // would make the same result read differently per platform.
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return out + 3;
    }
    // std::to_chars with general format and precision 17 is printf's %.17g
    // in the C locale, without depending on the platform's printf.
    return std::to_chars(out, out + kDoubleChars, v, std::chars_format::general, 17).ptr;
}

std::string format_double(double v)
{
    char buf[kDoubleChars];
    return std::string(buf, put_double(buf, v));
}

bool read_series(const Source &source, Series &out, std::string &error)
{
    out = Series();
    std::vector<Want> y(1), x(1);
    y[0].label = "y";
    y[0].column = source.y_col;
    y[0].index = 0;
    y[0].to = &out.y;
    x[0].label = "x";
    x[0].column = source.x_col;
    x[0].to = &out.x;
    if (source.xfile.empty()) {
        x[0].index = 1;
        y.push_back(x[0]);
        return read_file(source.yfile, y, error);
    }
    x[0].index = 0;
    if (!read_file(source.yfile, y, error) || !read_file(source.xfile, x, error))
        return false;
    if (out.y.size() != out.x.size()) {
        error = source.yfile + " has " + std::to_string(out.y.size()) + " values of y but " +
                source.xfile + " has " + std::to_string(out.x.size()) +
                " values of x; they must be equally long";
        return false;
    }
    return true;
}

} // namespace series
