// The runner's reader of data files (tools/series.cpp), for the package: the
// command line and the plot script read every file as zantrel-run does.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "series.h"

namespace py = pybind11;

namespace {

// Text from a file may be anything: bytes that are not UTF-8 show as U+FFFD.
py::str text(const std::string &s)
{
    // PyUnicode_DecodeUTF8 returns a new reference, so it is stolen; borrowing it would leak one
    // string per call.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(s.data(), py::ssize_t(s.size()),
                                                               "replace"));
}

py::tuple read_columns(const std::string &name, const py::bytes &data, const std::string &y_col,
                       const std::string &x_col, bool with_x, bool finite, bool y_missing)
{
    // A view into the bytes object's own buffer, not a copy; the caller's reference keeps it alive
    // and bytes are immutable, so it stays valid while the lock is released.
    const std::string_view view = data;
    series::Series out;
    std::string error;
    bool ok;
    {
        // Only C++ data may be touched in this block. The lock is retaken at its closing brace,
        // before the error text or the tuple is built from Python objects.
        py::gil_scoped_release unlocked;
        ok = series::read_text(name, view.data(), view.size(),
                               series::Columns{y_col, x_col, with_x, finite, y_missing}, out,
                               error);
    }
    if (!ok)
        throw py::value_error(text(error));
    return py::make_tuple(out.y, with_x ? py::cast(out.x) : py::none());
}

py::tuple first_line(const py::bytes &data)
{
    const std::string_view view = data;
    // Filled in by the call in the loop's range expression, which runs once before the first pass;
    // read it only after that.
    bool header;
    py::list fields;
    for (const std::string &f : series::first_line(view.data(), view.size(), header))
        fields.append(text(f));
    return py::make_tuple(fields, header);
}

} // namespace

void bind_reader(py::module_ &m)
{
    // Names bind to parameters by position: swapping two of the bool flags here would still
    // compile but exchange their meaning.
    m.def("read_columns", &read_columns, py::arg("name"), py::arg("data"), py::arg("y_col"),
          py::arg("x_col"), py::arg("with_x"), py::arg("finite"), py::arg("y_missing"),
          R"doc((y, x) from a data file's bytes as zantrel-run reads them; x is None
without with_x. A column is a number from 1 or a header name; "" is the usual
place (y then x, a line holding exactly those). finite: a non-finite value is
an error. y_missing: a missing value or a NaN in y is a NaN, no error. Bad
data raises ValueError naming `name`, the line and the column.)doc");
    m.def("first_line", &first_line, py::arg("data"),
          "(fields, is_header) of the first line that has any.");
}
