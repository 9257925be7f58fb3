// Parses and evaluates arbitrary text as an expression, with the constants and
// caller functions that rate control supplies, under a small step budget.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/eval.h"

namespace {

double scale(void* opaque, double a) { return a * *static_cast<const double*>(opaque); }
double blend(void* opaque, double a, double b) {
    return a + b * *static_cast<const double*>(opaque);
}

const char* const const_names[] = {"PI", "E", "tex", "qComp", "iTex", "isI", nullptr};
const double const_values[] = {3.14159265358979, 2.71828182845905, 1e5, 0.5, 300, 1};
const char* const func1_names[] = {"bits2qp", "qp2bits", nullptr};
const TqFunc2 func2[] = {blend};
const char* const func2_names[] = {"mix", nullptr};
const TqFunc1 func1[] = {scale, scale};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* error = nullptr;
    TqExpr* e = tq_parse(text.c_str(), const_names, func1, func1_names, func2, func2_names,
                         &error);
    if (!e)
        return 0;
    double factor = 10;
    bool exhausted = false;
    // Two runs: registers and the budget must start afresh each time.
    const double a = tq_parse_eval_limited(e, const_values, &factor, 100000, &exhausted);
    const double b = tq_parse_eval_limited(e, const_values, &factor, 100000, &exhausted);
    tq_eval_free(e);
    // The same evaluation twice gives the same value (NaN included).
    if (!(a == b || (a != a && b != b)))
        __builtin_trap();
    return 0;
}
