// The expression language of rate-control equations and numeric option values.
// A text is parsed once into a flat array of nodes; sums, products, power chains
// and ';' sequences are n-ary, so a long flat expression stays a shallow tree and
// only parentheses and function arguments add depth, which the parser bounds.
#include "codec/eval.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "util/log.h"

namespace {

// The result of every failed evaluation. Valid expressions such as log(-1) give NaN too, so
// callers tell the cases apart by the error text or the exhausted flag.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int REGISTER_COUNT = 10;

// String literals live as long as the program, so these pointers can be handed out through the
// error parameter after the parser and the tree are gone. Nobody frees them.
const char* const ERR_EMPTY = "empty expression";
const char* const ERR_OPERAND = "missing operand";
const char* const ERR_SYNTAX = "syntax error";
const char* const ERR_OPEN = "missing (";
const char* const ERR_CLOSE = "missing )";
const char* const ERR_UNKNOWN = "unknown function";
const char* const ERR_ARITY = "wrong number of arguments";
const char* const ERR_DEPTH = "expression nested too deeply";
const char* const ERR_MEMORY = "out of memory";
const char* const ERR_TOO_LONG = "expression too long";
const char* const ERR_STEPS = "evaluation step limit reached";

// Neg, Builtin1, User1 and Load have one child; Builtin2, User2, Store and While have two. Sum,
// Product, Power and Sequence have at least two, because add_list returns a lone child directly.
enum class Op : uint8_t {
    Number,
    Const,
    Neg,
    Sum,
    Product,   // children flagged `divide` divide, the others multiply
    Power,     // left to right
    Sequence,  // evaluates all, yields the last
    Builtin1,
    Builtin2,
    User1,
    User2,
    Load,
    Store,
    While,
};

using Math1 = double (*)(double);
using Math2 = double (*)(double, double);

// Which fields count depends on op; add_node zeroes the others. Nodes refer to each other by index
// rather than by pointer, since the vector holding them moves as it grows.
struct Node {
    Op op;
    bool divide;      // meaningful only as a child of a Product
    // The position in the name table at parse time, used again in const_value at evaluation time,
    // so both arrays must have the same order.
    int32_t index;    // constant index
    int32_t first;    // first child in TqExprKids
    int32_t count;    // number of children
    double value;     // Number
    Math1 math1;
    Math2 math2;
    TqFunc1 user1;
    TqFunc2 user2;
};

// Registers are indexed by round(i) clipped to 0..9; NaN and -inf select 0.
int register_index(double i) {
    // Halves round away from zero, so 2.5 selects register 3. The range tests come before the cast
    // because converting NaN or an out-of-range double to int is undefined.
    const double r = std::round(i);
    if (!(r >= 0))
        return 0;
    if (r >= REGISTER_COUNT - 1)
        return REGISTER_COUNT - 1;
    return static_cast<int>(r);
}

// NaN in either operand gives NaN, so an invalid value is never silently dropped.
double max2(double a, double b) { return std::isnan(a) || std::isnan(b) ? NaN : (a > b ? a : b); }
double min2(double a, double b) { return std::isnan(a) || std::isnan(b) ? NaN : (a < b ? a : b); }

struct Builtin1Entry {
    const char* name;
    Math1 fn;
};
// In the table below, mod rounds the quotient down, so the result takes the sign of the divisor:
// mod(-1, 3) is -1 - (-1) * 3 = 2, where std::fmod would give -1.
struct Builtin2Entry {
    const char* name;
    Math2 fn;
};

// Lambdas without captures convert to plain function pointers and fix the double overload of each
// function. Lookup compares whole names, so it does not matter that sin is a prefix of sinh.
const Builtin1Entry builtins1[] = {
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
    {"squish", [](double x) { return 1.0 / (1.0 + std::exp(4.0 * x)); }},
    {"gauss", [](double x) { return std::exp(-x * x / 2.0) / std::sqrt(2.0 * std::numbers::pi); }},
};

// lte is strict and lt is not: stored equations were written against that meaning.
const Builtin2Entry builtins2[] = {
    {"mod", [](double a, double b) { return a - std::floor(a / b) * b; }},
    {"max", max2},
    {"min", min2},
    {"eq", [](double a, double b) { return a == b ? 1.0 : 0.0; }},
    {"gt", [](double a, double b) { return a > b ? 1.0 : 0.0; }},
    {"gte", [](double a, double b) { return a >= b ? 1.0 : 0.0; }},
    {"lte", [](double a, double b) { return a < b ? 1.0 : 0.0; }},
    {"lt", [](double a, double b) { return a <= b ? 1.0 : 0.0; }},
};

// Decimal exponents of the number suffixes.
int suffix_exponent(char c) {
    // Zero means that the character is no suffix, which works because no real suffix has exponent
    // 0. The exponents that are not multiples of 3 need separate handling in the binary form.
    switch (c) {
    case 'y': return -24;
    case 'z': return -21;
    case 'a': return -18;
    case 'f': return -15;
    case 'p': return -12;
    case 'n': return -9;
    case 'u': return -6;
    case 'm': return -3;
    case 'c': return -2;
    case 'd': return -1;
    case 'h': return 2;
    case 'k': return 3;
    case 'K': return 3;
    case 'M': return 6;
    case 'G': return 9;
    case 'T': return 12;
    case 'P': return 15;
    // parse_number tries an exponent before a suffix, so 2E3 is 2000 while 2E is 2e18.
    case 'E': return 18;
    case 'Z': return 21;
    case 'Y': return 24;
    default: return 0;
    }
}

// Plain ASCII ranges do not depend on the locale and accept negative char values, which the
// <cctype> functions do not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The list ends with a null pointer, and a null list counts as empty. The length is compared first
// because name points into the expression text and is not terminated after its last character.
bool name_in(const char* const* names, const char* name, size_t len) {
    for (; names && *names; names++)
        if (std::strlen(*names) == len && std::memcmp(*names, name, len) == 0)
            return true;
    return false;
}

}  // namespace

// The children of a node are the count entries of kids starting at first. A root of -1 marks a
// tree without a result, which run() answers with NaN.
struct TqExpr {
    std::vector<Node> nodes;
    std::vector<int32_t> kids;
    int32_t root = -1;
};

namespace {

// Recursive descent, from loosest to tightest binding: sequence, sum, term, factor, primary. Each
// level returns a node index or -1 and leaves p_ at the first character it did not use. The text
// must already be free of white space and must outlive the parser.
class Parser {
public:
    Parser(TqExpr* out, const char* text, const char* const* const_name, const TqFunc1* func1,
           const char* const* func1_name, const TqFunc2* func2, const char* const* func2_name)
        : out_(out), p_(text), const_name_(const_name), func1_(func1), func1_name_(func1_name),
          func2_(func2), func2_name_(func2_name) {}

    // Returns the root node, or -1 with error() set.
    int32_t parse_all() {
        const int32_t root = parse_sequence();
        if (root < 0)
            return -1;
        // The grammar stops at the first character it cannot use, so leftover text, as in "1)",
        // has to be rejected here.
        if (*p_)
            return fail(ERR_SYNTAX);
        return root;
    }
    const char* error() const { return error_; }

private:
    int32_t fail(const char* text) {
        // The first error wins, so the innermost cause survives while the -1 travels up through
        // the callers.
        if (!error_)
            error_ = text;
        return -1;
    }

    int32_t add_node(Op op) {
        Node n{};
        n.op = op;
        // This may move all nodes, so callers keep the returned index and look the node up again
        // instead of holding a reference.
        out_->nodes.push_back(n);
        return static_cast<int32_t>(out_->nodes.size() - 1);
    }

    // One child collapses to itself; more become an n-ary node.
    int32_t add_list(Op op, const std::vector<int32_t>& children) {
        // Without this, a plain number would pass through Power, Product, Sum and Sequence nodes,
        // each costing evaluation steps and recursion depth.
        if (children.size() == 1)
            return children[0];
        const int32_t id = add_node(op);
        // The children are complete by now and have appended their own entries, so this run stays
        // contiguous. For 1+2*3 the Product is node 3 with kids {1, 2} at 0, and the Sum is node 4
        // with kids {0, 3} at 2.
        out_->nodes[id].first = static_cast<int32_t>(out_->kids.size());
        out_->nodes[id].count = static_cast<int32_t>(children.size());
        out_->kids.insert(out_->kids.end(), children.begin(), children.end());
        return id;
    }

    // A negative b means that there is no second argument, and the node then gets one child.
    int32_t add_call(Op op, int32_t a, int32_t b) {
        std::vector<int32_t> args{a};
        if (b >= 0)
            args.push_back(b);
        const int32_t id = add_node(op);
        out_->nodes[id].first = static_cast<int32_t>(out_->kids.size());
        out_->nodes[id].count = static_cast<int32_t>(args.size());
        out_->kids.insert(out_->kids.end(), args.begin(), args.end());
        return id;
    }

    int32_t add_neg(int32_t child) { return add_call(Op::Neg, child, -1); }

    // An expression inside parentheses or a function's argument list.
    int32_t parse_nested() {
        // Parser and evaluator both recurse once or more per nesting level, so this limit bounds
        // the stack use of both. Long flat lists do not count, as they are parsed in loops.
        if (depth_ >= TQ_EVAL_MAX_DEPTH)
            return fail(ERR_DEPTH);
        depth_++;
        const int32_t id = parse_sequence();
        depth_--;
        return id;
    }

    int32_t parse_sequence() {
        std::vector<int32_t> items;
        for (;;) {
            const int32_t id = parse_sum();
            if (id < 0)
                return -1;
            items.push_back(id);
            // An item must follow each ';', so a trailing one, as in "1;", fails with a missing
            // operand.
            if (*p_ != ';')
                break;
            p_++;
        }
        return add_list(Op::Sequence, items);
    }

    // A '-' between terms stays in the text: it is the sign of the next factor.
    int32_t parse_sum() {
        std::vector<int32_t> items;
        for (;;) {
            const int32_t id = parse_term();
            if (id < 0)
                return -1;
            items.push_back(id);
            // The '+' is consumed, but a '-' is left for parse_factor. So 5-3*2 becomes the sum of
            // 5 and (-3)*2, which is -1, and 1+-1 is accepted as well.
            if (*p_ == '+')
                p_++;
            else if (*p_ != '-')
                break;
        }
        return add_list(Op::Sum, items);
    }

    int32_t parse_term() {
        std::vector<int32_t> items;
        bool divide = false;
        for (;;) {
            const int32_t id = parse_factor();
            if (id < 0)
                return -1;
            // The flag sits on the child, so 8/2*3 runs left to right: 8, divided by 2, times 3
            // gives 12. In 6/(2) the inner term first writes false to the same node, and this
            // outer write then sets it to true, which is the one that counts.
            out_->nodes[id].divide = divide;
            items.push_back(id);
            if (*p_ != '*' && *p_ != '/')
                break;
            divide = *p_ == '/';
            p_++;
        }
        return add_list(Op::Product, items);
    }

    // [sign] primary ('^' [sign] primary)*: the leading sign applies to the whole
    // chain, so -2^2 is -4, and each exponent may carry its own sign.
    int32_t parse_factor() {
        const bool negate = read_sign();
        std::vector<int32_t> items;
        for (;;) {
            // The sign of the first item was already read into negate; only exponents read one
            // here. So 2^-1 is 0.5.
            const bool negate_item = !items.empty() && read_sign();
            int32_t id = parse_primary();
            if (id < 0)
                return -1;
            items.push_back(negate_item ? add_neg(id) : id);
            if (*p_ != '^')
                break;
            p_++;
        }
        // The chain is evaluated left to right, so 2^3^2 is (2^3)^2 = 64 rather than 512.
        const int32_t id = add_list(Op::Power, items);
        return negate ? add_neg(id) : id;
    }

    // Consumes one optional sign; true when it was '-'.
    bool read_sign() {
        // One sign at most, so "--1" fails with a missing operand. This also keeps sign handling
        // free of recursion.
        if (*p_ != '+' && *p_ != '-')
            return false;
        return *p_++ == '-';
    }

    int32_t parse_primary() {
        const char c = *p_;
        if (is_digit(c) || (c == '.' && is_digit(p_[1])))
            return parse_number();
        for (const char* const* name = const_name_; name && *name; name++) {
            const size_t len = std::strlen(*name);
            // The first table entry that begins the remaining text wins, before any function call
            // is tried, so table order decides when one name starts another. An empty name is
            // skipped because it would match everywhere without moving p_.
            if (len && std::strncmp(p_, *name, len) == 0) {
                p_ += len;
                const int32_t id = add_node(Op::Const);
                out_->nodes[id].index = static_cast<int32_t>(name - const_name_);
                return id;
            }
        }
        if (c == '(') {
            p_++;
            const int32_t id = parse_nested();
            if (id < 0)
                return -1;
            if (*p_ != ')')
                return fail(ERR_CLOSE);
            p_++;
            return id;
        }
        if (is_name_start(c))
            return parse_call();
        // An operator, closing character or end of text here means that something was left out, as
        // in "2*". Any other character is foreign to the language and counts as a syntax error.
        if (c == '\0' || std::strchr("+-*/^;,)", c))
            return fail(ERR_OPERAND);
        return fail(ERR_SYNTAX);
    }

    // Decimal digits, an optional fraction and exponent, then an optional power-of-ten
    // suffix (with 'i' a power of two instead) and an optional 'B' for bytes.
    int32_t parse_number() {
        const char* start = p_;
        const char* q = p_;
        // Decimal exponent of the first non-zero digit, which tells an overflow from an
        // underflow when the value is out of range.
        long leading = 0;
        bool nonzero = false;
        // Leading zeros do not count, so 0012 gives leading = 1, as in 1.2e1.
        for (; is_digit(*q); q++) {
            if (nonzero)
                leading++;
            else if (*q != '0')
                nonzero = true;
        }
        if (*q == '.') {
            q++;
            int frac_pos = 0;
            // Used only if the integer part had no non-zero digit: .05 gives leading = -2, as in
            // 5e-2.
            for (; is_digit(*q); q++) {
                frac_pos++;
                if (!nonzero && *q != '0') {
                    nonzero = true;
                    leading = -frac_pos;
                }
            }
        }
        const char* mantissa_end = q;
        long exponent = 0;
        if (*q == 'e' || *q == 'E') {
            const char* r = q + 1;
            const bool negative = *r == '-';
            if (*r == '+' || *r == '-')
                r++;
            // An 'e' without digits after it is not an exponent, and q stays on it so that it can
            // still be read as a suffix.
            if (is_digit(*r)) {
                // Saturates far beyond any double, so the sum below cannot overflow.
                for (; is_digit(*r); r++)
                    if (exponent < 1000000)
                        exponent = exponent * 10 + (*r - '0');
                if (negative)
                    exponent = -exponent;
                q = r;
            }
        }
        const int suffix = suffix_exponent(*q);
        bool binary = false;
        if (suffix) {
            q++;
            if (*q == 'i') {
                binary = true;
                q++;
            }
        }
        // A binary suffix is no power of ten, so it is left out here and applied to the finished
        // value below.
        const long decimal_exponent = exponent + (binary ? 0 : suffix);

        // Folding the suffix into the exponent keeps "5m" as exact as "5e-3".
        std::string text(start, mantissa_end);
        // The exponent is always written out, so 1.5e2k becomes "1.5e5". std::from_chars ignores
        // the locale, so the decimal separator is '.' everywhere.
        text += 'e';
        text += std::to_string(decimal_exponent);
        double value = 0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), value,
                                         std::chars_format::general);
        // std::from_chars leaves value unchanged when out of range, so the side is worked out from
        // the position of the first digit: 1e400 has 0 + 400 > 0 and becomes infinity, 1e-400
        // becomes 0.
        if (res.ec == std::errc::result_out_of_range)
            value = nonzero && leading + decimal_exponent > 0 ? HUGE_VAL : 0.0;
        else if (res.ec != std::errc() || res.ptr != text.data() + text.size())
            return fail(ERR_SYNTAX);
        // Ki has suffix 3 and scales by 2^(10 * 3 / 3) = 1024. For ci, suffix -2, the exponent -20
        // / 3 is not whole and integer division would truncate it, hence the std::pow branch.
        if (binary) {
            // Ki, Mi, Gi... are exact powers of 1024; the odd prefixes follow the same curve.
            if (suffix % 3 == 0)
                value = std::ldexp(value, 10 * suffix / 3);
            else
                value *= std::pow(2.0, 10.0 * suffix / 3.0);
        }
        // Results are in bits, so a byte count is multiplied by 8: 1KiB gives 8192 and 2kB gives
        // 16000.
        if (*q == 'B') {
            value *= 8;
            q++;
        }
        p_ = q;
        const int32_t id = add_node(Op::Number);
        out_->nodes[id].value = value;
        return id;
    }

    int32_t parse_call() {
        const char* name = p_;
        while (is_name_char(*p_))
            p_++;
        const size_t len = static_cast<size_t>(p_ - name);
        // A name that is neither a known constant nor followed by '(' ends here, so a misspelled
        // constant is reported as a missing parenthesis.
        if (*p_ != '(')
            return fail(ERR_OPEN);
        p_++;
        const int32_t a = parse_nested();
        if (a < 0)
            return -1;
        int32_t b = -1;
        // Each argument is a full sequence and may contain ';', as in while(c, a; b). There are at
        // most two: in max(1,2,3) the second comma fails the test for ')'.
        if (*p_ == ',') {
            p_++;
            b = parse_nested();
            if (b < 0)
                return -1;
        }
        if (*p_ != ')')
            return fail(ERR_CLOSE);
        p_++;
        return resolve_call(name, len, a, b);
    }

    // Built-ins first, then the caller's tables; the argument count selects the table.
    int32_t resolve_call(const char* name, size_t len, int32_t a, int32_t b) {
        auto is = [&](const char* candidate) {
            return std::strlen(candidate) == len && std::memcmp(candidate, name, len) == 0;
        };
        // The function can be chosen only now, after both arguments are parsed. A built-in hides a
        // caller's function of the same name and argument count, but not one with the other count.
        const bool two = b >= 0;
        if (!two) {
            for (const Builtin1Entry& f : builtins1) {
                if (is(f.name)) {
                    const int32_t id = add_call(Op::Builtin1, a, b);
                    out_->nodes[id].math1 = f.fn;
                    return id;
                }
            }
            if (is("ld"))
                return add_call(Op::Load, a, b);
            if (func1_) {
                for (const char* const* n = func1_name_; n && *n; n++) {
                    if (is(*n)) {
                        const int32_t id = add_call(Op::User1, a, b);
                        // Names and functions are parallel arrays. The pointer is copied into the
                        // node, so the tables are not needed for evaluation.
                        out_->nodes[id].user1 = func1_[n - func1_name_];
                        return id;
                    }
                }
            }
        } else {
            for (const Builtin2Entry& f : builtins2) {
                if (is(f.name)) {
                    const int32_t id = add_call(Op::Builtin2, a, b);
                    out_->nodes[id].math2 = f.fn;
                    return id;
                }
            }
            if (is("st"))
                return add_call(Op::Store, a, b);
            if (is("while"))
                return add_call(Op::While, a, b);
            if (func2_) {
                for (const char* const* n = func2_name_; n && *n; n++) {
                    if (is(*n)) {
                        const int32_t id = add_call(Op::User2, a, b);
                        out_->nodes[id].user2 = func2_[n - func2_name_];
                        return id;
                    }
                }
            }
        }
        // Separates a wrong count from a wrong name: sin(1,2) is an arity error, while an
        // undefined name is an unknown function.
        if (known_with_other_arity(name, len, two))
            return fail(ERR_ARITY);
        return fail(ERR_UNKNOWN);
    }

    bool known_with_other_arity(const char* name, size_t len, bool two) const {
        auto is = [&](const char* candidate) {
            return std::strlen(candidate) == len && std::memcmp(candidate, name, len) == 0;
        };
        if (two) {
            for (const Builtin1Entry& f : builtins1)
                if (is(f.name))
                    return true;
            return is("ld") || (func1_ && name_in(func1_name_, name, len));
        }
        for (const Builtin2Entry& f : builtins2)
            if (is(f.name))
                return true;
        return is("st") || is("while") || (func2_ && name_in(func2_name_, name, len));
    }

    // Everything the parser points to is borrowed; the tree belongs to tq_parse, which also
    // deletes it after a failure.
    TqExpr* out_;
    const char* p_;
    const char* const* const_name_;
    const TqFunc1* func1_;
    const char* const* func1_name_;
    const TqFunc2* func2_;
    const char* const* func2_name_;
    int depth_ = 0;
    const char* error_ = nullptr;
};

// The state of one evaluation. The registers start at 0 each time and are not kept between runs,
// and the tree is only read, so it can be evaluated repeatedly with different constants.
struct Evaluator {
    const TqExpr* e;
    const double* const_value;
    void* opaque;
    int64_t steps_left;
    bool exhausted = false;
    double reg[REGISTER_COUNT] = {};

    int32_t kid(const Node& n, int32_t i) const { return e->kids[n.first + i]; }

    // Every node visit spends one step; once the budget is gone every visit yields
    // NaN and loops stop, so the whole evaluation unwinds quickly.
    double eval(int32_t id) {
        // Tested before the step is spent, so an expression of exactly max_steps visits succeeds:
        // 1+2 visits three nodes and needs a budget of 3.
        if (steps_left <= 0) {
            exhausted = true;
            return NaN;
        }
        steps_left--;
        const Node& n = e->nodes[id];
        switch (n.op) {
        case Op::Number:
            return n.value;
        case Op::Const:
            return const_value ? const_value[n.index] : NaN;
        case Op::Neg:
            return -eval(kid(n, 0));
        case Op::Sum: {
            // Operands are evaluated in separate statements to fix a left-to-right order, which
            // matters because st and the caller's functions can have side effects.
            double acc = eval(kid(n, 0));
            for (int32_t i = 1; i < n.count; i++)
                acc += eval(kid(n, i));
            return acc;
        }
        case Op::Product: {
            double acc = eval(kid(n, 0));
            for (int32_t i = 1; i < n.count; i++) {
                const int32_t k = kid(n, i);
                const double v = eval(k);
                // Division by zero is not an error and follows floating-point rules: 1/0 is
                // infinity and 0/0 is NaN.
                acc = e->nodes[k].divide ? acc / v : acc * v;
            }
            return acc;
        }
        case Op::Power: {
            double acc = eval(kid(n, 0));
            for (int32_t i = 1; i < n.count; i++)
                acc = std::pow(acc, eval(kid(n, i)));
            return acc;
        }
        case Op::Sequence: {
            double last = NaN;
            for (int32_t i = 0; i < n.count; i++)
                last = eval(kid(n, i));
            return last;
        }
        case Op::Builtin1:
            return n.math1(eval(kid(n, 0)));
        case Op::Builtin2: {
            // C++ leaves the order of call arguments open, so the first is stored before the
            // second is evaluated. Otherwise max(st(0,5), ld(0)) could read register 0 before it
            // is set.
            const double a = eval(kid(n, 0));
            return n.math2(a, eval(kid(n, 1)));
        }
        case Op::User1:
            // The caller's function still runs when the budget ends inside its argument, and then
            // receives NaN.
            return n.user1(opaque, eval(kid(n, 0)));
        case Op::User2: {
            const double a = eval(kid(n, 0));
            return n.user2(opaque, a, eval(kid(n, 1)));
        }
        case Op::Load:
            return reg[register_index(eval(kid(n, 0)))];
        case Op::Store: {
            // The register is chosen first but written last, after the value is complete. So st(0,
            // st(0,1)+1) leaves 2 in register 0.
            const int r = register_index(eval(kid(n, 0)));
            const double v = eval(kid(n, 1));
            reg[r] = v;
            return v;
        }
        case Op::While: {
            // The result if the body never runs. After st(0,3), the loop while(ld(0),
            // st(0,ld(0)-1)) stores 2, 1 and 0, then stops and yields 0. Testing exhausted is
            // essential, because the NaN of a spent budget would count as true forever.
            double last = NaN;
            // A NaN condition compares unequal to zero and keeps the loop going.
            while (eval(kid(n, 0)) != 0 && !exhausted)
                last = eval(kid(n, 1));
            return last;
        }
        }
        return NaN;
    }
};

double run(TqExpr* e, const double* const_value, void* opaque, int64_t max_steps, bool* exhausted) {
    if (exhausted)
        *exhausted = false;
    if (!e || e->root < 0)
        return NaN;
    // A budget below 1 is raised to 1, so at least the root is visited and a lone number can still
    // be evaluated.
    Evaluator ev{e, const_value, opaque, max_steps < 1 ? 1 : max_steps};
    const double v = ev.eval(e->root);
    if (exhausted)
        *exhausted = ev.exhausted;
    // The flag decides rather than the value, because a comparison can turn the NaN of a cut-off
    // branch into an ordinary 0 or 1.
    return ev.exhausted ? NaN : v;
}

// Parses, evaluates once and frees the tree. The error pointer is written only on failure, so
// callers should set it to null beforehand if they test it.
double parse_and_run(bool report, const char* expression, const double* const_value,
                     const char* const* const_name, const TqFunc1* func1,
                     const char* const* func1_name, const TqFunc2* func2,
                     const char* const* func2_name, void* opaque, const char** error) {
    const char* text = nullptr;
    TqExpr* e = tq_parse(expression, const_name, func1, func1_name, func2, func2_name, &text);
    double v = NaN;
    if (e) {
        bool exhausted = false;
        v = run(e, const_value, opaque, TQ_EVAL_MAX_STEPS, &exhausted);
        tq_eval_free(e);
        if (exhausted)
            text = ERR_STEPS;
    }
    if (text) {
        if (report)
            av_log(nullptr, AV_LOG_ERROR, "Error evaluating \"%s\": %s\n",
                   expression ? expression : "", text);
        if (error)
            *error = text;
        return NaN;
    }
    return v;
}

}  // namespace

TqExpr* tq_parse(const char* expression, const char* const* const_name, const TqFunc1* func1,
                 const char* const* func1_name, const TqFunc2* func2,
                 const char* const* func2_name, const char** error) {
    const char* text = nullptr;
    // Declared outside the try block so that a partly built tree can still be deleted when memory
    // runs out during parsing.
    TqExpr* e = nullptr;
    try {
        std::string stripped;
        if (expression) {
            const size_t len = std::strlen(expression);
            // Node and child indices are 32-bit.
            if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) {
                text = ERR_TOO_LONG;
            } else {
                // White space is removed everywhere, even inside numbers and names, so "1 000"
                // reads as 1000.
                stripped.reserve(len);
                for (const char* s = expression; *s; s++)
                    if (!is_space(*s))
                        stripped += *s;
            }
        }
        if (!text && stripped.empty())
            text = ERR_EMPTY;
        if (!text) {
            e = new TqExpr;
            // The parser reads from stripped, which ends with this block. That works because the
            // finished tree holds only indices, values and function pointers, and nothing that
            // points into the text.
            Parser parser(e, stripped.c_str(), const_name, func1, func1_name, func2, func2_name);
            e->root = parser.parse_all();
            if (e->root < 0)
                text = parser.error();
        }
    } catch (const std::bad_alloc&) {
        text = ERR_MEMORY;
    }
    if (text) {
        // Covers every failure, including those before e was created, since deleting a null
        // pointer does nothing. On success the caller owns the tree and releases it with
        // tq_eval_free.
        delete e;
        if (error)
            *error = text;
        return nullptr;
    }
    return e;
}

// Running out of steps shows up only as NaN here; tq_parse_eval_limited also reports it through
// its flag.
double tq_parse_eval(TqExpr* e, const double* const_value, void* opaque) {
    return run(e, const_value, opaque, TQ_EVAL_MAX_STEPS, nullptr);
}

double tq_parse_eval_limited(TqExpr* e, const double* const_value, void* opaque,
                             int64_t max_steps, bool* exhausted) {
    return run(e, const_value, opaque, max_steps, exhausted);
}

void tq_eval_free(TqExpr* e) { delete e; }

// Parses the text on each call. For repeated evaluation, tq_parse once and tq_parse_eval many
// times avoids that work.
double tq_eval(const char* expression, const double* const_value, const char* const* const_name,
               const TqFunc1* func1, const char* const* func1_name, const TqFunc2* func2,
               const char* const* func2_name, void* opaque, const char** error) {
    return parse_and_run(true, expression, const_value, const_name, func1, func1_name, func2,
                         func2_name, opaque, error);
}

// Same result and error text as tq_eval, but failures are not logged, which suits callers that
// expect some texts not to parse.
double tq_eval2(const char* expression, const double* const_value,
                const char* const* const_name, const TqFunc1* func1,
                const char* const* func1_name, const TqFunc2* func2,
                const char* const* func2_name, void* opaque, const char** error) {
    return parse_and_run(false, expression, const_value, const_name, func1, func1_name, func2,
                         func2_name, opaque, error);
}
