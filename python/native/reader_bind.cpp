// The runner's reader of data files (tools/series.cpp), for the package: the
// command line and the plot script read every file as zantrel-run does, a
// line at a time, keeping the numbers and never the file's text.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "series.h"

namespace py = pybind11;

namespace {

// Text from a file may be anything: bytes that are not UTF-8 show as U+FFFD.
py::str text(const std::string &s)
{
    // The decoder returns a new reference, so the str takes it over; borrowing it would leak one
    // object per call.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(s.data(), py::ssize_t(s.size()),
                                                               "replace"));
}

// Moves a column into a numpy array by copying it and then freeing the source, so v is empty
// afterwards. With columns converted one at a time, only the column in hand is held twice, not the
// whole table.
py::array_t<double> array(std::vector<double> &v)
{
    py::array_t<double> a(py::ssize_t(v.size()));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!v.empty())
        std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(double));
    // Swapping with a temporary gives the memory back here; clear() would keep the capacity.
    std::vector<double>().swap(v);
    return a;
}

using Column = std::tuple<std::string, std::string, bool, bool>;

// source: a path ("-": standard input), a descriptor to read from (left
// open), or the bytes of a file already in memory.
py::dict read_table(const std::string &name, const py::object &source,
                    const std::vector<Column> &columns, bool finite, bool keep_first)
{
    std::vector<series::Wanted> wanted;
    for (const auto &[column, label, may_be_missing, optional] : columns)
        wanted.push_back({column, label, may_be_missing, optional});
    series::Table out;
    std::string error;
    bool ok;
    if (py::isinstance<py::bytes>(source)) {
        // The view points into the bytes object, which source keeps alive for the whole call and
        // which is immutable, so it can be read without a copy while the interpreter lock is
        // released.
        const std::string_view view = source.cast<py::bytes>();
        py::gil_scoped_release unlocked;
        ok = series::read_table(name, view.data(), view.size(), wanted, finite, keep_first, out,
                                error);
    } else if (py::isinstance<py::int_>(source)) {
        const int fd = source.cast<int>();
        // Each branch's release ends at its closing brace, so the lock is held again before the
        // code below raises or builds Python objects.
        py::gil_scoped_release unlocked;
        // The stream gets a duplicate because fclose closes the descriptor beneath it. The two
        // share one file offset, so the caller's descriptor stays open but its position moves on
        // with the reading.
        const int own = ::dup(fd);
        std::FILE *f = own < 0 ? nullptr : ::fdopen(own, "rb");
        if (!f) {
            // The message is formed before close, which may overwrite errno.
            error = name + ": cannot read: " + std::strerror(errno);
            // When fdopen fails, the duplicate still belongs to this function; once it succeeds,
            // fclose releases it.
            if (own >= 0)
                ::close(own);
            ok = false;
        } else {
            ok = series::read_table(name, f, wanted, finite, keep_first, out, error);
            std::fclose(f);
        }
    } else {
        const std::string path = source.cast<std::string>();
        py::gil_scoped_release unlocked;
        ok = series::read_table(path, wanted, finite, keep_first, out, error);
    }
    // Decoding the message first keeps it valid UTF-8 even if it quotes raw bytes from the file.
    if (!ok)
        throw py::value_error(text(error));
    py::dict d;
    py::list header, values, errors;
    for (const std::string &h : out.header)
        header.append(text(h));
    for (std::vector<double> &v : out.values)
        values.append(array(v));
    // An empty string stands for no fault and becomes None; entries keep their positions.
    for (const std::string &e : out.errors)
        errors.append(e.empty() ? py::object(py::none()) : py::object(text(e)));
    d["header"] = header;
    d["values"] = values;
    d["errors"] = errors;
    d["first_text"] = out.first_text;
    d["first_text_value"] = text(out.first_text_value);
    // The first fields only where they may be dates: some text, no number.
    if (out.first_text >= 0 && !out.first_numbers) {
        // Text in the column is not enough: a single numeric first field sends both keys to None.
        py::list firsts;
        for (const std::string &f : out.firsts)
            firsts.append(text(f));
        d["firsts"] = firsts;
        py::array_t<std::uint64_t> lines(py::ssize_t(out.lines.size()));
        if (!out.lines.empty())
            std::memcpy(lines.mutable_data(), out.lines.data(),
                        out.lines.size() * sizeof(std::uint64_t));
        d["lines"] = lines;
    } else {
        // Both keys exist in either case, so a caller can index them without testing for presence.
        d["firsts"] = py::none();
        d["lines"] = py::none();
    }
    return d;
}

} // namespace

// Outside the unnamed namespace, so that another source file can call it with the module to fill.
void bind_reader(py::module_ &m)
{
    m.def("read_table", &read_table, py::arg("name"), py::arg("source"), py::arg("columns"),
          py::arg("finite"), py::arg("keep_first"),
          R"doc(The columns of a data file as zantrel-run reads them, a line at a time.
source: a path ("-" standard input), a descriptor, or the bytes of a file;
name stands for it in messages. columns: (column, label, may_be_missing,
optional) each, column a number from 1 or a header name. finite: a
non-finite value is an error. keep_first: each row's first field and line
number are kept too, returned where some first field is not a number.
Returns a dict: header (its fields, [] without one), values (a float64 array
per column), errors (None or the fault of an optional column), first_text
(the first row whose first field is text, -1 for none), first_text_value (that
field), firsts and lines (each row's first field and line number, None unless
some first field is text and none is a number). Bad
data raises ValueError naming `name`, the line and the column.)doc");
    m.attr("READ_MAX_LINE") = py::int_(series::kMaxLine);
}
