#include "series.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace series {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(const std::string &s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        ++b;
    while (e > b && is_blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::vector<std::string> split_fields(const std::string &line)
{
    std::vector<std::string> fields;
    if (line.find(',') != std::string::npos) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = line.find(',', start);
            fields.push_back(trim(line.substr(start, comma - start)));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        return fields;
    }
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::string where(const std::string &file, std::size_t line)
{
    return file + ":" + std::to_string(line) + ": ";
}

std::string field_label(std::size_t index, const std::string &name)
{
    return "field " + std::to_string(index + 1) + " (" + name + ")";
}

std::string expected_fields(const std::vector<std::string> &names)
{
    std::string s = std::to_string(names.size()) + (names.size() == 1 ? " field (" : " fields (");
    for (std::size_t i = 0; i < names.size(); ++i)
        s += (i ? ", " : "") + names[i];
    return s + ")";
}

} // namespace

bool parse_double(const std::string &text, double &value, std::string &reason)
{
    if (text.empty()) {
        reason = "is empty";
        return false;
    }
    const char *first = text.data();
    const char *const last = text.data() + text.size();
    if (*first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+')
        ++first;
    const std::from_chars_result r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
        reason = "'" + text + "' is out of range for a double";
        return false;
    }
    if (r.ec != std::errc() || r.ptr != last) {
        reason = "'" + text + "' is not a number";
        return false;
    }
    return true;
}

std::string format_double(double v)
{
    // std::to_chars with general format and precision 17 is printf's %.17g
    // in the C locale, without depending on the platform's printf.
    char buf[64];
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    return std::string(buf, r.ptr);
}

bool read_file(const std::string &path, std::string &text, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot read";
        return false;
    }
    text = ss.str();
    return true;
}

bool read_columns(const std::string &file, const std::string &text,
                  const std::vector<std::string> &names,
                  std::vector<std::vector<double>> &columns, std::string &error)
{
    columns.assign(names.size(), {});
    bool first = true;
    bool header = false;
    std::size_t line_no = 0, start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++line_no;
        if (trim(line).empty())
            continue;

        const std::vector<std::string> fields = split_fields(line);
        std::vector<double> values(fields.size());
        std::vector<std::string> reasons(fields.size());
        bool any_number = false;
        for (std::size_t i = 0; i < fields.size(); ++i)
            any_number |= parse_double(fields[i], values[i], reasons[i]);

        if (fields.size() != names.size()) {
            error = where(file, line_no) + "expected " + expected_fields(names) + ", found " +
                    std::to_string(fields.size());
            return false;
        }
        // A first line without a single number is a header.
        if (first && !any_number) {
            first = false;
            header = true;
            continue;
        }
        first = false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!reasons[i].empty()) {
                error = where(file, line_no) + field_label(i, names[i]) + " " + reasons[i];
                return false;
            }
            columns[i].push_back(values[i]);
        }
    }
    if (columns[0].empty()) {
        error = file + (header ? ": no data after the header line" : ": no data (empty file)");
        return false;
    }
    return true;
}

bool read_series(const std::string &yfile, const std::string &xfile, Series &out,
                 std::string &error)
{
    std::string text;
    std::vector<std::vector<double>> cols;
    if (!read_file(yfile, text, error))
        return false;
    if (xfile.empty()) {
        if (!read_columns(yfile, text, {"y", "x"}, cols, error))
            return false;
        out.y = std::move(cols[0]);
        out.x = std::move(cols[1]);
        return true;
    }
    if (!read_columns(yfile, text, {"y"}, cols, error))
        return false;
    out.y = std::move(cols[0]);
    if (!read_file(xfile, text, error) || !read_columns(xfile, text, {"x"}, cols, error))
        return false;
    out.x = std::move(cols[0]);
    if (out.y.size() != out.x.size()) {
        error = yfile + " has " + std::to_string(out.y.size()) + " values of y but " + xfile +
                " has " + std::to_string(out.x.size()) + " values of x; they must be equally long";
        return false;
    }
    return true;
}

} // namespace series
