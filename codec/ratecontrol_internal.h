#pragma once
// The steps that one-pass rate control and the second pass's curve fit share:
// planning a record with the equation, the I/B and difference limits, the quantiser
// limits with the buffer model, and the conversions that keep every result defined.
#include <cmath>
#include <cstdint>
#include <limits>

#include "codec/ratecontrol.h"

// Bits below this are planned as this many; lambdas at or below 0 as RC_MIN_LAMBDA.
inline constexpr double RC_MIN_BITS = 0.9;
inline constexpr double RC_MIN_LAMBDA = 1.0;

// Truncates toward zero like a cast, but saturates at the type's range and maps NaN
// to 0, so that no value computed from settings or logs converts undefined.
template <class Int>
Int tq_rc_saturate(double v) {
    if (!(v == v))
        return 0;
    if (v <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    // The maximum of a 64-bit type is not a double; 2^63 is the first value past it.
    if (v >= -static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// Adds v to a 64-bit sum, saturating rather than overflowing.
inline void tq_rc_add_saturated(int64_t* sum, double v) {
    *sum = tq_rc_saturate<int64_t>(static_cast<double>(*sum) + v);
}

// Bits that the record would take at lambda qp, and the lambda at which it would
// take `bits` bits; both log and clamp an argument out of their domain.
double tq_rc_qp2bits(const RateControlState* rc, const RcFrameStats* rce, double qp);
double tq_rc_bits2qp(const RateControlState* rc, const RcFrameStats* rce, double bits);

// Lambda limits of a picture type: lmin/lmax, scaled for I and B pictures.
void tq_rc_qminmax(const RateControlState* rc, int pict_type, int* qmin, int* qmax);

// Plans the record with rc_eq scaled by rate_factor, applies the user's overrides
// for frame_num and the negative I/B factors. False (after a message) when the
// equation yields no finite number.
bool tq_rc_equation_q(RateControlState* rc, RcFrameStats* rce, double rate_factor, int frame_num,
                      double* q);

// Ties I and B pictures to the P quantiser and limits the change to qdiff.
double tq_rc_diff_limited_q(RateControlState* rc, const RcFrameStats* rce, double q);

// Modulation, the buffer model's limits and the final clip (or squash) to the type's
// lambda limits. Always returns a number within them.
double tq_rc_limit_q(RateControlState* rc, const RcFrameStats* rce, double q, int frame_num);

// The VBV step; `report` false keeps the curve fit's simulated underflows quiet.
int tq_rc_vbv_step(RateControlState* rc, double frame_bits, bool report);

// Reads ctx->stats_in and fits the curve (second pass of tq_rate_control_init).
int tq_rc_init_pass2(RateControlState* rc, const char* stats);
