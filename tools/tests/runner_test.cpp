// zantrel-run as a user runs it: input files in, CSV out, or a clear
// message and no file changed.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "filter.h"
#include "start_program.h"

#if !defined(RUNNER) || !defined(LIBRARY) || !defined(ERROR_LIBRARY) || !defined(WORK_DIR)
#  error "RUNNER, LIBRARY, ERROR_LIBRARY and WORK_DIR must be defined"
#endif

namespace fs = std::filesystem;

#ifndef RUNNER_EMULATOR
#  define RUNNER_EMULATOR
#endif
// The words of the emulator command, if the runner needs one; the trailing
// nullptr keeps the array non-empty.
const char *const kEmulatorWords[] = {RUNNER_EMULATOR nullptr};

namespace {

struct Ran {
    int status;
    std::string out, err;
};

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh folder per test, the runner started in it.
class RunnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char &c : name)
            if (c == '/')
                c = '_';
        dir_ = fs::path(WORK_DIR) / name;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // Runs the runner (program: another copy of it) in the test's folder;
    // stdin_file, if given, is its standard input.
    Ran run(const std::vector<std::string> &args, const std::string &stdin_file = "",
            const std::string &program = RUNNER, const std::string &capture = "") const
    {
        // A cross-built runner started from the build machine's shell goes
        // through the same emulator as this test.
        std::vector<std::string> command(std::begin(kEmulatorWords), std::end(kEmulatorWords) - 1);
        command.push_back(program);
        command.insert(command.end(), args.begin(), args.end());
        const std::string out = path(capture + "stdout.txt"), err = path(capture + "stderr.txt");
        const int status = start_program(dir_.string(), command, out, err,
                                         stdin_file.empty() ? "" : path(stdin_file));
        return {status, slurp(out), slurp(err)};
    }

    // Whether starting the runner from a Unix shell is a case of its own:
    // under wine, where its standard streams are then Unix descriptors.
    static bool from_unix_shell_differs()
    {
#if defined(WINE_RUN)
        return true;
#else
        return false;
#endif
    }

    static std::string quote(const std::string &s)
    {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    // The words that start the runner (program: a copy of it) from the
    // build machine's shell: under wine through cmake/wine-run.sh, as the
    // guide shows.
    static std::string runner_words(const std::string &program = RUNNER)
    {
        std::string words;
#if defined(WINE_RUN)
        words += "sh " + quote(WINE_RUN) + " ";
#endif
        for (const char *const *w = kEmulatorWords; *w; ++w)
            words += quote(*w) + " ";
        return words + quote(program);
    }

    // Runs a bash script in folder (the test's, by default), with
    // standard input, output and error on files there unless it says
    // otherwise; the status is the script's.
    Ran shell(const std::string &body, fs::path folder = fs::path()) const
    {
        if (folder.empty())
            folder = dir_;
        std::string dir = folder.string();
        std::replace(dir.begin(), dir.end(), '\\', '/');
        std::ofstream(folder / "script.sh", std::ios::binary) << body << "\n";
        const std::string script = "cd " + quote(dir) +
                                   " && (bash ./script.sh >shell-stdout.txt 2>shell-stderr.txt "
                                   "</dev/null); echo $? >status.new && mv status.new status.txt";
        fs::remove(folder / "status.txt");
#if defined(WINE_RUN)
        // Wine starts a Unix program as it starts a Windows one, but does
        // not wait for its end: the status file says when it is done.
        start_program(dir, {"/bin/sh", "-c", script}, (folder / "stdout.txt").string(),
                      (folder / "stderr.txt").string());
        for (int i = 0; i < 1200 && !fs::exists(folder / "status.txt"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
#else
        if (std::system(script.c_str()) == -1)
            return {-1, "", "cannot start the shell"};
#endif
        const std::string status = slurp(folder / "status.txt");
        Ran r{status.empty() ? -1 : std::atoi(status.c_str()), slurp(folder / "shell-stdout.txt"),
              slurp(folder / "shell-stderr.txt")};
        for (const char *n : {"status.txt", "script.sh", "shell-stdout.txt", "shell-stderr.txt"})
            fs::remove(folder / n);
        return r;
    }

    // Runs the runner from the build machine's shell in the test's folder,
    // with the shell's redirections after the captures (so they may take
    // their place) and no standard input unless they give one.
    Ran run_from_shell(const std::vector<std::string> &args, const std::string &redirections,
                       const std::string &before = "") const
    {
        std::string line = before + " " + runner_words();
        for (const std::string &a : args)
            line += " " + quote(a);
        return shell(line + " >shell-stdout.txt 2>shell-stderr.txt </dev/null " + redirections);
    }

    // Files in the folder apart from the given inputs and the captures.
    std::vector<std::string> extra_files(const std::vector<std::string> &inputs) const
    {
        std::vector<std::string> extra;
        for (const fs::directory_entry &e : fs::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            bool known = n.size() >= 10 && (n.compare(n.size() - 10, 10, "stdout.txt") == 0 ||
                                            n.compare(n.size() - 10, 10, "stderr.txt") == 0);
            for (const std::string &i : inputs)
                known |= n == i;
            if (!known)
                extra.push_back(n);
        }
        return extra;
    }

    fs::path dir_;
};

// Model values; a0 and p0 differ so that swapping them shows.
const std::vector<std::string> kModel = {"--phi", "0.9",   "--sigma-eta", "0.2", "--sigma-eps",
                                         "1.5",   "--beta", "0.6",        "--alpha", "0.3",
                                         "--a0",  "-0.7",  "--p0",        "0.3"};
const FilterParams kParams = {0.9, 0.2, 1.5, 0.6, 0.3, -0.7, 0.3};

std::vector<std::string> with_model(std::vector<std::string> args)
{
    args.insert(args.end(), kModel.begin(), kModel.end());
    return args;
}

// A series with awkward digits, negative values and a zero multiplier.
struct Data {
    std::vector<double> y, x;
};

Data sample(int T)
{
    Data d;
    std::uint64_t s = 12345;
    auto uniform = [&s] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return double(s >> 11) / 9007199254740992.0;
    };
    for (int t = 0; t < T; ++t) {
        d.y.push_back(6.0 * uniform() - 3.0);
        d.x.push_back(t == 7 ? 0.0 : 0.1 + 2.9 * uniform());
    }
    return d;
}

std::string g17(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::vector<std::vector<double>> core(const Data &d, const FilterParams &p)
{
    std::vector<std::vector<double>> rows(FILTER_ROWS, std::vector<double>(d.y.size()));
    double *ptrs[FILTER_ROWS];
    for (int r = 0; r < FILTER_ROWS; ++r)
        ptrs[r] = rows[r].data();
    KalmanFil_GarchSt(static_cast<std::int32_t>(d.y.size()), d.y.data(), d.x.data(), p, ptrs);
    return rows;
}

// The runner's CSV, read with the C library: its header and, per row of
// the result, one value per period.
void check_table(const std::string &csv, const std::vector<std::vector<double>> &want)
{
    std::istringstream in(csv);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "t,v,K,invF,h,a,P");
    const std::size_t T = want[0].size();
    std::size_t t = 0;
    for (; std::getline(in, line); ++t) {
        ASSERT_LT(t, T) << "more lines than periods";
        std::istringstream fields(line);
        std::string f;
        ASSERT_TRUE(std::getline(fields, f, ','));
        EXPECT_EQ(f, std::to_string(t));
        for (int r = 0; r < FILTER_ROWS; ++r) {
            ASSERT_TRUE(std::getline(fields, f, ',')) << "line " << t + 2 << ": row " << r;
            char *end = nullptr;
            const double got = std::strtod(f.c_str(), &end);
            EXPECT_EQ(*end, '\0') << f;
            EXPECT_EQ(0, std::memcmp(&got, &want[r][t], sizeof got))
                << "period " << t << " row " << r << ": " << f << " vs " << g17(want[r][t]);
        }
        EXPECT_FALSE(std::getline(fields, f, ',')) << "extra field on line " << t + 2;
    }
    EXPECT_EQ(t, T);
}

// How the same series can be laid out in files.
struct Layout {
    const char *name;
    std::string (*first)(const Data &);  // DATA
    std::string (*second)(const Data &); // XDATA, or null
    std::vector<std::string> options;    // column options, --lib, -o
    bool from_stdin;                     // DATA given as "-" on standard input
};

std::string csv_with_header(const Data &d)
{
    std::string s = "y,x\n";
    for (std::size_t t = 0; t < d.y.size(); ++t)
        s += g17(d.y[t]) + "," + g17(d.x[t]) + "\n";
    return s;
}

std::string blanks_crlf(const Data &d)
{
    std::string s = "\r\n";
    for (std::size_t t = 0; t < d.y.size(); ++t)
        s += "  " + g17(d.y[t]) + (t % 2 ? "\t" : "   ") + g17(d.x[t]) + "\r\n";
    return s + "\r\n";
}

// As spreadsheets write it: a byte order mark, quoted numbers, trailing
// commas, no newline at the end.
std::string bom_quoted_trailing_commas(const Data &d)
{
    std::string s = "\xEF\xBB\xBF";
    for (std::size_t t = 0; t < d.y.size(); ++t)
        s += (t ? "\n\"" : "\"") + g17(d.y[t]) + "\",\"" + g17(d.x[t]) + "\",,";
    return s;
}

// t,y,x with a quoted header and a column the runner does not use.
std::string t_y_x(const Data &d)
{
    std::string s = "\"t\",\"y\",\"x\",note\n";
    for (std::size_t t = 0; t < d.y.size(); ++t)
        s += std::to_string(t) + "," + g17(d.y[t]) + "," + g17(d.x[t]) + ",NA\n";
    return s;
}

std::string x_y_blanks(const Data &d)
{
    std::string s;
    for (std::size_t t = 0; t < d.y.size(); ++t)
        s += g17(d.x[t]) + " " + g17(d.y[t]) + "\n";
    return s;
}

std::string y_column(const Data &d)
{
    std::string s = "observations\n";
    for (double v : d.y)
        s += (v > 0 ? "+" : "") + g17(v) + "\n\n";
    return s;
}

std::string x_column(const Data &d)
{
    std::string s;
    for (double v : d.x)
        s += g17(v) + "\n";
    return s;
}

const Layout kLayouts[] = {
    {"two_columns_csv_header", csv_with_header, nullptr, {"-o", "out.csv"}, false},
    {"two_columns_blanks_crlf", blanks_crlf, nullptr, {"-o", "out.csv", "--lib", LIBRARY}, false},
    {"one_column_each", y_column, x_column, {}, false},
    {"bom_quoted_trailing_commas", bom_quoted_trailing_commas, nullptr, {}, false},
    {"columns_by_name", t_y_x, nullptr, {"--y-col", "y", "--x-col", "x"}, false},
    {"columns_by_number", x_y_blanks, nullptr, {"--y-col", "2", "--x-col", "1", "-o", "-"}, false},
    {"standard_input", csv_with_header, nullptr, {"-o", "out.csv"}, true},
    {"x_on_standard_input_after_double_dash", y_column, x_column, {"--"}, true},
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class Layouts : public RunnerTest, public testing::WithParamInterface<Layout> {};

TEST_P(Layouts, TableEqualsCoreBitForBit)
{
    const Layout &l = GetParam();
    const Data d = sample(40);
    write("data.txt", l.first(d));
    if (l.second)
        write("x.txt", l.second(d));
    // Standard input stands for the last file named.
    std::vector<std::string> args = kModel;
    args.insert(args.end(), l.options.begin(), l.options.end());
    args.push_back(l.from_stdin && !l.second ? "-" : "data.txt");
    if (l.second)
        args.push_back(l.from_stdin ? "-" : "x.txt");
    const std::string stdin_file = !l.from_stdin ? "" : l.second ? "x.txt" : "data.txt";
    const bool to_file = std::find(args.begin(), args.end(), "out.csv") != args.end();

    const Ran r = run(args, stdin_file);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string csv = to_file ? slurp(dir_ / "out.csv") : r.out;
    if (to_file) {
        EXPECT_EQ(r.out, "");
    }
    check_table(csv, core(d, kParams));
}

INSTANTIATE_TEST_SUITE_P(Runner, Layouts, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout> &i) { return i.param.name; });

// A one-period series is a series.
TEST_F(RunnerTest, OnePeriod)
{
    const Data d = sample(1);
    write("d.csv", csv_with_header(d));
    const Ran r = run(with_model({"d.csv"}));
    ASSERT_EQ(r.status, 0) << r.err;
    check_table(r.out, core(d, kParams));
}

// With --loglik alone, standard output is the one line; the table still
// goes to -o when asked for.
TEST_F(RunnerTest, LoglikLineAndTable)
{
    const Data d = sample(12);
    write("data.csv", csv_with_header(d));

    Ran r = run(with_model({"data.csv", "--loglik"}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("loglik,", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const double ll = std::strtod(r.out.c_str() + 7, nullptr);
    EXPECT_TRUE(std::isfinite(ll)) << r.out;

    r = run(with_model({"data.csv", "--loglik", "-o", "out.csv"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::strtod(r.out.c_str() + 7, nullptr), ll);
    check_table(slurp(dir_ / "out.csv"), core(d, kParams));
}

// Every option the help text names is one the runner takes: given alone,
// none is unknown to it.
TEST_F(RunnerTest, HelpNamesOnlyOptionsItTakes)
{
    Ran r = run({"--help"});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> options;
    for (std::size_t at = r.out.find("  -"); at != std::string::npos; at = r.out.find("\n  -", at)) {
        at = r.out.find("--", at);
        const std::size_t end = r.out.find_first_of(" =\n", at);
        options.push_back(r.out.substr(at, end - at));
    }
    EXPECT_GE(options.size(), 10u) << r.out;
    for (const std::string &opt : options) {
        const Ran given = run({opt});
        EXPECT_EQ(given.err.find("unknown option"), std::string::npos) << opt << given.err;
    }
    r = run({"--version"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("zantrel-run ", 0), 0u) << r.out;
}

// Non-finite inputs or results: the table as the library returned it, NaN
// written "nan" on every platform, and one warning naming the first such
// period; --strict makes it an error.
TEST_F(RunnerTest, NonFiniteIsReportedOnce)
{
    const struct {
        const char *name;
        std::string data;
        std::vector<std::string> model; // after the usual model values
        std::string warning;
        bool nan_in_table;
        long periods;
    } cases[] = {
        {"sigma_eps_zero", "y,x\n1,1\n2,0.5\n", {"--sigma-eps", "0"},
         "t = 1: F is not a finite number", true, 2},
        {"nan_input", "y,x\n1,1\n2,1\nnan,1\n1,1\n", {}, "t = 2: the input y is nan", true, 4},
        {"infinite_multiplier", "1,1\n2,-inf\n", {}, "t = 1: the input x is -inf", false, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write("d.csv", c.data);
        std::vector<std::string> args = with_model({"d.csv", "--loglik", "-o", "out.csv"});
        args.insert(args.end(), c.model.begin(), c.model.end());
        Ran r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "loglik,nan\n");
        EXPECT_EQ(r.err.rfind("zantrel-run: warning: " + c.warning, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("the log-likelihood is undefined"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        const std::string csv = slurp(dir_ / "out.csv");
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), c.periods + 1);
        EXPECT_EQ(csv.find(",nan") != std::string::npos, c.nan_in_table) << csv;
        EXPECT_EQ(csv.find("-nan"), std::string::npos) << csv;

        fs::remove(dir_ / "out.csv");
        args.push_back("--strict");
        r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.csv"));
    }
}

// The warning's end says what the periods after the first trouble are:
// not finite all of them, or sound again after a start whose F is not
// positive.
TEST_F(RunnerTest, WarningTellsWhatFollowsTheFirstTrouble)
{
    struct Case {
        const char *name;
        std::string data;
        std::vector<std::string> model; // after the usual model values
        std::string line;               // standard error's one line
    } cases[] = {
        {"negative_start_variance", "1,1\n2,1\n3,1\n", {"--sigma-eps", "1", "--p0", "-2"},
         "zantrel-run: warning: t = 0: F is negative (1/F = -1); 1 of the 3 periods from there "
         "on have such trouble, the other 2 have finite results and a positive F"},
        {"nan_in_the_middle", "1,1\n2,1\nnan,1\n3,1\n", {},
         "zantrel-run: warning: t = 2: the input y is nan; the results from there on are not "
         "finite"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write("d.csv", c.data);
        std::vector<std::string> args = with_model({"d.csv", "-o", "out.csv"});
        args.insert(args.end(), c.model.begin(), c.model.end());
        const Ran r = run_from_shell(args, "");
        EXPECT_EQ(r.status, 0) << r.err;
        // One line, whatever the system ends it with.
        const std::size_t end = r.err.find_first_of("\r\n");
        EXPECT_EQ(r.err.substr(0, end), c.line);
        EXPECT_EQ(r.err.find_first_not_of("\r\n", end), std::string::npos) << r.err;
    }
}

// Bad input: a message naming what is wrong, a failing exit, and the
// output that was there before left as it was.
struct BadCase {
    const char *name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args; // before the model options and the output
    std::string message;           // fragment of standard error
    bool with_model = true;
};

const std::string kGood = "y,x\n1,1\n2,0.5\n";

#if defined(_WIN32)
const char kNotALibrary[] = "not a Windows i386 DLL";
#elif defined(__sparc__)
const char kNotALibrary[] = "not a SPARC shared object";
#else
const char kNotALibrary[] = "not a Linux i386 shared object";
#endif

// The start of an ELF header of a 32-bit shared object for a machine this
// runner does not load: i386 for the SPARC runner, SPARC for the others.
std::string foreign_elf()
{
#if defined(__sparc__)
    std::string h("\x7f" "ELF\x01\x01\x01", 7);
    h.resize(16, '\0');
    h += std::string("\x03\x00\x03\x00", 4);
#else
    std::string h("\x7f" "ELF\x01\x02\x01", 7);
    h.resize(16, '\0');
    h += std::string("\x00\x03\x00\x02", 4);
#endif
    h.resize(52, '\0');
    return h;
}

const BadCase kBadCases[] = {
    {"bad_number", {{"d.csv", "y,x\n1,2\n3,abc\n"}}, {"d.csv"},
     "d.csv:3: column 2 (x) 'abc' is not a number"},
    {"missing_field", {{"d.csv", "1,2\n3\n"}}, {"d.csv"},
     "d.csv:2: expected 2 fields (y, x), found 1"},
    {"empty_field", {{"d.csv", "1,2\n,4\n"}}, {"d.csv"},
     "d.csv:2: column 1 (y) is missing (empty field)"},
    {"empty_last_field", {{"d.csv", "1,2\n4,,\n"}}, {"d.csv"},
     "d.csv:2: column 2 (x) is missing (empty field)"},
    {"na_first_line_is_no_header", {{"d.csv", "NA,NA\n1,2\n"}}, {"d.csv"},
     "d.csv:1: column 1 (y) is missing (NA)"},
    {"na_in_second_file", {{"y.txt", "1\n2\n"}, {"x.txt", "x\n1\nN/A\n"}}, {"y.txt", "x.txt"},
     "x.txt:3: column 1 (x) is missing (N/A)"},
    {"lowercase_na", {{"d.csv", "1,2\nna,4\n"}}, {"d.csv"},
     "d.csv:2: column 1 (y) is missing (na)"},
    {"lowercase_n_a", {{"d.csv", "1,2\n3,n/a\n"}}, {"d.csv"},
     "d.csv:2: column 2 (x) is missing (n/a)"},
    {"plus_minus", {{"d.csv", "1,2\n3,+-1\n"}}, {"d.csv"},
     "d.csv:2: column 2 (x) '+-1' is not a number"},
    {"plus_plus", {{"d.csv", "1,2\n++3,1\n"}}, {"d.csv"},
     "d.csv:2: column 1 (y) '++3' is not a number"},
    {"extra_field", {{"d.txt", "1 2 3\n"}}, {"d.txt"},
     "d.txt:1: expected 2 fields (y, x), found 3"},
    {"line_numbers_count_blank_lines", {{"d.csv", "y,x\n\n1,2\n\n3,q\n"}}, {"d.csv"},
     "d.csv:5: column 2 (x) 'q' is not a number"},
    {"header_in_the_middle", {{"d.csv", "1,2\ny,x\n"}}, {"d.csv"},
     "d.csv:2: column 1 (y) 'y' is not a number"},
    {"trailing_junk", {{"d.csv", "1,2\n3,4.5e\n"}}, {"d.csv"}, "d.csv:2: column 2 (x) '4.5e'"},
    {"out_of_range", {{"d.csv", "1e999,1\n"}}, {"d.csv"},
     "d.csv:1: column 1 (y) '1e999' is out of range"},
    // A first line like a number is data, never a header that loses it.
    {"out_of_range_first_line", {{"y.txt", "1e999\n1\n2\n"}, {"x.txt", "1\n1\n1\n"}},
     {"y.txt", "x.txt"}, "y.txt:1: column 1 (y) '1e999' is out of range"},
    {"hexadecimal_first_line", {{"y.txt", "0x10\n1\n"}, {"x.txt", "1\n1\n"}}, {"y.txt", "x.txt"},
     "y.txt:1: column 1 (y) '0x10' is not a number"},
    {"grouped_digits_first_line", {{"d.csv", "1_750,1\n1,1\n"}}, {"d.csv"},
     "d.csv:1: column 1 (y) '1_750' is not a number"},
    {"column_past_any_line", {{"d.csv", kGood}}, {"d.csv", "--y-col", "100001"},
     "d.csv: column 100001 for y: a line holds at most 100000 columns"},
    {"nul_byte", {{"d.csv", std::string("1,2\n3,4\0\n", 9)}}, {"d.csv"},
     "d.csv:2: a NUL byte at character 4"},
    {"empty_file", {{"d.csv", ""}}, {"d.csv"}, "d.csv: no data (empty file)"},
    {"blank_file", {{"d.csv", "\n  \n"}}, {"d.csv"}, "d.csv: no data (empty file)"},
    {"bom_only", {{"d.csv", "\xEF\xBB\xBF"}}, {"d.csv"}, "d.csv: no data (empty file)"},
    {"header_only", {{"d.csv", "y,x\n"}}, {"d.csv"}, "d.csv: no data after the header line"},
    {"folder", {}, {"."}, ".: is a folder"},
#if !defined(_WIN32)
    {"unreadable_special_file", {}, {"/proc/self/mem"}, "/proc/self/mem: cannot read: "},
#endif
    {"mismatched_lengths", {{"y.txt", "1\n2\n3\n"}, {"x.txt", "1\n1\n"}}, {"y.txt", "x.txt"},
     "y.txt has 3 values of y but x.txt has 2 values of x"},
    {"second_file_bad", {{"y.txt", "1\n2\n"}, {"x.txt", "x\n1\none\n"}}, {"y.txt", "x.txt"},
     "x.txt:3: column 1 (x) 'one' is not a number"},
    {"one_column_alone", {{"y.txt", "1\n2\n"}}, {"y.txt"},
     "y.txt:1: expected 2 fields (y, x), found 1"},
    {"no_such_file", {}, {"absent.csv"}, "absent.csv: cannot open"},
    {"no_such_column_name", {{"d.csv", "t,y,x\n0,1,1\n"}}, {"d.csv", "--y-col", "z"},
     "d.csv:1: no column named 'z' for y (the header has t, y, x)"},
    {"column_name_without_header", {{"d.csv", "1,1\n"}}, {"d.csv", "--x-col", "x"},
     "d.csv: no header line to find column 'x' for x"},
    {"column_past_the_line", {{"d.csv", "1,1\n"}}, {"d.csv", "--x-col", "3"},
     "d.csv:1: no column 3 (x): the line has 2 fields"},
    {"column_zero", {{"d.csv", kGood}}, {"d.csv", "--y-col", "0"}, "columns are numbered from 1"},
    {"empty_column_name", {{"d.csv", kGood}}, {"d.csv", "--y-col", ""}, "--y-col: the column is empty"},
    {"empty_column_joined", {{"d.csv", kGood}}, {"d.csv", "--x-col="}, "--x-col: the column is empty"},
    {"same_column_by_name", {{"d.csv", kGood}}, {"d.csv", "--y-col", "y", "--x-col", "y"},
     "d.csv: y and x would both be column 1"},
    {"same_column_by_number_and_name", {{"d.csv", kGood}}, {"d.csv", "--y-col", "2", "--x-col", "x"},
     "d.csv: y and x would both be column 2"},
    {"x_column_onto_the_usual_y", {{"d.csv", kGood}}, {"d.csv", "--x-col", "1"},
     "d.csv: y and x would both be column 1"},
    {"standard_input_twice", {}, {"-", "-"}, "standard input can be only one"},
    {"bad_option_value", {{"d.csv", kGood}}, {"d.csv", "--alpha", "0.3x"},
     "--alpha: '0.3x' is not a number"},
    {"missing_model_values", {{"d.csv", kGood}}, {"d.csv", "--phi", "1", "--beta", "0"},
     "missing --sigma-eta, --sigma-eps, --alpha, --a0, --p0", false},
    {"unknown_option", {{"d.csv", kGood}}, {"d.csv", "--gamma", "1"}, "unknown option --gamma"},
    {"option_without_value", {{"d.csv", kGood}}, {"d.csv", "--lib"}, "--lib needs a value", false},
    {"no_input", {}, {}, "give one file with columns y and x"},
    {"no_such_library", {{"d.csv", kGood}}, {"d.csv", "--lib", "nothing.so"},
     "nothing.so: cannot open"},
    {"library_of_another_machine", {{"d.csv", kGood}, {"lib.so", foreign_elf()}},
     {"d.csv", "--lib", "lib.so"}, kNotALibrary},
    {"library_that_is_text", {{"d.csv", kGood}, {"lib.so", "not a library\n"}},
     {"d.csv", "--lib", "lib.so"}, "(it is neither an ELF nor a Windows file)"},
    {"library_error_in_its_words", {{"d.csv", kGood}}, {"d.csv", "--lib", ERROR_LIBRARY},
     ": FnKalmanFil_GarchSt(): refused by the test library"},
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class BadInput : public RunnerTest, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, MessageAndNoFileChanged)
{
    const BadCase &c = GetParam();
    std::vector<std::string> inputs = {"out.csv"};
    for (const auto &f : c.files) {
        write(f.first, f.second);
        inputs.push_back(f.first);
    }
    write("out.csv", "an earlier result\n");
    std::vector<std::string> args = c.with_model ? with_model(c.args) : c.args;
    // The output after a "--" would be a file name, not an option.
    args.insert(args.begin(), {"-o", "out.csv"});

    const Ran r = run(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(dir_ / "out.csv"), "an earlier result\n");
    for (const auto &f : c.files)
        EXPECT_EQ(slurp(dir_ / f.first), f.second) << f.first;
    EXPECT_EQ(extra_files(inputs), std::vector<std::string>{});
}

std::string bad_name(const testing::TestParamInfo<BadCase> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Runner, BadInput, testing::ValuesIn(kBadCases), bad_name);

// A message shows a long field by its first characters, its place and its
// length, not whole.
TEST_F(RunnerTest, LongFieldIsCutInTheMessage)
{
    const std::string field(1000000, 'a');
    for (const std::string &data : {"y,x\n1,1\n2," + field + "\n", "y," + field + "\n1,1\n"}) {
        write("d.csv", data);
        const std::vector<std::string> columns = {"--y-col", "y", "--x-col", "x"};
        std::vector<std::string> args = with_model({"d.csv"});
        if (data[0] == 'y' && data[2] != 'x')
            args.insert(args.end(), columns.begin(), columns.end());
        const Ran r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_LT(r.err.size(), 200u) << r.err.substr(0, 300);
        EXPECT_NE(r.err.find("aaaaaaaa... (1000000 characters)"), std::string::npos)
            << r.err.substr(0, 300);
    }
}

// A line past the reader's limit (16 MiB), a long one or endless bytes of
// a device, is a one-line error naming the file and the line; the earlier
// output stays and nothing is left beside it.
TEST_F(RunnerTest, LineOverTheLimitIsAnError)
{
    write("long.csv", "y,x\n1,1\n" + std::string((std::size_t(1) << 24) + 1, '7') + ",1\n");
    write("out.csv", "an earlier result\n");
    std::vector<std::pair<std::string, std::string>> cases = {
        {"long.csv", "long.csv:3: the line is longer than 16777216 bytes (16 MiB)"}};
#if !defined(_WIN32)
    cases.push_back({"/dev/zero", "/dev/zero:1: the line is longer than 16777216 bytes"});
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const Ran r = run_from_shell(with_model({c.first, "-o", "out.csv"}), "");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(slurp(dir_ / "out.csv"), "an earlier result\n");
        EXPECT_EQ(extra_files({"long.csv", "out.csv"}), std::vector<std::string>{});
    }
}

#if !defined(_WIN32)
// Files past 2 GiB (sparse: they cost no disk) are opened, read and
// replaced on every build, the 32-bit ones too: read up to the fault in
// them, written over by a whole table.
TEST_F(RunnerTest, FilesPastTwoGibibytes)
{
    const off_t big = (off_t(1) << 31) + 4096;
    struct Case {
        const char *name;
        std::string head;              // the file's first bytes, zeros after them
        std::vector<std::string> args; // before the model
        int status;
        std::string message;           // in standard error; none when empty
    } cases[] = {
        {"input", "y,x\n1,1\n", {"big.csv", "-o", "out.csv"}, 1,
         "big.csv:3: the line is longer than 16777216 bytes"},
        {"second_input", "1\n1\n", {"y.txt", "big.csv", "-o", "out.csv"}, 1,
         "big.csv:3: the line is longer than 16777216 bytes"},
        {"output", "an earlier result\n", {"d.csv", "-o", "big.csv"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write("d.csv", kGood);
        write("y.txt", "1\n2\n");
        write("big.csv", c.head);
        ASSERT_EQ(::truncate(path("big.csv").c_str(), big), 0) << std::strerror(errno);
        const Ran r = run_from_shell(with_model(c.args), "");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        if (c.status == 0) {
            EXPECT_EQ(slurp(dir_ / "big.csv").rfind("t,v,K,invF,h,a,P\n0,", 0), 0u);
        } else {
            EXPECT_EQ(fs::file_size(dir_ / "big.csv"), std::uintmax_t(big));
        }
        fs::remove(dir_ / "big.csv");
        fs::remove(dir_ / "out.csv");
    }
}

// --lib NAME is the file NAME in the current folder, for the runner's own
// check and for the loader alike: a library of that name on the loader's
// search path is not the one loaded.
TEST_F(RunnerTest, LibraryNameIsAPathFromTheCurrentFolder)
{
    write("d.csv", kGood);
    fs::create_directories(dir_ / "elsewhere");
    fs::copy_file(LIBRARY, dir_ / "elsewhere" / "named.so");
    fs::copy_file(ERROR_LIBRARY, dir_ / "named.so");
    struct Case {
        const char *name;
        std::string lib;
        int status;
        std::string message;
    } cases[] = {
        {"name_alone", "named.so", 1, "FnKalmanFil_GarchSt(): refused by the test library"},
        {"dot_slash", "./named.so", 1, "FnKalmanFil_GarchSt(): refused by the test library"},
        {"in_a_folder", "elsewhere/named.so", 0, ""},
        {"absent_here", "absent.so", 1, "absent.so: cannot open"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Ran r = run_from_shell(with_model({"d.csv", "--lib", c.lib}), "",
                                     "LD_LIBRARY_PATH=elsewhere");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
}
#endif

// The safety of the output file, one rule per test.

// An existing output is replaced whole, every time (on Windows too, where
// a plain rename does not replace), and a file that happens to have the
// name a temporary might have is left alone.
TEST_F(RunnerTest, ExistingOutputIsReplaced)
{
    const Data d = sample(30);
    write("d.csv", csv_with_header(d));
    write("out.csv", std::string(100000, 'z'));
    write("out.csv.tmp", "someone's file\n");
    for (int i = 0; i < 2; ++i) {
        const Ran r = run(with_model({"d.csv", "-o", "out.csv"}));
        ASSERT_EQ(r.status, 0) << r.err;
        check_table(slurp(dir_ / "out.csv"), core(d, kParams));
    }
    EXPECT_EQ(slurp(dir_ / "out.csv.tmp"), "someone's file\n");
    EXPECT_EQ(extra_files({"d.csv", "out.csv", "out.csv.tmp"}), std::vector<std::string>{});
}

// A link is written through: its target gets the table, the link stays;
// a link to nowhere is refused and creates nothing. (Under wine the links
// are Unix ones, which Windows calls follow but never report as links.)
TEST_F(RunnerTest, LinkOutputWritesItsTarget)
{
    const Data d = sample(5);
    write("d.csv", csv_with_header(d));
    write("target.csv", "old\n");
    // The links go at the end: under wine the folder could not be cleared
    // of them (a Unix link is deleted with its target, or not at all).
    struct Tidy {
        std::string dir;
        std::vector<std::string> links;
        ~Tidy()
        {
            for (const std::string &l : links)
                remove_link(dir, l);
        }
    } tidy{dir_.string(), {}};
    if (!make_symlink(dir_.string(), "target.csv", "link.csv"))
        GTEST_SKIP() << "this system makes no symbolic links for this user";
    tidy.links.push_back("link.csv");
    ASSERT_EQ(final_name(path("link.csv")), "target.csv");
    Ran r = run(with_model({"d.csv", "-o", "link.csv"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(final_name(path("link.csv")), "target.csv");
#if !defined(_WIN32)
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
#endif
    check_table(slurp(dir_ / "target.csv"), core(d, kParams));

    ASSERT_TRUE(make_symlink(dir_.string(), "nowhere/x.csv", "dangling.csv"));
    tidy.links.push_back("dangling.csv");
    r = run(with_model({"d.csv", "-o", "dangling.csv"}));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("dangling.csv: a symbolic link that leads to no file"), std::string::npos)
        << r.err;
    // Still leading nowhere: not replaced by a file of that name.
    EXPECT_EQ(final_name(path("dangling.csv")), "");
#if !defined(_WIN32)
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.csv"));
#endif
    EXPECT_EQ(final_name(path("link.csv")), "target.csv");
    EXPECT_EQ(extra_files({"d.csv", "target.csv", "link.csv", "dangling.csv"}),
              std::vector<std::string>{});
    // Both links are still there to be removed: under wine, the one sign
    // that a link leading nowhere was neither replaced nor deleted.
    tidy.links.clear();
    EXPECT_TRUE(remove_link(dir_.string(), "dangling.csv"));
    EXPECT_TRUE(remove_link(dir_.string(), "link.csv"));
}

// Hostile outputs, one table for the runners and the package
// (hostile_outputs.txt, which says what each case is): each run from a
// shell in a fresh folder; what is refused says why and changes nothing,
// what is written goes where the name leads and changes nothing else.
struct TableCase {
    std::string name, where, prefix, inputs, output, redirections, expect;
};

struct Table {
    std::string setup, snapshot;
    std::vector<TableCase> cases;
};

std::string trim(const std::string &s)
{
    const std::size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

Table read_table(const std::string &file)
{
    std::istringstream in(slurp(file));
    Table t;
    std::string line, section;
    while (std::getline(in, line)) {
        if (line == "[setup]" || line == "[snapshot]" || line == "[cases]") {
            section = line;
        } else if (section == "[setup]") {
            t.setup += line + "\n";
        } else if (section == "[snapshot]") {
            t.snapshot += line + "\n";
        } else if (section == "[cases]" && !line.empty() && line[0] != '#') {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '|');)
                f.push_back(trim(field));
            if (line.back() == '|')
                f.push_back("");
            EXPECT_EQ(f.size(), 7u) << line;
            if (f.size() == 7)
                t.cases.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
        }
    }
    return t;
}

// This build's name in the table's where.
#if defined(_WIN32)
const char kFrontEnd[] = "wine";
#else
const char kFrontEnd[] = "posix";
#endif

bool runs_here(const std::string &where)
{
    if (where == "all")
        return true;
    std::istringstream words(where);
    for (std::string w; std::getline(words, w, ',');)
        if (trim(w) == kFrontEnd)
            return true;
    return false;
}

// As many ".." as lead from the folder to the root.
std::string up_to_root(const fs::path &dir)
{
    std::string s;
    for (const fs::path &part : fs::absolute(dir).relative_path())
        if (!part.empty())
            s += "../";
    return s;
}

TEST_F(RunnerTest, HostileOutputsFromTheTable)
{
    const Table table = read_table(HOSTILE_TABLE);
    ASSERT_FALSE(table.cases.empty());
    const fs::path runner(RUNNER), library(LIBRARY);
    std::string copy_files = std::string(RUNNER) + " " + LIBRARY;
#if defined(_WIN32)
    copy_files += " " + (library.parent_path() / "OXWIN.dll").string();
#endif
    const std::string token = std::to_string(
        std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
    int ran = 0;
    for (const TableCase &c : table.cases) {
        if (!runs_here(c.where))
            continue;
        SCOPED_TRACE(c.name);
        const fs::path dir = dir_ / c.name;
        fs::create_directories(dir);
        const std::string tag = token + "-" + c.name;
        const std::string env =
            "umask 022\nUP=" + quote(up_to_root(dir)) + "\nSHM=/dev/shm/zantrel-test-" + tag +
            "\nPROCX=/proc_zantrel_test-" + tag + "\nDEVX=/dev_zantrel_test-" + tag +
            "\nLIBRARY=" + quote(LIBRARY) + "\nLIB=" + quote(library.filename().string()) +
            "\nCOPY_FILES=" + quote(copy_files) + "\n";
        Ran r = shell(env + table.setup, dir);
        ASSERT_EQ(r.status, 0) << "setup: " << r.err;
        const bool written = c.expect.rfind("writes: ", 0) == 0;
        std::string file, mode;
        if (written) {
            std::istringstream words(c.expect.substr(8));
            words >> file >> mode;
        }
        std::string command = runner_words();
        std::string inputs = c.inputs;
        if (inputs.rfind("COPY", 0) == 0) {
            command = runner_words("bin/" + runner.filename().string());
            inputs = inputs.substr(4);
        }
        command += " " + inputs + (c.output == "-" ? "" : " -o " + c.output);
        for (const std::string &m : kModel)
            command += " " + m;
        const std::string target = "\"" + file + "\"";
        r = shell(env + table.snapshot + "excl=$([ -z " + target + " ] || realpath -m -- " + target + ")\nsnap \"$excl\" >before.snap\n" +
                  c.prefix + " " + command +
                  " >shell-stdout.run 2>shell-stderr.run </dev/null " + c.redirections +
                  "\nstatus=$?\ncat shell-stderr.run >&2\nsnap \"$excl\" >after.snap\n"
                  "if [ -n " + target + " ]; then head -n 1 " + target + " >&2; stat -c %a " +
                  target + " >&2; fi\n"
                  "cmp -s before.snap after.snap || diff before.snap after.snap >&2\n"
                  "rm -rf \"$PROCX\" \"$DEVX\" \"$SHM\" *.snap shell-std*.run\nexit $status",
                  dir);
        ++ran;
        if (written) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("t,v,K,invF,h,a,P\n"), std::string::npos) << r.err;
#if !defined(_WIN32)
            if (!mode.empty()) {
                EXPECT_NE(r.err.find("\n" + mode + "\n"), std::string::npos) << r.err;
            }
#endif
        } else {
            EXPECT_NE(r.status, 0) << r.err;
            const std::string words = c.expect.substr(c.expect.find(':') + 2);
            EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
        }
        // What changed, as diff shows it: nothing.
        EXPECT_EQ(r.err.find("\n> "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\n< "), std::string::npos) << r.err;
        // A folder that holds a link into wine's Unix world is removed by
        // the shell (wine deletes a link's target).
        shell("rm -rf " + quote(c.name));
    }
    EXPECT_GT(ran, 0);
}

// Names as long as the system allows (255 bytes on the usual systems): the
// temporary's name is short, so they are written whether or not the file
// is there already.
TEST_F(RunnerTest, LongestNamesAreWritten)
{
    const Data d = sample(4);
    write("d.csv", csv_with_header(d));
    for (std::size_t n : {248, 251, 255}) {
        const std::string name(n, 'n');
        SCOPED_TRACE(n);
        for (int i = 0; i < 2; ++i) {
            const Ran r = run(with_model({"d.csv", "-o", name}));
            ASSERT_EQ(r.status, 0) << r.err;
            check_table(slurp(dir_ / name), core(d, kParams));
        }
        fs::remove(dir_ / name);
    }
    EXPECT_EQ(extra_files({"d.csv"}), std::vector<std::string>{});
}

#if !defined(_WIN32)
// A run ended by a signal while its temporary is open leaves nothing, also
// when killed outright (the temporary has no name yet, or the handler
// removes it); a signal ignored when the run began (nohup) stays harmless
// and the run ends well. The runner waits to open its input, a pipe with
// no writer, with the temporary made, and is sent the signal.
TEST_F(RunnerTest, SignalsLeaveNothingBehind)
{
    write("out.csv", "an earlier result\n");
    write("d.csv", kGood);
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
    struct Case {
        const char *signal;
        bool ignored;
    };
    for (const Case c : {Case{"INT", false}, Case{"TERM", false}, Case{"HUP", false},
                         Case{"KILL", false}, Case{"HUP", true}, Case{"TERM", true}}) {
        SCOPED_TRACE(std::string(c.signal) + (c.ignored ? " (ignored)" : ""));
        std::string runner;
        for (const char *const *w = kEmulatorWords; *w; ++w)
            runner += std::string("'") + *w + "' ";
        runner += "'" RUNNER "' in.fifo --phi 1 --sigma-eta 1 --sigma-eps 1 --beta 0 --alpha 0 "
                  "--a0 0 --p0 1 -o out.csv";
        // Job control, so that the runner's Ctrl-C is not ignored as a
        // background job's is; the temporary shows in the folder, or as a
        // descriptor of a file with no name.
        const std::string script =
            "set -m\ncd '" + dir_.string() + "' || exit 9\n" +
            (c.ignored ? "trap '' " + std::string(c.signal) + "\n" : "") + runner +
            " 2>/dev/null &\npid=$!\n"
            // The run's own temporary: a file of this folder, named or open
            // with no name (an emulator has unnamed files of its own
            // elsewhere); looked for until seen once, not seen again.
            "made() { ls -A | grep -q '^[.]' || ls -l /proc/$pid/fd 2>/dev/null | "
            "grep -qF \"$PWD/\"; }\n"
            "i=0; while [ $i -lt 200 ] && ! made; do sleep 0.05; i=$((i+1)); done\n"
            "[ $i -lt 200 ] || { kill -9 $pid; exit 3; }\n"
            "kill -" + std::string(c.signal) + " $pid\n" +
            (c.ignored ? "sleep 0.3\nkill -0 $pid || exit 5\ncat d.csv >in.fifo\n"
                         "wait $pid || exit 6\n"
                       : "wait $pid\n[ $? -gt 128 ] || exit 4\n");
        std::ofstream(dir_ / "signal.sh") << script;
        EXPECT_EQ(std::system(("bash '" + path("signal.sh") + "'").c_str()), 0);
        if (c.ignored)
            EXPECT_EQ(slurp(dir_ / "out.csv").rfind("t,v,K,invF,h,a,P\n", 0), 0u);
        else
            EXPECT_EQ(slurp(dir_ / "out.csv"), "an earlier result\n");
        EXPECT_EQ(extra_files({"out.csv", "in.fifo", "signal.sh", "d.csv"}),
                  std::vector<std::string>{});
    }
}
#endif

// A write past the size limit (ulimit -f 20, 20 KB) fails with a message
// instead of ending the run unannounced, and the temporary goes; the
// earlier output stays.
TEST_F(RunnerTest, SizeLimitIsAnErrorNotAKill)
{
    write("d.csv", csv_with_header(sample(2000)));
    write("out.csv", "an earlier result\n");
    const Ran r = run_from_shell(with_model({"d.csv", "-o", "out.csv"}), "", "ulimit -f 20;");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("out.csv: cannot write: "), std::string::npos) << r.err;
#if !defined(_WIN32)
    EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
#endif
    EXPECT_EQ(slurp(dir_ / "out.csv"), "an earlier result\n");
    EXPECT_EQ(extra_files({"d.csv", "out.csv"}), std::vector<std::string>{});
}

// Two runs onto one output at once: both succeed, and the file is one of
// the two tables, whole.
TEST_F(RunnerTest, ConcurrentRunsLeaveOneWholeTable)
{
    const Data a = sample(20000), b = sample(15000);
    write("a.csv", csv_with_header(a));
    write("b.csv", csv_with_header(b));
    const std::vector<std::vector<double>> want_a = core(a, kParams), want_b = core(b, kParams);
    for (int trial = 0; trial < 3; ++trial) {
        Ran ra, rb;
        std::thread ta([&] { ra = run(with_model({"a.csv", "-o", "out.csv"}), "", RUNNER, "a-"); });
        std::thread tb([&] { rb = run(with_model({"b.csv", "-o", "out.csv"}), "", RUNNER, "b-"); });
        ta.join();
        tb.join();
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        const std::string csv = slurp(dir_ / "out.csv");
        const std::size_t lines = std::count(csv.begin(), csv.end(), '\n');
        ASSERT_TRUE(lines == a.y.size() + 1 || lines == b.y.size() + 1) << lines << " lines";
        check_table(csv, lines == a.y.size() + 1 ? want_a : want_b);
        EXPECT_EQ(extra_files({"a.csv", "b.csv", "out.csv"}), std::vector<std::string>{});
    }
}

// Without --lib the runner loads the library in the folder of its own
// file, whatever folder it was started from and however it was named.
TEST_F(RunnerTest, LoadsTheLibraryBesideItself)
{
    write("d.csv", kGood);
    const fs::path runner(RUNNER), library(LIBRARY);
    fs::create_directory(dir_ / "bin");
    fs::copy_file(runner, dir_ / "bin" / runner.filename());
    fs::copy_file(ERROR_LIBRARY, dir_ / "bin" / library.filename());
#if defined(_WIN32)
    // The test library imports its service from the host's OXWIN.DLL.
    fs::copy_file(library.parent_path() / "OXWIN.dll", dir_ / "bin" / "OXWIN.dll");
#endif
    const std::string copy = (dir_ / "bin" / runner.filename()).string();
    Ran r = run(with_model({"d.csv", "--verbose"}), "", copy);
    EXPECT_NE(r.status, 0);
    // The path as the system spells it (under wine: Z:\...\bin\zantrel.dll).
    const std::string name = library.filename().string();
    std::string first = r.err.substr(0, r.err.find_first_of("\r\n"));
    EXPECT_EQ(first.rfind("zantrel-run: library ", 0), 0u) << r.err;
    const std::string tail = first.substr(first.size() - std::min(first.size(), name.size() + 4));
    EXPECT_TRUE(tail == "bin/" + name || tail == "bin\\" + name) << r.err;
    EXPECT_NE(r.err.find("refused by the test library"), std::string::npos) << r.err;
#if !defined(_WIN32)
    // Found through PATH, with no folder in argv[0].
    if (!kEmulatorWords[0]) {
        r = run(with_model({"PATH=" + (dir_ / "bin").string(), runner.filename().string(), "d.csv"}),
                "", "/usr/bin/env");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("refused by the test library"), std::string::npos) << r.err;
    }
#endif
}

} // namespace
