// The expression evaluator: numbers and suffixes, precedence against a reference
// tree, functions, registers, loops and their step budget, and every error text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>

#include "codec/eval.h"
#include "util/log.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

struct ExprFree {
    void operator()(TqExpr* e) const noexcept { tq_eval_free(e); }
};
using ExprPtr = std::unique_ptr<TqExpr, ExprFree>;

const char* const option_names[] = {"PI", "E", "QP2LAMBDA", nullptr};
const double option_values[] = {std::numbers::pi, std::numbers::e, 118.0};

// Evaluates with the option system's constants; NaN on any failure.
double ev(const char* text) {
    return tq_eval2(text, option_values, option_names, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr);
}

// The error text of a failed parse, or null when it parses.
const char* parse_error(const char* text, const char* const* names = option_names) {
    const char* error = nullptr;
    ExprPtr e{tq_parse(text, names, nullptr, nullptr, nullptr, nullptr, &error)};
    return e ? nullptr : error;
}

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Collects log lines, so tests can see exactly what the evaluator reported.
std::string captured;
void capture(void*, int level, const char* fmt, va_list vl) {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, vl);
    captured += std::to_string(level) + ":" + line;
}
struct CaptureLog {
    CaptureLog() {
        captured.clear();
        av_log_set_callback(capture);
    }
    ~CaptureLog() { av_log_set_callback(nullptr); }
};

TEST(EvalNumbers, DecimalsSuffixesAndBytes) {
    const struct {
        const char* text;
        double want;
    } cases[] = {
        {"2*25", 50},
        {"1e5", 100000},
        {"1E3", 1000},
        {"1.5e-3", 1.5e-3},
        {"1e+2", 100},
        {".5", 0.5},
        {"5.", 5},
        {"007", 7},
        {"1k", 1000},
        {"1K", 1000},
        {"1.5M", 1.5e6},
        {"5m", 0.005},   // as exact as the decimal text
        {"3u", 3e-6},
        {"2n", 2e-9},
        {"1G", 1e9},
        {"1T", 1e12},
        {"1P", 1e15},
        {"1E", 1e18},    // no exponent digits: E is the exa suffix
        {"1Y", 1e24},
        {"1y", 1e-24},
        {"7c", 0.07},
        {"1h", 100},
        {"2e3k", 2e6},
        {"1Ki", 1024},
        {"1ki", 1024},
        {"3Mi", 3.0 * 1048576},
        {"1Gi", 1073741824.0},
        {"1KiB", 8192},
        {"1kB", 8000},
        {"1B", 8},
        {"0.5KiB", 4096},
        {"1e400", HUGE_VAL},
        {"1e-400", 0},
        {"0.0000000001e-320", 0},
        {"100000000000000000000e300", HUGE_VAL},
        {"4e-320", std::strtod("4e-320", nullptr)},  // subnormal, not flushed
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(same(ev(c.text), c.want)) << c.text << " = " << ev(c.text);
}

TEST(EvalNumbers, DecimalReadingMatchesStrtod) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        char text[64];
        const double v = std::ldexp(static_cast<double>(rng()) + 1, static_cast<int>(rng() % 200) - 100);
        std::snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.6f", v);
        EXPECT_EQ(ev(text), std::strtod(text, nullptr)) << text;
    }
}

TEST(EvalNumbers, OnlyDecimalForms) {
    for (const char* text : {"0x10", "inf", "nan", "1e", "1i", "1.2.3", "1KiBB", "1kk", "1e+"})
        EXPECT_TRUE(std::isnan(ev(text))) << text;
}

TEST(EvalGrammar, PrecedenceAndSigns) {
    const struct {
        const char* text;
        double want;
    } cases[] = {
        {"2^3^2", 64},     // left to right
        {"-2^2", -4},      // the sign applies to the whole power
        {"(-2)^2", 4},
        {"2^-1", 0.5},
        {"2^-1^2", 0.25},  // (2^-1)^2
        {"-2^-2", -0.25},
        {"+3", 3},
        {"1+2*3", 7},
        {"2*3^2", 18},
        {"(1+2)*3", 9},
        {"8/2/2", 2},
        {"8/2*2", 8},
        {"2-3-4", -5},
        {"2-3+4", 3},
        {"1+-2", -1},
        {"2*-3", -6},
        {"-2*-3", 6},
        {"2/-4", -0.5},
        {"-(1+2)", -3},
        {"1;2", 2},
        {"1+1;2*3;4-1", 3},
        {"(1;5)*2", 10},
        {" 2 * 25 ", 50},
        {"\t1\n+\r2 ", 3},
        {"1 0 0", 100},  // white space goes before parsing
        {"s in ( 0 )", 0},
        {"2*PI", 2 * std::numbers::pi},
        {"E^2", std::numbers::e * std::numbers::e},
        {"QP2LAMBDA*2", 236},
        {"1/0", HUGE_VAL},
        {"-1/0", -HUGE_VAL},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(same(ev(c.text), c.want)) << c.text << " = " << ev(c.text);
    EXPECT_TRUE(std::isnan(ev("0/0")));
    EXPECT_TRUE(std::signbit(ev("-0")));
}

// A random binary tree is printed with the fewest parentheses that standard
// precedence needs and evaluated directly in C++; the parser must agree.
struct RefNode {
    char op;  // '#' number, '~' negation, or + - * / ^
    double value;
    std::string text;
    int prec;  // 1 sum, 2 product, 3 power chain, 4 primary
};

RefNode number(std::mt19937& rng) {
    static const struct {
        const char* text;
        double value;
    } numbers[] = {{"0", 0},     {"1", 1},     {"2", 2},       {"3", 3},     {"7", 7},
                   {"0.5", 0.5}, {"2.25", 2.25}, {"1e-3", 1e-3}, {"3k", 3000}, {"1Ki", 1024},
                   {"1.1", 1.1}, {"10", 10},   {"0.1", 0.1}};
    const auto& n = numbers[rng() % std::size(numbers)];
    return {'#', n.value, n.text, 4};
}

std::string paren(const RefNode& n) { return "(" + n.text + ")"; }

RefNode random_tree(std::mt19937& rng, int depth) {
    if (depth == 0 || rng() % 4 == 0)
        return number(rng);
    const int pick = static_cast<int>(rng() % 6);
    if (pick == 5) {
        RefNode c = random_tree(rng, depth - 1);
        // "-x" binds to a whole power chain; anything looser needs parentheses.
        std::string body = c.prec >= 3 && c.op != '~' ? c.text : paren(c);
        return {'~', -c.value, "-" + body, 2};
    }
    const char op = "+-*/^"[pick];
    RefNode a = random_tree(rng, depth - 1);
    RefNode b = random_tree(rng, depth - 1);
    const int prec = op == '^' ? 3 : (op == '*' || op == '/') ? 2 : 1;
    double v = 0;
    switch (op) {
    case '+': v = a.value + b.value; break;
    case '-': v = a.value - b.value; break;
    case '*': v = a.value * b.value; break;
    case '/': v = a.value / b.value; break;
    case '^': v = std::pow(a.value, b.value); break;
    }
    // Everything is left-associative, so a right operand of equal rank needs parentheses;
    // a negated left operand of '^' does too, since -a^b means -(a^b).
    std::string left = a.prec < prec || (op == '^' && a.op == '~') ? paren(a) : a.text;
    std::string right;
    if (b.op == '~')
        right = op == '+' || op == '*' || op == '/' ? b.text : paren(b);
    else  // "a--b" is no expression: '-' takes one sign only
        right = b.prec <= prec || (op == '-' && b.text[0] == '-') ? paren(b) : b.text;
    return {op, v, left + op + right, prec};
}

TEST(EvalGrammar, RandomExpressionsMatchReference) {
    std::mt19937 rng(2024);
    for (int i = 0; i < 3000; i++) {
        const RefNode t = random_tree(rng, 1 + i % 6);
        const double got = ev(t.text.c_str());
        const bool ok = same(got, t.value) ||
                        std::fabs(got - t.value) <= 1e-12 * std::fabs(t.value);
        EXPECT_TRUE(ok) << t.text << " gave " << got << ", want " << t.value;
    }
}

TEST(EvalFunctions, BuiltinsMatchLibm) {
    const double xs[] = {-2.5, -1, -0.25, 0, 0.3, 1, 4.75};
    const struct {
        const char* name;
        double (*ref)(double);
    } one[] = {
        {"sinh", [](double x) { return std::sinh(x); }},
        {"cosh", [](double x) { return std::cosh(x); }},
        {"tanh", [](double x) { return std::tanh(x); }},
        {"sin", [](double x) { return std::sin(x); }},
        {"cos", [](double x) { return std::cos(x); }},
        {"tan", [](double x) { return std::tan(x); }},
        {"atan", [](double x) { return std::atan(x); }},
        {"asin", [](double x) { return std::asin(x); }},
        {"acos", [](double x) { return std::acos(x); }},
        {"exp", [](double x) { return std::exp(x); }},
        {"log", [](double x) { return std::log(x); }},
        {"abs", [](double x) { return std::fabs(x); }},
        {"squish", [](double x) { return 1 / (1 + std::exp(4 * x)); }},
        {"gauss", [](double x) { return std::exp(-x * x / 2) / std::sqrt(2 * std::numbers::pi); }},
    };
    for (const auto& f : one) {
        for (double x : xs) {
            char text[64];
            std::snprintf(text, sizeof text, "%s(%.17g)", f.name, x);
            EXPECT_TRUE(same(ev(text), f.ref(x))) << text;
        }
    }
}

TEST(EvalFunctions, TwoArgumentBuiltins) {
    const struct {
        const char* text;
        double want;
    } cases[] = {
        {"mod(7,3)", 1},
        {"mod(-7,3)", 2},  // floor, not truncation
        {"mod(7,-3)", -2},
        {"mod(5.5,2)", 1.5},
        {"max(2,3)", 3},
        {"min(2,3)", 2},
        {"max(-1,-2)", -1},
        {"eq(2,2)", 1},
        {"eq(2,3)", 0},
        {"gt(3,2)", 1},
        {"gt(2,2)", 0},
        {"gte(2,2)", 1},
        {"gte(1,2)", 0},
        // lte is strict and lt is not, as stored equations expect.
        {"lte(1,2)", 1},
        {"lte(2,2)", 0},
        {"lt(2,2)", 1},
        {"lt(3,2)", 0},
        {"max(1,2)*min(3,4)+mod(9,4)", 7},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(same(ev(c.text), c.want)) << c.text << " = " << ev(c.text);
    for (const char* text : {"mod(1,0)", "max(0/0,1)", "min(1,0/0)", "eq(0/0,0/0)"})
        EXPECT_EQ(std::isnan(ev(text)), std::strcmp(text, "eq(0/0,0/0)") != 0) << text;
}

TEST(EvalRegisters, StoreLoadAndIndexRounding) {
    const struct {
        const char* text;
        double want;
    } cases[] = {
        {"ld(0)", 0},                     // registers start at 0
        {"st(3,7)", 7},                   // st yields the stored value
        {"st(3,7);ld(3)*2", 14},
        {"st(2.6,5);ld(3)", 5},           // round(2.6) = 3
        {"st(2.4,5);ld(2)", 5},
        {"st(12,4);ld(9)", 4},            // clipped to 9
        {"st(-3,6);ld(0)", 6},            // clipped to 0
        {"st(0/0,8);ld(0)", 8},           // NaN selects register 0
        {"st(1/0,9);ld(9)", 9},
        {"st(-1/0,2);ld(0)", 2},
        {"st(1,st(2,3)+1);ld(1)*10+ld(2)", 43},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(same(ev(c.text), c.want)) << c.text << " = " << ev(c.text);

    // Registers belong to one evaluation; a second run starts from zero again.
    ExprPtr e{tq_parse("st(0,ld(0)+1)", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)};
    ASSERT_TRUE(e);
    EXPECT_EQ(tq_parse_eval(e.get(), nullptr, nullptr), 1);
    EXPECT_EQ(tq_parse_eval(e.get(), nullptr, nullptr), 1);
}

TEST(EvalRegisters, WhileLoops) {
    // 5! by counting register 0 down.
    EXPECT_EQ(ev("st(0,5);st(1,1);while(ld(0),st(1,ld(1)*ld(0));st(0,ld(0)-1));ld(1)"), 120);
    // The loop yields its last body value.
    EXPECT_EQ(ev("st(0,3);while(ld(0),st(0,ld(0)-1)*10)"), 0);
    EXPECT_EQ(ev("st(0,3);while(gt(ld(0),1),st(0,ld(0)-1)*10)"), 10);
    // A loop whose body never runs yields NaN.
    EXPECT_TRUE(std::isnan(ev("while(0,1)")));
    // Nested loops: 4 x 3 inner iterations.
    EXPECT_EQ(ev("st(0,4);while(ld(0),st(0,ld(0)-1);st(1,3);"
                 "while(ld(1),st(1,ld(1)-1);st(2,ld(2)+1)));ld(2)"),
              12);
}

TEST(EvalRegisters, StepBudgetEndsEndlessLoops) {
    // A NaN condition counts as true, so this never ends on its own either.
    for (const char* text : {"while(1,1)", "while(0/0,2)", "while(1,while(1,1))",
                             "st(0,1);while(ld(0),st(1,ld(1)+1))"}) {
        ExprPtr e{tq_parse(text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)};
        ASSERT_TRUE(e) << text;
        bool exhausted = false;
        EXPECT_TRUE(std::isnan(tq_parse_eval_limited(e.get(), nullptr, nullptr, 5000, &exhausted)))
            << text;
        EXPECT_TRUE(exhausted) << text;
    }

    // A finite loop within the budget is untouched by it.
    ExprPtr e{tq_parse("st(0,100);while(ld(0),st(0,ld(0)-1));7", nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr)};
    bool exhausted = true;
    EXPECT_EQ(tq_parse_eval_limited(e.get(), nullptr, nullptr, 5000, &exhausted), 7);
    EXPECT_FALSE(exhausted);
    EXPECT_TRUE(std::isnan(tq_parse_eval_limited(e.get(), nullptr, nullptr, 50, &exhausted)));
    EXPECT_TRUE(exhausted);

    // The default budget ends the loop too, and tq_eval says why.
    CaptureLog log;
    const char* error = nullptr;
    EXPECT_TRUE(std::isnan(tq_eval("while(1,1)", nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &error)));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error, "evaluation step limit reached");
    EXPECT_EQ(captured, "0:Error evaluating \"while(1,1)\": evaluation step limit reached\n");
}

struct Scale {
    double factor;
    int calls;
};
double scaled(void* opaque, double a) {
    auto* s = static_cast<Scale*>(opaque);
    s->calls++;
    return a * s->factor;
}
double weighted(void* opaque, double a, double b) {
    auto* s = static_cast<Scale*>(opaque);
    s->calls++;
    return a + b * s->factor;
}

TEST(EvalFunctions, CallerConstantsAndFunctions) {
    const char* const names[] = {"tex", "qComp", "iTex", "isI", nullptr};
    const double values[] = {16, 0.5, 3, 1};
    const TqFunc1 f1[] = {scaled};
    const char* const f1_names[] = {"bits2qp", nullptr};
    const TqFunc2 f2[] = {weighted};
    const char* const f2_names[] = {"mix", nullptr};
    Scale s{10, 0};

    ExprPtr e{tq_parse("tex^qComp + bits2qp(iTex) + mix(isI, 2)", names, f1, f1_names, f2,
                       f2_names, nullptr)};
    ASSERT_TRUE(e);
    EXPECT_EQ(tq_parse_eval(e.get(), values, &s), 4 + 30 + 21);
    EXPECT_EQ(s.calls, 2);
    // The same tree with other values: constants are read at evaluation time.
    const double other[] = {81, 0.25, 0, 0};
    EXPECT_EQ(tq_parse_eval(e.get(), other, &s), 3 + 0 + 20);

    // tex^qComp with qComp 0.5 grows with the square root of the texture term.
    ExprPtr eq{tq_parse("tex^qComp", names, nullptr, nullptr, nullptr, nullptr, nullptr)};
    for (double tex : {1.0, 4.0, 1e6}) {
        const double v[] = {tex, 0.5, 0, 0};
        EXPECT_DOUBLE_EQ(tq_parse_eval(eq.get(), v, nullptr), std::sqrt(tex));
    }
    // Missing values give NaN rather than a read through null.
    EXPECT_TRUE(std::isnan(tq_parse_eval(eq.get(), nullptr, nullptr)));
    EXPECT_TRUE(std::isnan(tq_parse_eval(nullptr, values, nullptr)));

    // Built-ins win over the caller's names; the argument count picks the table.
    const TqFunc1 f1b[] = {scaled};
    const char* const f1b_names[] = {"abs", nullptr};
    EXPECT_EQ(tq_eval2("abs(-2)", nullptr, nullptr, f1b, f1b_names, nullptr, nullptr, &s,
                       nullptr),
              2);
    const char* const both[] = {"f", nullptr};
    EXPECT_EQ(tq_eval2("f(2)+f(1,3)", nullptr, nullptr, f1, both, f2, both, &s, nullptr),
              20 + 31);
}

TEST(EvalFunctions, ConstantsMatchAsPrefixesInListOrder) {
    const double values[] = {1, 2};
    const char* const long_first[] = {"ab", "a", nullptr};
    const char* const short_first[] = {"a", "ab", nullptr};
    EXPECT_EQ(tq_eval2("ab", values, long_first, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
              1);
    EXPECT_EQ(tq_eval2("a*ab", values, long_first, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
              2);
    // "a" is found first and leaves "b" unparsed.
    EXPECT_STREQ(parse_error("ab", short_first), "syntax error");
    // An empty name in the list can never be referenced and must not match everything.
    const char* const with_empty[] = {"", "x", nullptr};
    EXPECT_EQ(tq_eval2("x+1", values, with_empty, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
              3);
}

TEST(EvalErrors, EveryErrorText) {
    const char* const rc_names[] = {"tex", "qComp", nullptr};
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "empty expression"},
        {" \t\n", "empty expression"},
        {"2+", "missing operand"},
        {"2*", "missing operand"},
        {"2^", "missing operand"},
        {"2;", "missing operand"},
        {"-", "missing operand"},
        {"()", "missing operand"},
        {"2+*3", "missing operand"},
        {"max(1,)", "missing operand"},
        {"1--2", "missing operand"},   // one sign per factor
        {"foo", "missing ("},          // an unknown constant reads as a call
        {"epzs", "missing ("},
        {"sin", "missing ("},
        {"(1", "missing )"},
        {"sin(1", "missing )"},
        {"(1,2)", "missing )"},
        {"max(1,2,3)", "missing )"},
        {"foo(1)", "unknown function"},
        {"Sin(1)", "unknown function"},
        {"sin(1,2)", "wrong number of arguments"},
        {"mod(1)", "wrong number of arguments"},
        {"while(1)", "wrong number of arguments"},
        {"2)", "syntax error"},
        {"2#", "syntax error"},
        {"#", "syntax error"},
        {"2(3)", "syntax error"},
        {"1e", "syntax error"},
    };
    for (const auto& c : cases) {
        const char* got = parse_error(c.text, rc_names);
        ASSERT_TRUE(got) << "'" << c.text << "' parsed";
        EXPECT_STREQ(got, c.error) << "'" << c.text << "'";
    }
    // An equation that ends in an operator fails rather than yielding a number.
    EXPECT_STREQ(parse_error("tex^qComp+", rc_names), "missing operand");
    EXPECT_EQ(parse_error("tex^qComp", rc_names), nullptr);

    const char* error = nullptr;
    EXPECT_EQ(tq_parse(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &error), nullptr);
    EXPECT_STREQ(error, "empty expression");
    EXPECT_EQ(tq_parse("2+", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(EvalErrors, EvalLogsAndEval2StaysSilent) {
    CaptureLog log;
    const char* error = nullptr;
    const char* const names[] = {"tex", "qComp", nullptr};
    EXPECT_TRUE(std::isnan(tq_eval("tex ^ qComp +", nullptr, names, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &error)));
    EXPECT_STREQ(error, "missing operand");
    // The message quotes the caller's text as given, white space included.
    EXPECT_EQ(captured, "0:Error evaluating \"tex ^ qComp +\": missing operand\n");

    captured.clear();
    error = nullptr;
    EXPECT_TRUE(std::isnan(tq_eval2("foo(1)", nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &error)));
    EXPECT_STREQ(error, "unknown function");
    EXPECT_EQ(captured, "");

    // Success logs nothing and a NaN result is not an error.
    EXPECT_EQ(tq_eval("2*25", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
              50);
    EXPECT_TRUE(std::isnan(tq_eval("0/0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr)));
    EXPECT_EQ(captured, "");
}

std::string nested(const char* open, int depth, const char* close) {
    std::string s;
    for (int i = 0; i < depth; i++)
        s += open;
    s += "1";
    for (int i = 0; i < depth; i++)
        s += close;
    return s;
}

TEST(EvalLimits, NestingBudget) {
    EXPECT_EQ(ev(nested("(", TQ_EVAL_MAX_DEPTH, ")").c_str()), 1);
    EXPECT_EQ(ev(nested("abs(", TQ_EVAL_MAX_DEPTH, ")").c_str()), 1);
    EXPECT_EQ(ev(nested("-(", TQ_EVAL_MAX_DEPTH, ")").c_str()), 1);
    EXPECT_STREQ(parse_error(nested("(", TQ_EVAL_MAX_DEPTH + 1, ")").c_str()),
                 "expression nested too deeply");
    EXPECT_STREQ(parse_error(nested("max(2,", TQ_EVAL_MAX_DEPTH + 1, ")").c_str()),
                 "expression nested too deeply");
    // Far deeper input fails just as quickly, without using the stack.
    EXPECT_STREQ(parse_error(nested("(", 1000000, ")").c_str()), "expression nested too deeply");
}

TEST(EvalLimits, LongFlatExpressionsStayShallow) {
    // Long chains are loops, not recursion, in both the parser and the evaluator.
    std::string sum = "0";
    for (int i = 0; i < 200000; i++)
        sum += "+1";
    EXPECT_EQ(ev(sum.c_str()), 200000);
    std::string power = "2";
    for (int i = 0; i < 200000; i++)
        power += "^1";
    EXPECT_EQ(ev(power.c_str()), 2);
    std::string seq = "1";
    for (int i = 0; i < 200000; i++)
        seq += ";2";
    EXPECT_EQ(ev(seq.c_str()), 2);
}

}  // namespace
