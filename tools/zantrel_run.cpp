// zantrel-run: runs a zantrel deliverable on one's own series, loaded and
// called exactly as the host does (through the stand-in host), and writes
// the 6 x T result as CSV, optionally with the log-likelihood.
//
// No file is lost: an output that is one of the inputs is refused before
// anything is read, and the table goes to a temporary file that replaces
// the output only once it is complete.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "os_files.h"
#include "series.h"
#include "standin.h"

#ifndef ZANTREL_LIBRARY_NAME
#  error "ZANTREL_LIBRARY_NAME must name the deliverable's file"
#endif
#ifndef ZANTREL_VERSION
#  error "ZANTREL_VERSION must give the project's version"
#endif

namespace {

#if defined(_WIN32)
const char kLibraryKind[] = "Windows i386 DLL";
#elif defined(__sparc__)
const char kLibraryKind[] = "SPARC shared object";
#else
const char kLibraryKind[] = "Linux i386 shared object";
#endif

const char kUsage[] =
    "usage: zantrel-run [options] DATA [XDATA]\n"
    "\n"
    "Runs FnKalmanFil_GarchSt from a zantrel library on the series y and x and\n"
    "writes the 6 x T result as CSV: t,v,K,invF,h,a,P, one line per period,\n"
    "every number with 17 significant digits (it reads back to the same bits;\n"
    "every NaN is written nan).\n"
    "\n"
    "Input: DATA holds the columns y and x; or DATA holds y and XDATA holds x.\n"
    "'-' is standard input. Fields are separated by commas (a field may be\n"
    "quoted) or by blanks; a first line none of whose fields is a number or a\n"
    "missing value is a header; blank lines are skipped. A missing value\n"
    "(empty, NA, N/A) is an error.\n"
    "  --y-col C       column of y in DATA: a 1-based number or a header name\n"
    "  --x-col C       column of x in XDATA, or in DATA when there is no XDATA\n"
    "                  (without these, a line holds exactly y,x, or one value)\n"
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
    "  --lib PATH      library to load, a path (a name alone is the file in the\n"
    "                  current folder; default: " ZANTREL_LIBRARY_NAME " in the\n"
    "                  folder of this program's file)\n"
    "  -o, --output FILE  write the CSV to FILE ('-': standard output, the\n"
    "                  default); FILE is replaced only by a complete table, and\n"
    "                  never when it is an input, a folder or a device\n"
    "  --loglik        print the Gaussian log-likelihood of the pass,\n"
    "                  -1/2 sum_t (log 2pi + log F_t + v_t^2/F_t), as\n"
    "                  'loglik,VALUE' (nan when undefined); the table is then\n"
    "                  written only with -o\n"
    "  --strict        a non-finite input or result is an error (exit 1)\n"
    "  --verbose       name the library loaded, on standard error\n"
    "  --version       show the version\n"
    "  -h, --help      show this text\n"
    "\n"
    "When an input is not finite, or some period's F is not a positive finite\n"
    "number, one warning on standard error names the first such period; the\n"
    "table is still written.\n"
    "\n"
    "Exit status: 0 on success, 1 if the input, the library call or a write\n"
    "failed (then no file is changed), 2 on a usage error.\n";

// The seven model values, in the order of FilterParams.
struct ModelOption {
    const char *name;
    double value;
    bool given;
};

struct Options {
    std::string library;
    std::string output = "-";
    bool loglik = false, strict = false, verbose = false;
    series::Source source;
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

enum { kHelp = 'h', kOutput = 'o', kLib = 256, kLoglik, kStrict, kVerbose, kVersion, kYCol, kXCol,
       kModel };

// Returns 0 when the options are complete, else the exit status; -1 asks
// for the help text, -2 for the version.
int parse_options(int argc, char **argv, Options &o)
{
    const option longs[] = {
        {"help", no_argument, nullptr, kHelp},
        {"output", required_argument, nullptr, kOutput},
        {"lib", required_argument, nullptr, kLib},
        {"loglik", no_argument, nullptr, kLoglik},
        {"strict", no_argument, nullptr, kStrict},
        {"verbose", no_argument, nullptr, kVerbose},
        {"version", no_argument, nullptr, kVersion},
        {"y-col", required_argument, nullptr, kYCol},
        {"x-col", required_argument, nullptr, kXCol},
        {"phi", required_argument, nullptr, kModel + kPhi},
        {"sigma-eta", required_argument, nullptr, kModel + kSigmaEta},
        {"sigma-eps", required_argument, nullptr, kModel + kSigmaEps},
        {"beta", required_argument, nullptr, kModel + kBeta},
        {"alpha", required_argument, nullptr, kModel + kAlpha},
        {"a0", required_argument, nullptr, kModel + kA0},
        {"p0", required_argument, nullptr, kModel + kP0},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":ho:", longs, nullptr)) != -1) {
        const std::string given = argv[optind - 1] ? argv[optind - 1] : "";
        switch (c) {
        case kHelp: return -1;
        case kVersion: return -2;
        case kOutput:
            if (!*optarg)
                return usage_error("-o: the output file name is empty");
            o.output = optarg;
            break;
        case kLib: o.library = optarg; break;
        case kLoglik: o.loglik = true; break;
        case kStrict: o.strict = true; break;
        case kVerbose: o.verbose = true; break;
        case kYCol:
        case kXCol:
            if (!*optarg)
                return usage_error(std::string(c == kYCol ? "--y-col" : "--x-col") +
                                   ": the column is empty; give a number from 1 or a header name");
            (c == kYCol ? o.source.y_col : o.source.x_col) = optarg;
            break;
        case ':': return usage_error(given + " needs a value");
        case '?':
            return usage_error("unknown option " +
                               (optopt ? std::string("-") + char(optopt) : given));
        default: {
            ModelOption &m = o.model[c - kModel];
            std::string reason;
            if (!series::parse_double(optarg, m.value, reason))
                return usage_error("--" + std::string(m.name) + ": " + reason);
            m.given = true;
        }
        }
    }
    for (int i = optind; i < argc; ++i)
        o.inputs.push_back(argv[i]);

    std::string missing;
    for (const ModelOption &m : o.model)
        if (!m.given)
            missing += (missing.empty() ? "--" : ", --") + std::string(m.name);
    if (!missing.empty())
        return usage_error("missing " + missing + " (all seven model values are required)");
    if (o.inputs.empty() || o.inputs.size() > 2)
        return usage_error("give one file with columns y and x, or a file of y and a file of x");
    if (o.inputs.size() == 2 && o.inputs[0] == "-" && o.inputs[1] == "-")
        return usage_error("standard input can be only one of the two files");
    for (const std::string &input : o.inputs)
        if (input.empty())
            return usage_error("an input file name is empty");
    o.source.yfile = o.inputs[0];
    o.source.xfile = o.inputs.size() > 1 ? o.inputs[1] : "";
    return 0;
}

// The deliverable's file in the folder of the running program's file (not
// of argv[0], which need not name it).
std::string default_library(std::string &error)
{
    const std::string self = os_files::program_path();
    const std::size_t slash = self.find_last_of("/\\");
    if (slash == std::string::npos) {
        error = "cannot tell which folder this program is in; give --lib";
        return "";
    }
    return self.substr(0, slash + 1) + ZANTREL_LIBRARY_NAME;
}

// What the first bytes of a library file say it is.
std::string describe(const unsigned char *h, std::size_t n)
{
    if (n >= 20 && std::memcmp(h, "\x7f" "ELF", 4) == 0) {
        const bool big = h[5] == 2;
        const unsigned machine = big ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
        const char *name = machine == 3    ? "i386"
                           : machine == 2 || machine == 18 ? "SPARC"
                           : machine == 43 ? "SPARC V9"
                           : machine == 62 ? "x86-64"
                           : machine == 40 ? "ARM"
                           : machine == 183 ? "AArch64"
                                            : "another machine";
        return std::string("an ELF ") + (h[4] == 2 ? "64-bit" : "32-bit") +
               (big ? " big-endian" : " little-endian") + " file for " + name;
    }
    if (n >= 2 && h[0] == 'M' && h[1] == 'Z')
        return "a Windows (PE) file";
    return "neither an ELF nor a Windows file";
}

// Whether the file is a library this program can load, judged from its
// header before the system's loader sees it.
bool check_library(const std::string &path, std::string &error)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    unsigned char h[512] = {};
    const std::size_t n = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    bool ok;
#if defined(_WIN32)
    std::uint32_t pe = 0;
    if (n >= 0x40)
        pe = h[0x3c] | h[0x3d] << 8 | h[0x3e] << 16 | std::uint32_t(h[0x3f]) << 24;
    ok = n >= 2 && h[0] == 'M' && h[1] == 'Z' && pe + 24 <= n && std::memcmp(h + pe, "PE\0\0", 4) == 0 &&
         (h[pe + 4] | h[pe + 5] << 8) == 0x14c && ((h[pe + 22] | h[pe + 23] << 8) & 0x2000);
#else
    const bool elf32 = n >= 20 && std::memcmp(h, "\x7f" "ELF", 4) == 0 && h[4] == 1;
#  if defined(__sparc__)
    const unsigned machine = h[18] << 8 | h[19];
    ok = elf32 && h[5] == 2 && (h[16] << 8 | h[17]) == 3 && (machine == 2 || machine == 18);
#  else
    ok = elf32 && h[5] == 1 && (h[17] << 8 | h[16]) == 3 && (h[19] << 8 | h[18]) == 3;
#  endif
#endif
    if (!ok)
        error = path + ": not a " + kLibraryKind + " (it is " + describe(h, n) + ")";
    return ok;
}

// The first period where an input or a result is not a finite number, or
// F = 1/invF is not a positive finite variance; T when there is none.
std::size_t first_trouble(const std::vector<double> &y, const std::vector<double> &x,
                          std::string &why)
{
    for (std::size_t t = 0; t < y.size(); ++t) {
        if (!std::isfinite(y[t]) || !std::isfinite(x[t])) {
            why = std::string("the input ") + (std::isfinite(y[t]) ? "x" : "y") + " is " +
                  series::format_double(std::isfinite(y[t]) ? x[t] : y[t]);
            return t;
        }
    }
    return y.size();
}

const char *const kRowNames[6] = {"v", "K", "invF", "h", "a", "P"};

std::size_t first_trouble(const std::vector<std::vector<double>> &rows, std::size_t limit,
                          std::size_t from, std::string &why)
{
    for (std::size_t t = from; t < limit; ++t) {
        const double invf = rows[2][t];
        const double F = 1.0 / invf;
        if (!(std::isfinite(invf) && invf > 0 && std::isfinite(F))) {
            why = std::string("F is ") +
                  (F == 0 ? "zero" : F < 0 ? "negative" : "not a finite number") +
                  " (1/F = " + series::format_double(invf) + ")";
            return t;
        }
        for (int r = 0; r < 6; ++r)
            if (!std::isfinite(rows[r][t])) {
                why = std::string("the result ") + kRowNames[r] + " is " +
                      series::format_double(rows[r][t]);
                return t;
            }
    }
    return limit;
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

// The table, a line at a time; false when the stream refused it.
bool write_table(std::FILE *f, const std::vector<std::vector<double>> &rows)
{
    if (std::fputs("t,v,K,invF,h,a,P\n", f) < 0)
        return false;
    char line[6 * (series::kDoubleChars + 1) + 24];
    for (std::size_t t = 0; t < rows[0].size(); ++t) {
        char *p = line + std::snprintf(line, 24, "%lu", static_cast<unsigned long>(t));
        for (const std::vector<double> &r : rows) {
            *p++ = ',';
            p = series::put_double(p, r[t]);
        }
        *p++ = '\n';
        if (std::fwrite(line, 1, std::size_t(p - line), f) != std::size_t(p - line))
            return false;
    }
    return true;
}

// Closes and removes a temporary output that was not committed.
struct OutputGuard {
    os_files::Output out;
    ~OutputGuard() { os_files::discard(out); }
};

int run(const Options &o)
{
    // The output first: it must not be one of the inputs, and whatever is
    // wrong with it is better said before the work is done.
    // The library too: the output must not replace it.
    const bool to_stdout = o.output == "-";
    OutputGuard guard;
    std::string error;
    std::string library = o.library;
    if (library.empty() && (library = default_library(error)).empty())
        return fail(error);
    // A name as a path: "lib.so" is the file in the current folder, for the
    // check below and for the system's loader alike (which would otherwise
    // search its library path for a name without a slash).
    if (!o.library.empty()) {
        std::error_code ec;
        const std::filesystem::path full = std::filesystem::absolute(o.library, ec);
        if (!ec)
            library = full.string();
    }
    if (!to_stdout && !os_files::open_output(o.output, o.inputs, {library}, guard.out, error))
        return fail(error);
    if ((to_stdout || o.loglik) && os_files::stdout_is_one_of(o.inputs))
        return fail("standard output is the input file; writing it would destroy the data");

    series::Series in;
    if (!series::read_series(o.source, in, error))
        return fail(error);
    const std::size_t T = in.y.size();
    if (T > 0x7fffffff)
        return fail(std::to_string(T) + " periods are more than the host's matrices hold");

    if (!check_library(library, error))
        return fail(error);
    const standin::Host host(library);
    if (!host.ok())
        return fail(library + ": cannot load: " + host.load_error());
    if (o.verbose)
        std::fprintf(stderr, "zantrel-run: library %s\n", library.c_str());

    std::string why;
    const std::size_t bad_input = first_trouble(in.y, in.x, why);
    // The periods whose input is not finite, for the warning's count.
    std::vector<bool> input_bad;
    if (bad_input < T) {
        input_bad.resize(T);
        for (std::size_t t = bad_input; t < T; ++t)
            input_bad[t] = !std::isfinite(in.y[t]) || !std::isfinite(in.x[t]);
    }

    // The eight arguments as the host passes them: y as a 1 x T matrix, the
    // five scalars, x as a 1 x T matrix, and the 2 x 1 matrix (P_0; a_0).
    // The series move into the arguments, which go when the call is done.
    standin::Outcome out;
    {
        using standin::scalar;
        std::vector<standin::Arg> args;
        args.reserve(8);
        args.push_back(standin::row(std::move(in.y)));
        for (int m : {kPhi, kSigmaEta, kSigmaEps, kBeta, kAlpha})
            args.push_back(scalar(o.model[m].value));
        args.push_back(standin::row(std::move(in.x)));
        args.push_back(standin::matrix(2, 1, {o.model[kP0].value, o.model[kA0].value}));
        out = host.call(args);
    }

    // A request the host could not meet is the host's failure, not the
    // library's: say so in the host's words.
    if (!out.host_failure.empty())
        return fail("not enough memory for " + std::to_string(T) + " periods: " + out.host_failure);
    // What the library or the host's checks said, in their own words.
    for (const standin::Event &e : out.events)
        if (e.kind == standin::Event::kError)
            return fail(library + ": " + e.message);
    for (const standin::Event &e : out.events)
        if (e.kind == standin::Event::kCheckType && !e.passed)
            return fail(library + ": the host's type check of arguments " +
                        std::to_string(e.first) + " to " + std::to_string(e.last) + " failed");
    if (!out.returned || !out.allocated || out.rows != 6 || std::size_t(out.cols) != T)
        return fail(library + ": the call did not return a 6 x " + std::to_string(T) + " result");

    std::string result_why;
    const std::size_t bad_result = first_trouble(out.result, bad_input, 0, result_why);
    const std::size_t bad = bad_result < bad_input ? bad_result : bad_input;
    if (bad < T) {
        const std::string what = "t = " + std::to_string(bad) + ": " +
                                 (bad_result < bad_input ? result_why : why);
        if (o.strict)
            return fail(what + "; nothing written (--strict)");
        // What the periods from there on are: all of them not finite (the
        // usual course once a NaN enters the recursion), or some sound again.
        std::size_t troubled = 0;
        bool none_finite = true;
        for (std::size_t t = bad; t < T; ++t) {
            std::string ignored;
            if ((!input_bad.empty() && input_bad[t]) ||
                first_trouble(out.result, t + 1, t, ignored) == t) {
                ++troubled;
                bool finite = true;
                for (const std::vector<double> &row : out.result)
                    finite = finite && std::isfinite(row[t]);
                none_finite = none_finite && !finite;
            }
        }
        const std::string rest =
            troubled == T - bad && none_finite
                ? "the results from there on are not finite"
                : std::to_string(troubled) + " of the " + std::to_string(T - bad) +
                      " periods from there on have such trouble, the other " +
                      std::to_string(T - bad - troubled) + " have finite results and a positive F";
        std::fprintf(stderr, "zantrel-run: warning: %s; %s%s\n", what.c_str(), rest.c_str(),
                     o.loglik ? "; the log-likelihood is undefined" : "");
    }

    if (!to_stdout) {
        if (!write_table(guard.out.file, out.result)) {
            const std::string reason = std::strerror(errno);
            return fail(o.output + ": cannot write: " + reason);
        }
        if (!os_files::commit(guard.out, error))
            return fail(error);
    } else if (!o.loglik && !write_table(stdout, out.result)) {
        return fail(std::string("standard output: cannot write: ") + std::strerror(errno));
    }
    if (o.loglik) {
        const double ll = bad < T ? std::nan("") : log_likelihood(out.result[0], out.result[2]);
        std::printf("loglik,%s\n", series::format_double(ll).c_str());
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(std::string("standard output: cannot write: ") + std::strerror(errno));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any file is opened: no file may take a closed standard stream's
    // descriptor, and what goes to standard error must never land in one.
    os_files::prepare();
    os_files::remove_temporary_on_signals();
    // The table on standard output in the same bytes as in a file and as on
    // the other platforms.
    standin::binary_stdout();
    Options o;
    const int parsed = parse_options(argc, argv, o);
    if (parsed == -1) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (parsed == -2) {
        std::printf("zantrel-run %s (runs %s)\n", ZANTREL_VERSION, ZANTREL_LIBRARY_NAME);
        return 0;
    }
    if (parsed != 0)
        return parsed;
    try {
        return run(o);
    } catch (const std::bad_alloc &) {
        return fail("out of memory: the series is too long for this machine's memory");
    } catch (const std::exception &e) {
        return fail(std::string("cannot go on: ") + e.what());
    }
}
