// zantrel-run as a user runs it: input files in, CSV (and PNG) out, or a
// clear message and nothing written.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

    Ran run(const std::vector<std::string> &args) const
    {
        // A cross-built runner started from the build machine's shell goes
        // through the same emulator as this test.
        std::vector<std::string> command(std::begin(kEmulatorWords), std::end(kEmulatorWords) - 1);
        command.push_back(RUNNER);
        command.insert(command.end(), args.begin(), args.end());
        const int status =
            start_program(dir_.string(), command, path("stdout.txt"), path("stderr.txt"));
        return {status, slurp(dir_ / "stdout.txt"), slurp(dir_ / "stderr.txt")};
    }

    // Files in the folder apart from the given inputs and the captures.
    std::vector<std::string> extra_files(const std::vector<std::string> &inputs) const
    {
        std::vector<std::string> extra;
        for (const fs::directory_entry &e : fs::directory_iterator(dir_)) {
            const std::string n = e.path().filename().string();
            bool known = n == "stdout.txt" || n == "stderr.txt";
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
    bool to_stdout;
    bool explicit_library;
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
    {"two_columns_csv_header", csv_with_header, nullptr, false, false},
    {"two_columns_blanks_crlf", blanks_crlf, nullptr, false, true},
    {"one_column_each", y_column, x_column, true, false},
};

void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }

class Layouts : public RunnerTest, public testing::WithParamInterface<Layout> {};

TEST_P(Layouts, TableEqualsCoreBitForBit)
{
    const Layout &l = GetParam();
    const Data d = sample(40);
    write("data.txt", l.first(d));
    std::vector<std::string> args = {"data.txt"};
    if (l.second) {
        write("x.txt", l.second(d));
        args.push_back("x.txt");
    }
    if (!l.to_stdout)
        args.insert(args.end(), {"-o", "out.csv"});
    if (l.explicit_library)
        args.insert(args.end(), {"--lib", LIBRARY});

    const Ran r = run(with_model(args));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string csv = l.to_stdout ? r.out : slurp(dir_ / "out.csv");
    if (!l.to_stdout) {
        EXPECT_EQ(r.out, "");
    }
    check_table(csv, core(d, kParams));
}

INSTANTIATE_TEST_SUITE_P(Runner, Layouts, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout> &i) { return i.param.name; });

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

TEST_F(RunnerTest, PlotIsAPng)
{
    write("data.csv", csv_with_header(sample(60)));
    const Ran r = run(with_model({"data.csv", "--plot", "pass.png", "-o", "out.csv"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = slurp(dir_ / "pass.png");
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_TRUE(fs::exists(dir_ / "out.csv"));
    EXPECT_EQ(extra_files({"data.csv", "pass.png", "out.csv"}), std::vector<std::string>{})
        << "temporary files left behind";
}

TEST_F(RunnerTest, HelpNamesEveryOption)
{
    const Ran r = run({"--help"});
    ASSERT_EQ(r.status, 0);
    for (const char *opt : {"--phi", "--sigma-eta", "--sigma-eps", "--beta", "--alpha", "--a0",
                            "--p0", "--lib", "--output", "--loglik", "--plot", "t,v,K,invF,h,a,P"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// Bad input: a message naming what is wrong, a failing exit, and neither
// the table nor the plot written.
struct BadCase {
    const char *name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args; // before the model options and the outputs
    std::string message;           // fragment of standard error
    bool with_model = true;
};

const std::string kGood = "y,x\n1,1\n2,0.5\n";

const BadCase kBadCases[] = {
    {"bad_number", {{"d.csv", "y,x\n1,2\n3,abc\n"}}, {"d.csv"},
     "d.csv:3: field 2 (x) 'abc' is not a number"},
    {"missing_field", {{"d.csv", "1,2\n3\n"}}, {"d.csv"},
     "d.csv:2: expected 2 fields (y, x), found 1"},
    {"empty_field", {{"d.csv", "1,2\n,4\n"}}, {"d.csv"}, "d.csv:2: field 1 (y) is empty"},
    {"extra_field", {{"d.txt", "1 2 3\n"}}, {"d.txt"},
     "d.txt:1: expected 2 fields (y, x), found 3"},
    {"line_numbers_count_blank_lines", {{"d.csv", "y,x\n\n1,2\n\n3,q\n"}}, {"d.csv"},
     "d.csv:5: field 2 (x) 'q' is not a number"},
    {"header_in_the_middle", {{"d.csv", "1,2\ny,x\n"}}, {"d.csv"},
     "d.csv:2: field 1 (y) 'y' is not a number"},
    {"trailing_junk", {{"d.csv", "1,2\n3,4.5e\n"}}, {"d.csv"}, "d.csv:2: field 2 (x) '4.5e'"},
    {"out_of_range", {{"d.csv", "1e999,1\n"}}, {"d.csv"},
     "d.csv:1: field 1 (y) '1e999' is out of range"},
    {"empty_file", {{"d.csv", ""}}, {"d.csv"}, "d.csv: no data (empty file)"},
    {"blank_file", {{"d.csv", "\n  \n"}}, {"d.csv"}, "d.csv: no data (empty file)"},
    {"header_only", {{"d.csv", "y,x\n"}}, {"d.csv"}, "d.csv: no data after the header line"},
    {"mismatched_lengths", {{"y.txt", "1\n2\n3\n"}, {"x.txt", "1\n1\n"}}, {"y.txt", "x.txt"},
     "y.txt has 3 values of y but x.txt has 2 values of x"},
    {"second_file_bad", {{"y.txt", "1\n2\n"}, {"x.txt", "x\n1\none\n"}}, {"y.txt", "x.txt"},
     "x.txt:3: field 1 (x) 'one' is not a number"},
    {"one_column_alone", {{"y.txt", "1\n2\n"}}, {"y.txt"},
     "y.txt:1: expected 2 fields (y, x), found 1"},
    {"no_such_file", {}, {"absent.csv"}, "absent.csv: cannot open"},
    {"bad_option_value", {{"d.csv", kGood}}, {"d.csv", "--alpha", "0.3x"},
     "--alpha: '0.3x' is not a number"},
    {"missing_model_values", {{"d.csv", kGood}}, {"d.csv", "--phi", "1", "--beta", "0"},
     "missing --sigma-eta, --sigma-eps, --alpha, --a0, --p0", false},
    {"unknown_option", {{"d.csv", kGood}}, {"d.csv", "--gamma", "1"}, "unknown option --gamma"},
    {"no_input", {}, {}, "give one file with columns y and x"},
    {"library_does_not_load", {{"d.csv", kGood}}, {"d.csv", "--lib", "nothing.so"},
     "nothing.so: cannot load"},
    {"library_error_in_its_words", {{"d.csv", kGood}}, {"d.csv", "--lib", ERROR_LIBRARY},
     ": FnKalmanFil_GarchSt(): refused by the test library"},
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class BadInput : public RunnerTest, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, MessageAndNothingWritten)
{
    const BadCase &c = GetParam();
    std::vector<std::string> inputs;
    for (const auto &f : c.files) {
        write(f.first, f.second);
        inputs.push_back(f.first);
    }
    std::vector<std::string> args = c.with_model ? with_model(c.args) : c.args;
    args.insert(args.end(), {"-o", "out.csv", "--plot", "out.png"});

    const Ran r = run(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(extra_files(inputs), std::vector<std::string>{});
}

// A table or plot that cannot be written leaves nothing behind either.
TEST_F(RunnerTest, UnwritableOutput)
{
    write("d.csv", kGood);
    const struct {
        std::vector<std::string> outputs;
        std::string message;
    } cases[] = {
        {{"-o", "no/such/dir/out.csv", "--plot", "out.png"}, "no/such/dir/out.csv: cannot write"},
        {{"-o", "out.csv", "--plot", "no/such/dir/out.png"}, "no/such/dir/out.png: cannot write"},
        {{"-o", "out.csv", "--plot", "a$b.png"}, "a$b.png: a plot file name may not contain"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = with_model({"d.csv"});
        args.insert(args.end(), c.outputs.begin(), c.outputs.end());
        const Ran r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(extra_files({"d.csv"}), std::vector<std::string>{});
    }
}

std::string bad_name(const testing::TestParamInfo<BadCase> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Runner, BadInput, testing::ValuesIn(kBadCases), bad_name);

} // namespace
