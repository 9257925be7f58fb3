#pragma once
// The arithmetic expression language of rate-control equations and of
// numeric option values ("2*25", "tex^qComp", "1KiB").
#include <cstdint>

struct TqExpr;   // a parsed expression

using TqFunc1 = double (*)(void* opaque, double a);
using TqFunc2 = double (*)(void* opaque, double a, double b);

// Parses an expression. const_name, func1_name and func2_name are null-terminated
// lists (each may be null); func1/func2 are the matching function tables.
// Returns null on a parse error and points *error (when given) at a static text.
TqExpr* tq_parse(const char* expression, const char* const* const_name,
                 const TqFunc1* func1, const char* const* func1_name,
                 const TqFunc2* func2, const char* const* func2_name, const char** error);
// Evaluates a parsed expression; const_value matches the const_name list given to tq_parse.
double tq_parse_eval(TqExpr* e, const double* const_value, void* opaque);
void tq_eval_free(TqExpr* e);

// Parses and evaluates once. On failure logs "Error evaluating ..." (tq_eval) or
// stays silent (tq_eval2), and returns NaN; *error (when given) receives the text.
double tq_eval(const char* expression, const double* const_value, const char* const* const_name,
               const TqFunc1* func1, const char* const* func1_name,
               const TqFunc2* func2, const char* const* func2_name, void* opaque,
               const char** error);
double tq_eval2(const char* expression, const double* const_value,
                const char* const* const_name, const TqFunc1* func1,
                const char* const* func1_name, const TqFunc2* func2,
                const char* const* func2_name, void* opaque, const char** error);

// Parentheses and function arguments may nest this deep; a deeper text fails to parse.
inline constexpr int TQ_EVAL_MAX_DEPTH = 100;
// Node evaluations allowed per evaluation, so that while() always ends; past it the
// evaluation yields NaN (tq_eval also reports it).
inline constexpr int64_t TQ_EVAL_MAX_STEPS = 10000000;

// tq_parse_eval with a step budget of its own (at least 1); *exhausted (when given)
// tells whether the budget ran out.
double tq_parse_eval_limited(TqExpr* e, const double* const_value, void* opaque,
                             int64_t max_steps, bool* exhausted);
