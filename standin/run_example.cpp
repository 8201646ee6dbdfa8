// Runs the worked example through a real deliverable, loaded and called as
// the host does, and prints the 6 x 3 result.
#include <cstdio>

#include "standin.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    const standin::Host host(argv[1]);
    if (!host.ok()) {
        std::fprintf(stderr, "%s: cannot load: %s\n", argv[1], host.load_error().c_str());
        return 1;
    }

    using standin::matrix;
    using standin::row;
    using standin::scalar;
    // y; phi, sigma_eta, sigma_eps, beta, alpha; x; (P_0; a_0)
    const standin::Outcome out = host.call({row({1, 2, 0.5}), scalar(0.5), scalar(1), scalar(1),
                                            scalar(0.5), scalar(0.25), row({1, 1, 2}),
                                            matrix(2, 1, {1, 0})});
    if (!out.returned || !out.allocated) {
        for (const standin::Event &e : out.events)
            if (e.kind == standin::Event::kError)
                std::fprintf(stderr, "%s\n", e.message.c_str());
        std::fprintf(stderr, "the call did not complete\n");
        return 1;
    }

    static const char *const names[] = {"v", "K", "1/F", "h", "a", "P"};
    std::printf("%s: %d x %d result\n", argv[1], out.rows, out.cols);
    for (int r = 0; r < out.rows; ++r) {
        std::printf("%-4s", r < 6 ? names[r] : "?");
        for (double v : out.result[r])
            std::printf(" %22.17g", v);
        std::printf("\n");
    }
    return 0;
}
