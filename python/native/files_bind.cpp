// The runner's writer of output files (tools/os_files.cpp), for the package:
// the plots are written under the one rule zantrel-run keeps, decided by
// the one implementation. Python writes the bytes into the temporary's
// descriptor; the checks, the temporary and the move are done here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "os_files.h"

namespace py = pybind11;

namespace {

// Messages name the user's files: bytes that are not UTF-8 show as U+FFFD.
py::str text(const std::string &s)
{
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(s.data(), py::ssize_t(s.size()),
                                                               "replace"));
}

[[noreturn]] void refuse(const std::string &error) { throw py::value_error(text(error)); }

// An output on its way into place; the temporary goes with the object
// unless it was committed.
class Output {
public:
    Output(const std::string &path, const std::vector<std::string> &inputs)
    {
        std::string error;
        if (!os_files::open_output(path, inputs, {}, out_, error))
            refuse(error);
    }
    ~Output() { os_files::discard(out_); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    int fileno() const
    {
        if (!out_.file)
            refuse(out_.path + ": the output is closed");
        return ::fileno(out_.file);
    }
    void commit()
    {
        if (!out_.file)
            refuse(out_.path + ": the output is closed");
        std::string error;
        if (!os_files::commit(out_, error))
            refuse(error);
    }
    void discard() { os_files::discard(out_); }
    std::string target() const { return out_.target.string(); }
    std::string temp() const { return out_.temp.string(); }

private:
    os_files::Output out_;
};

std::string check_output(const std::string &path, const std::vector<std::string> &inputs)
{
    std::filesystem::path target;
    std::string error;
    if (!os_files::check_output(path, inputs, {}, target, error))
        refuse(error);
    return target.string();
}

} // namespace

void bind_files(py::module_ &m)
{
    os_files::set_temp_prefix(".zantrel-py-");
    m.def("prepare_streams", &os_files::prepare,
          "Opens standard input, output and error on /dev/null if they are closed, so that no "
          "file written later takes their descriptors; a write past the size limit then fails "
          "with 'File too large' (SIGXFSZ ignored, as Python has it already).");
    m.def("check_output", &check_output, py::arg("path"), py::arg("inputs"),
          R"doc(The file an output named path would replace (a link's target); raises
ValueError with zantrel-run's message if it may not be written: not a
regular file or a new name, a name in /proc or /dev, one of inputs ("-" is
standard input), a file the process has open or has mapped (its program,
its libraries), a file nobody may write.)doc");
    m.def("stdout_is_one_of", &os_files::stdout_is_one_of, py::arg("inputs"),
          "Whether standard output is the file of one of inputs (\"-\": standard input), told "
          "by device and inode, as with 'prog in.csv >>in.csv'.");
    py::class_<Output>(m, "Output",
                       R"doc(An output file on its way into place, checked as check_output
checks it: write the bytes into fileno(), then commit() moves them over the
target in one step. Until then, and after discard(), the target is as it
was. On Linux the temporary has no name until commit().)doc")
        .def(py::init<const std::string &, const std::vector<std::string> &>(), py::arg("path"),
             py::arg("inputs"))
        .def("fileno", &Output::fileno)
        .def("commit", &Output::commit)
        .def("discard", &Output::discard)
        .def_property_readonly("target", &Output::target)
        .def_property_readonly("temp", &Output::temp,
                               "The temporary's name; empty while it has none.");
}
