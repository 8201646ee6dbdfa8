// zantrel-run: runs a zantrel deliverable on one's own series, loaded and
// called exactly as the host does (through the stand-in host), and writes
// the 6 x T result as CSV, optionally with the log-likelihood and a plot.
//
// Nothing is written unless the whole run succeeds: the result is built in
// memory, files go to a temporary name first and are renamed at the end.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "series.h"
#include "standin.h"

#ifndef ZANTREL_LIBRARY_NAME
#  error "ZANTREL_LIBRARY_NAME must name the deliverable's file"
#endif
#ifndef ZANTREL_LIBRARY_BUILT
#  error "ZANTREL_LIBRARY_BUILT must give the built deliverable's path"
#endif
#ifndef ZANTREL_PLOT_COMMAND
#  error "ZANTREL_PLOT_COMMAND must give the plotting command"
#endif

namespace {

const char kUsage[] =
    "usage: zantrel-run [options] DATA [XDATA]\n"
    "\n"
    "Runs FnKalmanFil_GarchSt from a zantrel library on the series y and x and\n"
    "writes the 6 x T result as CSV: t,v,K,invF,h,a,P, one line per period,\n"
    "every number with 17 significant digits (it reads back to the same bits).\n"
    "\n"
    "Input: DATA holds two columns, y and x; or DATA holds y and XDATA holds x,\n"
    "one column each. Fields are separated by commas or by blanks; a first\n"
    "line without numbers is taken as a header; blank lines are skipped.\n"
    "\n"
    "The model (all seven required; sigma-eta and sigma-eps are standard\n"
    "deviations and enter squared, p0 is a variance):\n"
    "  --phi X         state coefficient\n"
    "  --sigma-eta X   scale of the state disturbance\n"
    "  --sigma-eps X   scale of the observation disturbance\n"
    "  --beta X        weight of the previous variance factor\n"
    "  --alpha X       weight of the squared innovation over sigma-eps^2\n"
    "  --a0 X          predicted state for period 0\n"
    "  --p0 X          predicted state variance for period 0\n"
    "\n"
    "Other options:\n"
    "  --lib PATH      library to load (default: " ZANTREL_LIBRARY_NAME " beside this\n"
    "                  program, else the built one)\n"
    "  -o, --output FILE  write the CSV to FILE instead of standard output\n"
    "  --loglik        print the Gaussian log-likelihood of the pass,\n"
    "                  -1/2 sum_t (log 2pi + log F_t + v_t^2/F_t), as\n"
    "                  'loglik,VALUE'; the table is then written only with -o\n"
    "  --plot FILE.png draw y with a_t, v_t with +-2 sqrt(F_t), and h_t\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status: 0 on success, 1 if the input or the library call failed,\n"
    "2 on a usage error. On failure nothing is written.\n";

// The seven model values, in the order of FilterParams.
struct ModelOption {
    const char *name;
    double value;
    bool given;
};

struct Options {
    std::string library;
    std::string output;
    std::string plot;
    bool loglik = false;
    std::vector<std::string> inputs;
    ModelOption model[7] = {{"phi", 0, false},  {"sigma-eta", 0, false}, {"sigma-eps", 0, false},
                            {"beta", 0, false}, {"alpha", 0, false},     {"a0", 0, false},
                            {"p0", 0, false}};
};

enum { kPhi, kSigmaEta, kSigmaEps, kBeta, kAlpha, kA0, kP0 };

int fail(const std::string &message)
{
    std::fprintf(stderr, "zantrel-run: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string &message)
{
    std::fprintf(stderr, "zantrel-run: %s\n(see zantrel-run --help)\n", message.c_str());
    return 2;
}

bool file_exists(const std::string &path)
{
    return static_cast<bool>(std::ifstream(path, std::ios::binary));
}

// The library beside this program when there is one, else the built one.
std::string default_library(const char *argv0)
{
    const std::string self = argv0 ? argv0 : "";
    const std::size_t slash = self.find_last_of("/\\");
    if (slash != std::string::npos) {
        const std::string beside = self.substr(0, slash + 1) + ZANTREL_LIBRARY_NAME;
        if (file_exists(beside))
            return beside;
    }
    return ZANTREL_LIBRARY_BUILT;
}

// Returns 0 when the options are complete, else the exit status; -1 asks
// for the help text.
int parse_options(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
            return -1;
        if (arg.size() < 2 || arg[0] != '-') {
            o.inputs.push_back(arg);
            continue;
        }
        if (arg == "--loglik") {
            o.loglik = true;
            continue;
        }
        // --name VALUE or --name=VALUE
        std::string value;
        bool have_value = false;
        const std::size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            have_value = true;
        }
        const bool known = arg == "--lib" || arg == "-o" || arg == "--output" || arg == "--plot";
        ModelOption *model = nullptr;
        for (ModelOption &m : o.model)
            if (arg == std::string("--") + m.name)
                model = &m;
        if (!known && !model)
            return usage_error("unknown option " + arg);
        if (!have_value) {
            if (i + 1 >= argc)
                return usage_error(arg + " needs a value");
            value = argv[++i];
        }
        if (model) {
            std::string reason;
            if (!series::parse_double(value, model->value, reason))
                return usage_error(arg + ": " + reason);
            model->given = true;
        } else if (arg == "--lib") {
            o.library = value;
        } else if (arg == "--plot") {
            o.plot = value;
        } else {
            o.output = value;
        }
    }
    std::string missing;
    for (const ModelOption &m : o.model)
        if (!m.given)
            missing += (missing.empty() ? "--" : ", --") + std::string(m.name);
    if (!missing.empty())
        return usage_error("missing " + missing + " (all seven model values are required)");
    if (o.inputs.empty() || o.inputs.size() > 2)
        return usage_error("give one file with columns y and x, or a file of y and a file of x");
    return 0;
}

// Host-side log-likelihood from rows 0 and 2: F_t = 1 / invF_t.
double log_likelihood(const std::vector<double> &v, const std::vector<double> &invf)
{
    const double log_2pi = std::log(2.0 * 3.14159265358979323846);
    double sum = 0.0;
    for (std::size_t t = 0; t < v.size(); ++t) {
        const double F = 1.0 / invf[t];
        sum += log_2pi + std::log(F) + v[t] * v[t] / F;
    }
    return -0.5 * sum;
}

// Writes text to path through a temporary file in the same folder.
bool write_atomically(const std::string &path, const std::string &text, std::string &error)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            error = path + ": cannot write";
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        error = path + ": cannot rename the temporary file into place";
        return false;
    }
    return true;
}

// One argument of the plotting command line. A name of plain characters
// goes as it is: wine's "start /unix" hands double quotes on to the Unix
// program as part of the name. Any other goes in double quotes, which both
// a POSIX shell and the Windows command interpreter take literally as long
// as the text holds none of the characters refused here.
bool command_quote(const std::string &s, std::string &quoted)
{
    if (s.find_first_of("\"$`%") != std::string::npos)
        return false;
    const bool plain = !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                         "abcdefghijklmnopqrstuvwxyz"
                                                         "0123456789._-/+,:@") == std::string::npos;
    quoted = plain ? s : "\"" + s + "\"";
    return true;
}

// Whether the file at path is there, or comes within a minute. Wine's
// "start /unix" neither waits for the Unix program nor passes its exit
// status back, so a plot counts as drawn when its file appears; the
// plotting script writes it under another name and renames it, so it
// appears whole.
bool appears(const std::string &path)
{
    using namespace std::chrono;
    const steady_clock::time_point give_up = steady_clock::now() + minutes(1);
    while (!file_exists(path)) {
        if (steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// The plotting tool reads a CSV of t,y,x and the six rows and writes the
// PNG; it is handed temporary names, renamed into place on success.
bool write_plot(const std::string &png, const series::Series &in,
                const std::vector<std::vector<double>> &rows, std::string &error)
{
    std::string data = "t,y,x,v,K,invF,h,a,P\n";
    for (std::size_t t = 0; t < in.y.size(); ++t) {
        data += std::to_string(t) + "," + series::format_double(in.y[t]) + "," +
                series::format_double(in.x[t]);
        for (const std::vector<double> &r : rows)
            data += "," + series::format_double(r[t]);
        data += "\n";
    }
    const std::string data_file = png + ".data.tmp";
    const std::string png_tmp = png + ".tmp";
    std::string quoted_data, quoted_png;
    if (!command_quote(data_file, quoted_data) || !command_quote(png_tmp, quoted_png)) {
        error = png + ": a plot file name may not contain \", $, ` or %";
        return false;
    }
    if (!write_atomically(data_file, data, error)) {
        error = png + ": cannot write";
        return false;
    }
    const std::string command =
        std::string(ZANTREL_PLOT_COMMAND) + " " + quoted_data + " " + quoted_png;
    const int status = std::system(command.c_str());
    const bool drawn = status == 0 && appears(png_tmp);
    std::remove(data_file.c_str());
    if (!drawn) {
        std::remove(png_tmp.c_str());
        error = png + ": the plotting command failed (" + ZANTREL_PLOT_COMMAND + ")";
        return false;
    }
    if (std::rename(png_tmp.c_str(), png.c_str()) != 0) {
        std::remove(png_tmp.c_str());
        error = png + ": cannot rename the temporary file into place";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The table on standard output in the same bytes as in a file and as on
    // the other platforms.
    standin::binary_stdout();
    Options o;
    const int parsed = parse_options(argc, argv, o);
    if (parsed == -1) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (parsed != 0)
        return parsed;

    series::Series in;
    std::string error;
    if (!series::read_series(o.inputs[0], o.inputs.size() > 1 ? o.inputs[1] : "", in, error))
        return fail(error);

    const std::string library = o.library.empty() ? default_library(argv[0]) : o.library;
    const standin::Host host(library);
    if (!host.ok())
        return fail(library + ": cannot load: " + host.load_error());

    // The eight arguments as the host passes them: y as a 1 x T matrix, the
    // five scalars, x as a 1 x T matrix, and the 2 x 1 matrix (P_0; a_0).
    using standin::matrix;
    using standin::row;
    using standin::scalar;
    const standin::Outcome out =
        host.call({row(in.y), scalar(o.model[kPhi].value), scalar(o.model[kSigmaEta].value),
                   scalar(o.model[kSigmaEps].value), scalar(o.model[kBeta].value),
                   scalar(o.model[kAlpha].value), row(in.x),
                   matrix(2, 1, {o.model[kP0].value, o.model[kA0].value})});

    // What the library or the host's checks said, in their own words.
    for (const standin::Event &e : out.events)
        if (e.kind == standin::Event::kError)
            return fail(library + ": " + e.message);
    for (const standin::Event &e : out.events)
        if (e.kind == standin::Event::kCheckType && !e.passed)
            return fail(library + ": the host's type check of arguments " +
                        std::to_string(e.first) + " to " + std::to_string(e.last) + " failed");
    const std::size_t T = in.y.size();
    if (!out.returned || !out.allocated || out.rows != 6 || std::size_t(out.cols) != T)
        return fail(library + ": the call did not return a 6 x " + std::to_string(T) + " result");

    std::string table = "t,v,K,invF,h,a,P\n";
    for (std::size_t t = 0; t < T; ++t) {
        table += std::to_string(t);
        for (const std::vector<double> &r : out.result)
            table += "," + series::format_double(r[t]);
        table += "\n";
    }

    if (!o.plot.empty() && !write_plot(o.plot, in, out.result, error))
        return fail(error);
    if (!o.output.empty()) {
        if (!write_atomically(o.output, table, error)) {
            if (!o.plot.empty())
                std::remove(o.plot.c_str());
            return fail(error);
        }
    } else if (!o.loglik) {
        std::fputs(table.c_str(), stdout);
    }
    if (o.loglik)
        std::printf("loglik,%s\n", series::format_double(log_likelihood(out.result[0],
                                                                        out.result[2])).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
