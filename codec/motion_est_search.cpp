// codec/motion_est_search.cpp: the predictive (EPZS) full-sample search with its
// score map and pattern searches, and the half-sample refinement.
#include <algorithm>
#include <cstring>

#include "codec/motion_est.h"
#include "codec/motion_est_internal.h"
#include "codec/sonvid.h"

using namespace me_detail;

namespace {

// A generation is added to every map key, and the step lies above the bits that hold the vector.
// With the 11-bit components that sab_diamond decodes it is 2^22, so the 32-bit counter wraps
// after 1024 steps.
constexpr int MAP_GENERATION_STEP = 1 << (2 * ME_MAP_MV_BITS);
// Marks unused entries of the list in sab_diamond; a neighbour with a lower score displaces them.
constexpr int SAB_EMPTY_SCORE = 1 << 30;

// One full-sample search of one block: every vector goes through the map, so
// none is compared twice for a macroblock.
struct Searcher {
    MotionEstState* c;
    const uint8_t* src;
    const uint8_t* ref;
    int stride, size, h, src_index, ref_index;
    MeCmpFunc cmp;
    int flags;
    const uint8_t* mv_penalty;
    int penalty_factor, pred_x, pred_y;
    int xmin, xmax, ymin, ymax;
    // Taken when the object is built. A searcher made later for the same block, as in the
    // half-sample step, still recognises the map entries of the search before it.
    uint32_t generation;
    // In full samples, whereas pred_x and pred_y are in half samples. dmin belongs to this vector
    // and normally includes its cost.
    int best[2];
    int dmin;

    // Copies the settings from the context, so later changes to the context's predictors, penalty
    // or area do not reach this object.
    Searcher(MotionEstState* ctx, int src_idx, int ref_idx, int sz, int height) noexcept
        : c(ctx), src(ctx->src[src_idx][0]), ref(ctx->ref[ref_idx][0]), stride(ctx->stride),
          size(sz), h(height), src_index(src_idx), ref_index(ref_idx),
          cmp(ctx->search_cmp[sz]), flags(ctx->search_flags), mv_penalty(ctx->mv_penalty),
          penalty_factor(ctx->search_penalty_factor), pred_x(ctx->pred_x), pred_y(ctx->pred_y),
          xmin(ctx->xmin), xmax(ctx->xmax), ymin(ctx->ymin), ymax(ctx->ymax),
          generation(ctx->map_generation), best{0, 0}, dmin(0)
    {
    }

    int compare(int x, int y) const noexcept
    {
        int d = cmp(c->cmp_ctx, src, ref + x + y * stride, stride, h);
        // Chroma works from half-sample luma vectors, hence the doubling. An odd full-sample x
        // still lands between chroma samples: 3 becomes 6, then 3 half chroma samples.
        if ((flags & ME_FLAG_CHROMA) && size == 0)
            d += chroma_score(c, c->search_cmp[1], 2 * x, 2 * y, src_index, ref_index, h);
        return d;
    }

    // With x = 5 and pred_x = 7 the row is read at 2 * 5 - 7 = 3. The caller's row pointer must
    // already be centred for negative differences.
    int cost(int x, int y) const noexcept
    {
        return (mv_penalty[2 * x - pred_x] + mv_penalty[2 * y - pred_y]) * penalty_factor;
    }

    // Only the low bits are kept, so different vectors can share a slot. The full key stored there
    // tells them apart, and the later one replaces the earlier.
    static unsigned map_index(int x, int y) noexcept
    {
        return unsigned(y * (1 << ME_MAP_SHIFT) + x) & (ME_MAP_SIZE - 1);
    }
    uint32_t map_key(int x, int y) const noexcept
    {
        return uint32_t(x + y * (1 << ME_MAP_MV_BITS)) + generation;
    }

    bool inside(int x, int y) const noexcept
    {
        return x >= xmin && x <= xmax && y >= ymin && y <= ymax;
    }
    // Guarantees that all four direct neighbours are inside the area as well.
    bool strictly_inside(int x, int y) const noexcept
    {
        return x > xmin && x < xmax && y > ymin && y < ymax;
    }

    // Scores (x, y), which must lie inside the area, unless the map has it;
    // true when it became the best.
    bool check(int x, int y) noexcept
    {
        const unsigned index = map_index(x, y);
        const uint32_t key = map_key(x, y);
        if (c->map[index] == key)
            return false;
        const int d = compare(x, y);
        // The score is stored without the vector cost, so that the half-sample step can add the
        // cost with its own penalty factor.
        c->map[index] = key;
        c->score_map[index] = d;
        const int total = d + cost(x, y);
        // Equal totals keep the earlier vector, so the order in which candidates are checked
        // decides ties.
        if (total < dmin) {
            dmin = total;
            best[0] = x;
            best[1] = y;
            return true;
        }
        return false;
    }
    void check_if_inside(int x, int y) noexcept
    {
        if (inside(x, y))
            check(x, y);
    }
    // A vector outside is moved to the nearest edge instead of being dropped. Several may end up
    // on the same point, which the map then scores only once.
    void check_clipped(int x, int y) noexcept
    {
        check(clip(x, xmin, xmax), clip(y, ymin, ymax));
    }
    // A table vector in half samples, as a full-sample candidate.
    void check_half_vector(const int v[2]) noexcept { check_clipped(v[0] >> 1, v[1] >> 1); }

    // The score of a vector the map holds (with its vector cost), scoring it
    // first when another vector has taken its slot since.
    int cached_total(int x, int y) noexcept
    {
        // Leaves best and dmin alone, as the caller only wants to compare neighbours.
        const unsigned index = map_index(x, y);
        if (c->map[index] != map_key(x, y)) {
            c->map[index] = map_key(x, y);
            c->score_map[index] = compare(x, y);
        }
        return c->score_map[index] + cost(x, y);
    }

    // ---- pattern searches

    void small_diamond() noexcept
    {
        int last_dir = -1;  // 0 left, 1 up, 2 right, 3 down
        for (;;) {
            const int x = best[0], y = best[1];
            int moved = -1;
            // After a move to the right, the left neighbour is the previous centre and need not be
            // tried; the other three tests work the same way. x and y stay fixed for the round,
            // and since each success lowers dmin, the last one is the best.
            if (last_dir != 2 && x > xmin && check(x - 1, y))
                moved = 0;
            if (last_dir != 3 && y > ymin && check(x, y - 1))
                moved = 1;
            if (last_dir != 0 && x < xmax && check(x + 1, y))
                moved = 2;
            if (last_dir != 1 && y < ymax && check(x, y + 1))
                moved = 3;
            if (moved < 0)
                return;
            last_dir = moved;
        }
    }

    // The four sides of the diamond of radius k around (x, y), points i = 0, step, ...
    void diamond_ring(int x, int y, int k, int step, bool all_inside) noexcept
    {
        // Each side stops short of the corner where the next begins, so no point is visited twice.
        // Radius 2 has 8 points with step 1 and only the 4 corners with step 2.
        for (int i = 0; i < k; i += step)
            all_inside ? (void)check(x + i, y + k - i) : check_if_inside(x + i, y + k - i);
        for (int i = 0; i < k; i += step)
            all_inside ? (void)check(x + k - i, y - i) : check_if_inside(x + k - i, y - i);
        for (int i = 0; i < k; i += step)
            all_inside ? (void)check(x - i, y - k + i) : check_if_inside(x - i, y - k + i);
        for (int i = 0; i < k; i += step)
            all_inside ? (void)check(x - k + i, y + i) : check_if_inside(x - k + i, y + i);
    }

    void var_diamond(int d) noexcept
    {
        for (int k = 1; k <= d; k++) {
            const int x = best[0], y = best[1];
            diamond_ring(x, y, k, 1, false);
            // The loop's increment turns 0 into 1. Restarts come to an end because each one needs
            // a lower dmin.
            if (best[0] != x || best[1] != y)
                k = 0;  // moved: start again at radius 1
        }
    }

    void funny_diamond() noexcept
    {
        int k = 1;
        while (k <= 4) {
            const int x = best[0], y = best[1];
            // A ring is used only if it fits completely, which lets diamond_ring skip the test of
            // each point. Radii 1, 2 and 4 are tried with 4, 4 and 8 points.
            if (x + k <= xmax && x - k >= xmin && y + k <= ymax && y - k >= ymin) {
                diamond_ring(x, y, k, 2, true);
                if (best[0] != x || best[1] != y) {
                    k = 1;  // moved: radius 1 again
                    continue;
                }
            }
            k *= 2;
        }
    }

    void hex(int n) noexcept
    {
        // A power of two is halved after each stage, so 8 runs 8, 4, 2, 1; other sizes count down
        // by one. Size 0 does nothing.
        const bool power_of_two = (n & (n - 1)) == 0;
        while (n > 0) {
            int x, y;
            do {
                x = best[0];
                y = best[1];
                check_clipped(x - n, y);
                check_clipped(x + n, y);
                check_clipped(x + (n >> 1), y + n);
                check_clipped(x + (n >> 1), y - n);
                // At size 1 the points above already form the small diamond, and -1 >> 1 would be
                // -1 rather than 0.
                if (n > 1) {
                    check_clipped(x + ((-n) >> 1), y + n);
                    check_clipped(x + ((-n) >> 1), y - n);
                }
            } while (best[0] != x || best[1] != y);
            n = power_of_two ? n >> 1 : n - 1;
        }
    }

    void l2s(int n) noexcept
    {
        static constexpr int8_t pattern[8][2] = {{-2, 0}, {-1, -1}, {0, -2}, {1, -1},
                                                 {2, 0},  {1, 1},   {0, 2},  {-1, 1}};
        const bool power_of_two = (n & (n - 1)) == 0;
        while (n > 0) {
            int x, y;
            do {
                x = best[0];
                y = best[1];
                for (const auto& p : pattern)
                    check_clipped(x + n * p[0], y + n * p[1]);
            } while (best[0] != x || best[1] != y);
            n = power_of_two ? n >> 1 : n - 1;
        }
        // The pattern moves by an even distance in total, so even at size 1 it leaves out the
        // direct neighbours. This last pass tries them, and for size 0 it is the whole search.
        const int x = best[0], y = best[1];
        check_clipped(x + 1, y);
        check_clipped(x, y + 1);
        check_clipped(x - 1, y);
        check_clipped(x, y - 1);
    }

    void umh(int n) noexcept
    {
        static constexpr int8_t pattern[16][2] = {
            {-4, -2}, {-4, -1}, {-4, 0}, {-4, 1}, {-4, 2}, {4, -2},  {4, -1}, {4, 0},
            {4, 1},   {4, 2},   {-2, 3}, {0, 4},  {2, 3},  {-2, -3}, {0, -4}, {2, -3}};
        int x = best[0], y = best[1];
        // First a cross of every second point, twice as wide as it is high: for n = 16 it spans
        // -15 to 15 across and -7 to 7 down. The 5x5 square below is centred on its winner.
        for (int x2 = std::max(x - n + 1, xmin); x2 <= std::min(x + n - 1, xmax); x2 += 2)
            check(x2, y);
        for (int y2 = std::max(y - n / 2 + 1, ymin); y2 <= std::min(y + n / 2 - 1, ymax); y2 += 2)
            check(x, y2);
        x = best[0];
        y = best[1];
        for (int y2 = std::max(y - 2, ymin); y2 <= std::min(y + 2, ymax); y2++)
            for (int x2 = std::max(x - 2, xmin); x2 <= std::min(x + 2, xmax); x2++)
                check(x2, y2);
        // These rings stay centred on the winner of the cross, even if the square found a better
        // point. The final hexagon search starts from the overall best.
        for (int j = 1; j <= n / 4; j++)
            for (const auto& p : pattern)
                check_clipped(x + j * p[0], y + j * p[1]);
        hex(2);
    }

    struct Minimum {
        int score, x, y;
        bool expanded;
    };

    // Keeps the m best vectors in score order and expands each by its four neighbours, so it can
    // follow several minima at once. The list starts with what the predictors have already left in
    // the map.
    void sab_diamond(int d) noexcept
    {
        const int m = std::min(d < 0 ? -d : d, ME_MAP_SIZE);
        Minimum minima[ME_MAP_SIZE];
        int count = 0;
        for (int i = 0; i < ME_MAP_SIZE; i++) {
            // Keys of this generation are x + y * 2^11 within +-2^21 of it.
            const uint32_t offset = c->map[i] - generation + (1u << 21);
            // Unsigned wrap sends entries of other generations outside this range, so one
            // comparison rejects them on either side.
            if (offset >= (1u << 22))
                continue;
            const int v = int(offset) - (1 << 21);
            // Undoes map_key for negative parts too. For (-3, 2) v is 4093, x comes out as 1021 -
            // 1024 = -3, and y as 4096 / 2048 = 2.
            const int x = ((v + 1024) & 2047) - 1024;
            const int y = (v - x) / 2048;
            if (!inside(x, y) || map_index(x, y) != unsigned(i))
                continue;
            int score = c->score_map[i];
            // The zero vector is listed without a vector cost, here and in try_neighbour, so that
            // list entries compare alike.
            if (x || y)
                score += cost(x, y);
            minima[count++] = {score, x, y, false};
        }
        std::stable_sort(minima, minima + count,
                         [](const Minimum& a, const Minimum& b) { return a.score < b.score; });
        count = std::min(count, m);
        for (; count < m; count++)
            minima[count] = {SAB_EMPTY_SCORE, 0, 0, false};

        // Inserts a neighbour that beats the last entry after all entries that
        // score lower or the same; the last entry drops out.
        auto try_neighbour = [&](int x, int y) {
            const unsigned index = map_index(x, y);
            const uint32_t key = map_key(x, y);
            if (c->map[index] == key)
                return false;
            const int raw = compare(x, y);
            c->map[index] = key;
            c->score_map[index] = raw;
            const int score = raw + ((x || y) ? cost(x, y) : 0);
            if (score >= minima[m - 1].score)
                return false;
            int pos = 0;
            // Ends within the list because the last entry is known to score higher than the new
            // one.
            while (minima[pos].score <= score)
                pos++;
            std::memmove(minima + pos + 1, minima + pos, sizeof(Minimum) * (m - 1 - pos));
            minima[pos] = {score, x, y, false};
            return true;
        };
        for (int i = 0; i < m;) {
            const Minimum e = minima[i];
            if (e.expanded || !strictly_inside(e.x, e.y)) {
                i++;
                continue;
            }
            // The entry is a copy, as insertions shift the list. The results are joined without
            // short-circuit so that all four neighbours are scored.
            bool inserted = try_neighbour(e.x - 1, e.y);
            inserted |= try_neighbour(e.x + 1, e.y);
            inserted |= try_neighbour(e.x, e.y - 1);
            inserted |= try_neighbour(e.x, e.y + 1);
            if (inserted) {
                // An insertion may have put an unexpanded entry further up, so the scan restarts.
                // This entry is marked on a later visit, when its neighbours are found in the map.
                i = 0;
            } else {
                minima[i].expanded = true;
                i++;
            }
        }
        best[0] = minima[0].x;
        best[1] = minima[0].y;
        dmin = minima[0].score;
        if (strictly_inside(best[0], best[1])) {
            // The half-sample refinement reads these from the map.
            const int x = best[0], y = best[1];
            check(x - 1, y);
            check(x + 1, y);
            check(x, y - 1);
            check(x, y + 1);
        }
    }

    // One number selects both pattern and size. 2 to 256 is the radius of the variable diamond,
    // 260 means l2s with size 4, 516 means hex with size 4, and 784 means umh with size 16. Below
    // -1 the magnitude is the list length.
    void pattern_search(int d) noexcept
    {
        if (d == -1)
            funny_diamond();
        else if (d < -1)
            sab_diamond(d);
        else if (d <= 1)
            small_diamond();
        else if (d <= 256)
            var_diamond(d);
        else if (d <= 512)
            l2s(d & 255);
        else if (d <= 768)
            hex(d & 255);
        else
            umh(d & 254);
    }
};

void next_map_generation(MotionEstState* c) noexcept
{
    c->map_generation += MAP_GENERATION_STEP;
    // After a wrap, old keys could match new ones, so the map is cleared. Restarting at one step
    // rather than 0 keeps the cleared slots from looking like a scored zero vector.
    if (c->map_generation == 0) {
        c->map_generation = MAP_GENERATION_STEP;
        std::memset(c->map, 0, sizeof(c->map));
    }
}

}  // namespace

// Tries the likely vectors first, then refines the best with a pattern search. The result is in
// full samples, and tq_hpel_motion_search must follow before the next search replaces the map
// generation and the predictors.
int tq_epzs_motion_search(MotionEstState* c, int* mx, int* my, const MvPredictors& P,
                          int src_index, int ref_index, const int16_t (*last_mv)[2],
                          int ref_mv_scale, int size, int h) noexcept
{
    next_map_generation(c);
    Searcher s(c, src_index, ref_index, size, h);
    const MotionEstPicture& pic = *c->pic;
    const int stride = pic.mb_row_stride;
    const int mb_xy = c->mb_y * stride + c->mb_x;
    // The pre-pass runs from the bottom row up, so its "first row" is the last.
    const bool first_row = c->in_pre_pass ? c->mb_y == c->end_row - 1 : c->mb_y == c->first_row;

    auto check_last = [&](int xy) {
        s.check_clipped(scale_mv(last_mv[xy][0], ref_mv_scale),
                        scale_mv(last_mv[xy][1], ref_mv_scale));
    };

    // (0, 0) first, scored without a vector cost of its own; where the
    // predictor itself must be coded, its cost counts.
    const int d0 = s.compare(0, 0);
    // Vector (0, 0) maps to slot 0 and its key is the generation itself. It is entered by hand
    // because check compares with a dmin that has no value yet.
    c->map[0] = s.generation;
    c->score_map[0] = d0;
    s.dmin = d0;
    if (pic.pict_type == ME_PICT_B || (c->set.flags & CODEC_FLAG_MV0))
        s.dmin += (c->mv_penalty[c->pred_x] + c->mv_penalty[c->pred_y]) * s.penalty_factor;

    if (first_row) {
        s.check_half_vector(P.v[PRED_LEFT]);
        if (last_mv)
            check_last(mb_xy);
    } else {
        const bool zero_neighbours = !(P.v[PRED_LEFT][0] | P.v[PRED_LEFT][1] | P.v[PRED_TOP][0] |
                                       P.v[PRED_TOP][1] | P.v[PRED_TOPRIGHT][0] |
                                       P.v[PRED_TOPRIGHT][1]);
        // The limit grows with h squared: for h = 16 and a threshold of 256 it is 256. The flag
        // tells the half-sample step just to double the vector and makes callers skip their
        // rescoring.
        if (zero_neighbours && s.dmin < (int64_t(h) * h * c->set.mv0_threshold) >> 8) {
            c->stopped_early = 1;
            *mx = 0;
            *my = 0;
            return s.dmin;
        }
        const int med_x = P.v[PRED_MEDIAN][0] >> 1, med_y = P.v[PRED_MEDIAN][1] >> 1;
        s.check_clipped(med_x, med_y);
        s.check_clipped(med_x, med_y - 1);
        s.check_clipped(med_x, med_y + 1);
        s.check_clipped(med_x - 1, med_y);
        s.check_clipped(med_x + 1, med_y);
        if (last_mv)
            check_last(mb_xy);
        s.check_half_vector(P.v[PRED_LEFT]);
        s.check_half_vector(P.v[PRED_TOP]);
        s.check_half_vector(P.v[PRED_TOPRIGHT]);
    }

    // Further temporal candidates are tried only when the match is still poor, above 1024 for h =
    // 16. They lie on the side the current pass has not reached, where the spatial predictors have
    // nothing to offer: right and below, or left and above in the bottom-up pre-pass.
    if (last_mv && s.dmin > 4 * h * h) {
        if (c->in_pre_pass) {
            check_last(mb_xy - 1);
            if (!first_row)
                check_last(mb_xy - stride);
        } else {
            check_last(mb_xy + 1);
            if (c->mb_y + 1 < c->end_row)
                check_last(mb_xy + stride);
        }
    }

    if (last_mv && c->set.last_pred > 0) {
        // Neighbours beyond the picture have no vectors: the window stops at its edges.
        const int n = std::min(c->set.last_pred, std::max(pic.mb_cols, pic.mb_rows));
        const int x0 = std::max(0, c->mb_x - n), x1 = std::min(pic.mb_cols, c->mb_x + n + 1);
        const int y0 = std::max(0, c->mb_y - n), y1 = std::min(pic.mb_rows, c->mb_y + n + 1);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                // Vectors of the window that leave the area are dropped rather than clipped,
                // unlike the predictors above.
                const int16_t* v = last_mv[y * stride + x];
                s.check_if_inside(scale_mv(v[0], ref_mv_scale), scale_mv(v[1], ref_mv_scale));
            }
    }

    s.pattern_search(c->dia_size);
    *mx = s.best[0];
    *my = s.best[1];
    return s.dmin;
}

int tq_hpel_motion_search(MotionEstState* c, int* mx, int* my, int dmin, int src_index,
                          int ref_index, int size, int h) noexcept
{
    const int x = *mx, y = *my;
    if (c->stopped_early) {
        *mx = 2 * x;
        *my = 2 * y;
        return dmin;
    }
    const int pf = c->sub_penalty_factor;
    const int bx = 2 * x, by = 2 * y;
    // When the two comparisons differ, the centre is scored again so that it competes fairly with
    // the half-sample positions. As in the search, a zero vector of a 16-wide block pays no vector
    // cost.
    if (c->set.subcmp != c->set.cmp) {
        dmin = score_half(c, c->sub_cmp, c->sub_flags, bx, by, src_index, ref_index, size, h);
        if (x || y || size > 0)
            dmin += mv_bits(c, bx, by) * pf;
    }
    *mx = bx;
    *my = by;
    // On the edge of the area a neighbour could lie outside it, so the full-sample vector is kept,
    // already doubled.
    if (!(x > c->xmin && x < c->xmax && y > c->ymin && y < c->ymax))
        return dmin;

    // The four full-sample neighbours, from the map (the search scored them).
    Searcher s(c, src_index, ref_index, size, h);
    // The map holds scores without vector cost, so the sub-sample penalty can be applied here. The
    // four totals only steer the choice of positions and are not compared with dmin.
    s.penalty_factor = pf;
    const int t = s.cached_total(x, y - 1);
    const int b = s.cached_total(x, y + 1);
    const int l = s.cached_total(x - 1, y);
    const int r = s.cached_total(x + 1, y);

    int best_x = bx, best_y = by;
    auto try_half = [&](int hx, int hy) {
        // The direct functions interpolate and compare in one call but cover luma only; chroma or
        // another comparison takes the general route.
        int d = (c->general_subpel || (c->sub_flags & ME_FLAG_CHROMA))
                    ? score_half(c, c->sub_cmp, c->sub_flags, hx, hy, src_index, ref_index, size,
                                 h)
                    : c->dsp->pix_abs[size][(hx & 1) | ((hy & 1) << 1)](
                          c->cmp_ctx, c->src[src_index][0],
                          c->ref[ref_index][0] + (hx >> 1) + (hy >> 1) * c->stride, c->stride, h);
        d += mv_bits(c, hx, hy) * pf;
        if (d < dmin) {
            dmin = d;
            best_x = hx;
            best_y = hy;
        }
    };
    const int vdir = t <= b ? -1 : 1;         // toward the better vertical side
    const int hdir = l <= r ? -1 : 1;         // toward the better horizontal side
    const int v_best = vdir < 0 ? t : b, v_other = vdir < 0 ? b : t;
    const int h_best = hdir < 0 ? l : r, h_other = hdir < 0 ? r : l;
    try_half(bx, by + vdir);
    try_half(bx + hdir, by + vdir);
    // Only four of the eight half-sample positions are tried, and this picks the second diagonal.
    // With top 100, bottom 140, left 120 and right 130, the sums are 230 and 260, so it is the
    // upper right one.
    if (v_best + h_other <= v_other + h_best)
        try_half(bx - hdir, by + vdir);
    else
        try_half(bx + hdir, by - vdir);
    try_half(bx + hdir, by);
    *mx = best_x;
    *my = best_y;
    return dmin;
}

// Takes a half-sample vector and uses the cost row and predictor that are in c at the time, so it
// has to run before another search changes them. The cost is left out for a zero vector of a
// 16-wide block.
int tq_get_mb_score(MotionEstState* c, int mx, int my, int src_index, int ref_index, int size,
                    int h, int add_rate) noexcept
{
    int d = score_half(c, c->mb_cmp, c->mb_flags, mx, my, src_index, ref_index, size, h);
    if (add_rate && (mx || my || size > 0))
        d += mv_bits(c, mx, my) * c->mb_penalty_factor;
    return d;
}
