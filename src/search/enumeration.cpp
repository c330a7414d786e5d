#include "search/enumeration.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace qova {
namespace search {
namespace {

using Clock = std::chrono::steady_clock;

// A budget of more seconds than this never runs out within any search, and
// converting it to clock ticks could overflow them: it sets no deadline.
// About 31 years, far inside the range of a 64-bit nanosecond clock.
constexpr double kUnboundedBudgetSeconds = 1e9;

// The last position after a sound pivot j (a combination's last-but-one
// variable).  Row j of the complement after the variables before j is
// row[i] = p[i] - c * q[i]: the complement one step up (p its row j, q the
// row of the pivot before j, c = q[j] over that pivot), formed here rather
// than stored, since each entry serves one leaf.  Leaf i's complement
// diagonal is then d = dg[i] - a * row[i] and its right-hand side t = tv[i]
// - a * tj, a = row[i] * inv, inv the reciprocal of pivot j.  Without a
// pivot before j, c = 0 and q = 0 leave row[i] = p[i] exactly; a size-1
// pass has no pivot j either: inv = 0, tj = 0 leave d = dg[i], t = tv[i].
struct LeafRow {
    double prefix;  // the index of the combination without its last variable
    double inv;
    double tj;
    double c;
    const double* p;
    const double* q;
    const double* tv;
    const double* dg;
};

// Leaf i of the row: d and t as above, in one place, so that every pass
// over a row rounds them alike.
inline void leaf_terms(std::ptrdiff_t i, double inv, double tj, double c, const double* p,
                       const double* q, const double* tv, const double* dg, double* d,
                       double* t) {
    const double row = p[i] - c * q[i];
    const double a = row * inv;
    *d = dg[i] - a * row;
    *t = tv[i] - a * tj;
}

// 1.0 when leaf i must be looked at one by one, else 0.0: its pivot test
// fails (d <= floor[i]), or it may be kept: prefix - t^2 / d <= best +
// window, that is t^2 >= cut * d with cut = prefix - best - window (d > 0
// past the pivot test), or a NaN fails a comparison.
inline double flag(std::ptrdiff_t i, double inv, double tj, double c, double cut,
                   const double* p, const double* q, const double* tv, const double* dg,
                   const double* floor) {
    double d = 0.0;
    double t = 0.0;
    leaf_terms(i, inv, tj, c, p, q, tv, dg, &d, &t);
    return ((d > floor[i]) & (t * t < cut * d)) ? 0.0 : 1.0;
}

// The leaves of lo..n-1 that must be looked at one by one (nonzero when
// any), without a division or a branch: & rather than &&, the count in
// doubles in two sums (even and odd i) rather than one serial chain of
// additions, plain local values nothing can alias, and a signed index that
// may not wrap (also under -fwrapv): compilers vectorize the loop.
inline double flagged(const LeafRow& r, double cut, const double* floor, std::ptrdiff_t lo,
                      std::ptrdiff_t n) {
    const double inv = r.inv;
    const double tj = r.tj;
    const double c = r.c;
    const double* p = r.p;
    const double* q = r.q;
    const double* tv = r.tv;
    const double* dg = r.dg;
    double count[2] = {0.0, 0.0};
    std::ptrdiff_t i = lo;
    for (; i + 1 < n; i += 2) {
        for (int u = 0; u < 2; ++u) {
            count[u] += flag(i + u, inv, tj, c, cut, p, q, tv, dg, floor);
        }
    }
    if (i < n) {
        count[0] += flag(i, inv, tj, c, cut, p, q, tv, dg, floor);
    }
    return count[0] + count[1];
}

class Enumerator {
public:
    Enumerator(const Problem& problem, int size, bool record_all, std::vector<double>* values)
        : p_(problem), n_(problem.n), k_(size), record_all_(record_all), values_(values),
          comb_(static_cast<std::size_t>(size)),
          // complements in full below the Gram matrix, for depths 1 to size - 3
          schur_(static_cast<std::size_t>(std::max(size - 3, 0)) * n_ * n_),
          t_(static_cast<std::size_t>(size) * n_),
          diag_(static_cast<std::size_t>(size) * n_),
          zeros_(static_cast<std::size_t>(n_)),
          coef_(static_cast<std::size_t>(n_)),
          recip_(static_cast<std::size_t>(n_)),
          index_(static_cast<std::size_t>(size)),
          floor_(static_cast<std::size_t>(n_)) {
        double largest = 0.0;
        for (int i = 0; i < n_; ++i) {
            largest = std::max(largest, p_.gram[idx(i, i)]);
        }
        for (int i = 0; i < n_; ++i) {
            const double g = p_.gram[idx(i, i)];
            // +inf: no pivot passes, every combination with i is rechecked
            const bool well = g > kDiagFloor * largest && std::isfinite(g);
            floor_[i] = well ? kPivotFloor * g : std::numeric_limits<double>::infinity();
        }
        std::copy(p_.b.begin(), p_.b.end(), t_.begin());
        for (int i = 0; i < n_; ++i) {
            diag_[i] = p_.gram[idx(i, i)];
        }
        index_[0] = p_.base;
        best_ = std::numeric_limits<double>::infinity();
        window_ = 2.0 * p_.margin;
        compact_at_ = 4096;
        if (p_.budget_seconds >= 0.0 && p_.budget_seconds < kUnboundedBudgetSeconds) {
            timed_ = true;
            deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(p_.budget_seconds));
        }
        watched_ = timed_ || p_.interrupted != nullptr;
        next_poll_ = Clock::now();
    }

    SizeResult run() {
        descend(0, 0, true);
        SizeResult result;
        result.leaves = leaves_;
        result.suspects = suspects_;
        result.best = best_;
        if (interrupted_) {
            result.outcome = Outcome::kInterrupted;
            return result;
        }
        if (cut_) {
            result.outcome = Outcome::kCut;
            return result;
        }
        if (overflow_) {
            result.outcome = Outcome::kOverflow;
            return result;
        }
        if (!record_all_) {
            compact();
        }
        result.combos.swap(combos_);
        if (record_all_) {
            values_->swap(kept_);
        }
        if (suspects_ == 0 && best_ - p_.margin >= p_.threshold) {
            result.outcome = Outcome::kRejected;
            if (!record_all_) {
                result.combos.clear();
            }
        } else if (suspects_ == 0 && best_ + p_.margin < p_.threshold) {
            result.outcome = Outcome::kAccepted;
        } else {
            result.outcome = Outcome::kUndecided;
        }
        return result;
    }

private:
    std::size_t idx(int i, int j) const { return static_cast<std::size_t>(i) * n_ + j; }
    // The complement at `depth` in full: the Gram matrix itself at depth 0.
    const double* schur(int depth) const {
        return depth == 0 ? p_.gram.data() : &schur_[static_cast<std::size_t>(depth - 1) * n_ * n_];
    }
    double* child_schur(int depth) {
        return &schur_[static_cast<std::size_t>(depth) * n_ * n_];
    }
    double* t(int depth) { return &t_[static_cast<std::size_t>(depth) * n_]; }
    double* diag(int depth) { return &diag_[static_cast<std::size_t>(depth) * n_]; }
    bool stopped() const { return cut_ || overflow_; }

    // State at `depth`: the prefix comb_[0..depth), the Schur complement of the
    // Gram matrix on the candidates from `lo` on (its diagonal in diag(depth);
    // the upper triangle in schur(depth), but for the last-but-one position,
    // whose rows are formed where they serve), the deflated right-hand side t
    // and the prefix's index.  `sound` is false once a pivot of the prefix
    // was ill-conditioned: the state is then not computed.
    void descend(int depth, int lo, bool sound) {
        const double* zeros = zeros_.data();
        if (depth == k_ - 1) {
            const LeafRow r{index_[depth], 0.0, 0.0, 0.0, zeros, zeros, t(depth), diag(depth)};
            leaf_row(depth, lo, sound, r);
            return;
        }
        const int last = n_ - (k_ - depth);
        // The last position's rows: row j of this complement is formed
        // from the one a step up and its pivot's row (see LeafRow).
        const bool formed = depth + 1 == k_ - 1 && depth > 0;
        const double* s = formed ? nullptr : schur(depth);
        const double* tv = t(depth);
        const double* dg = diag(depth);
        const double* up = formed ? schur(depth - 1) : s;
        const double* q = formed ? up + idx(comb_[depth - 1], 0) : zeros;
        const double* coef = formed ? coef_.data() : zeros;
        for (int j = lo; j <= last && !stopped(); ++j) {
            comb_[depth] = j;
            const double sjj = dg[j];
            const bool ok = sound && pivot_ok(j, sjj);
            const double tj = tv[j];
            // The rows below scale by the pivot's reciprocal: one division a
            // node, made for the last-but-one position's in one pass above.
            const double inv = ok ? (formed ? recip_[j] : 1.0 / sjj) : 0.0;
            if (ok) {
                index_[depth + 1] = index_[depth] - tj * tj * inv;
            }
            if (depth + 1 == k_ - 1) {
                const LeafRow r{index_[depth + 1], inv, tj, coef[j], up + idx(j, 0), q, tv, dg};
                if (ok && !record_all_ &&
                    flagged(r, r.prefix - (best_ + window_), floor_.data(), j + 1, n_) == 0.0) {
                    count_leaves(j + 1);  // most rows keep nothing
                } else {
                    leaf_row(depth + 1, j + 1, ok, r);
                }
                continue;
            }
            if (ok) {
                const double* row = s + idx(j, 0);
                double* child_t = t(depth + 1);
                double* child_d = diag(depth + 1);
                if (depth + 2 == k_ - 1) {
                    // The child's rows are formed where they serve: only its
                    // diagonal, right-hand side and the coefficients here.
                    double* c = coef_.data();
                    double* recip = recip_.data();
                    for (int i = j + 1; i < n_; ++i) {
                        const double a = row[i] * inv;
                        c[i] = a;
                        child_t[i] = tv[i] - a * tj;
                        child_d[i] = s[idx(i, i)] - a * row[i];
                    }
                    for (int i = j + 1; i < n_; ++i) {
                        recip[i] = 1.0 / child_d[i];
                    }
                } else {
                    double* child = child_schur(depth);
                    for (int i = j + 1; i < n_; ++i) {
                        const double a = row[i] * inv;
                        child_t[i] = tv[i] - a * tj;
                        const double* si = s + idx(i, 0);
                        double* ci = child + idx(i, 0);
                        for (int l = i; l < n_; ++l) {
                            ci[l] = si[l] - a * row[l];
                        }
                        child_d[i] = ci[i];
                    }
                }
            }
            descend(depth + 1, j + 1, ok);
        }
    }

    bool pivot_ok(int j, double sjj) const { return sjj > floor_[j]; }

    // The last position, variables lo..n-1 of row r: one by one, with the
    // tests of flagged().  A leaf's index is prefix - t^2 / d.
    void leaf_row(int depth, int lo, bool sound, const LeafRow& r) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (!sound) {
            for (int j = lo; j < n_; ++j) {
                comb_[depth] = j;
                keep(nan, true);
            }
        } else {
            // Why pruning here keeps the decisions exact.  margin is the
            // caller's bound on the rounding of any index (1e-7 * base).
            // Every combination whose native index lies within window_ =
            // 2 * margin of its size's best native index is kept, and so is
            // every suspect one (a pivot keeping less than kPivotFloor of its
            // variable's residual direction, or an index not finite).  On
            // every other combination both the native index and the model's
            // own lie within margin of the true minimum: the model's solve is
            // backward stable and its index stationary in f (about eps *
            // sqrt(cond) * base); each Schur step here removes a term at most
            // 1 / kPivotFloor times what it leaves, so it rounds by about
            // eps / kPivotFloor relative to that term, and k steps stay near
            // 1e-12 * k^2 * base.  A combination left out has a native index
            // above best + 2 * margin, so a true one above best + margin, at
            // least the true index of the combination that gave best: it is
            // not the size's minimum and does not tie with it, and the
            // model's own function decides among the kept.
            //
            // The form here keeps that bound.  The pivot's reciprocal, taken
            // once a node, rounds a = row * inv once more than row / pivot
            // would (2 eps against eps / kPivotFloor a step), and the test
            // prefix - t^2 / d > best_ + window_ is made with the division
            // moved across (d > 0 past the pivot test), t^2 < cut * d, which
            // rounds by a few eps * base: a pruned leaf costs no division,
            // and flagged() skips whole rows by the same test.  A comparison
            // that fails on a NaN keeps the leaf, whose index then settles as
            // the division gives it.
            double cut = r.prefix - (best_ + window_);
            for (int j = lo; j < n_; ++j) {
                double d = 0.0;
                double t = 0.0;
                leaf_terms(j, r.inv, r.tj, r.c, r.p, r.q, r.tv, r.dg, &d, &t);
                if (!pivot_ok(j, d)) {
                    comb_[depth] = j;
                    keep(nan, true);
                    continue;
                }
                const double tt = t * t;
                if (record_all_ || !(tt < cut * d)) {
                    settle(depth, j, r.prefix - tt / d);
                    cut = r.prefix - (best_ + window_);
                }
            }
        }
        count_leaves(lo);
    }

    void count_leaves(int lo) {
        leaves_ += static_cast<std::uint64_t>(n_ - lo);
        if (watched_ && leaves_ >= next_clock_) {
            look();
        }
    }

    void look() {
        next_clock_ = leaves_ + kClockStride;
        const Clock::time_point now = Clock::now();
        cut_ = cut_ || (timed_ && now > deadline_);
        if (p_.interrupted != nullptr && !cut_ && now >= next_poll_) {
            next_poll_ = now + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(kPollSeconds));
            interrupted_ = p_.interrupted(p_.interrupt_context);
            cut_ = interrupted_;
        }
    }

    // A well-conditioned leaf at j whose index may be kept.
    void settle(int depth, int j, double value) {
        const bool finite = std::isfinite(value);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (record_all_ || value <= best_ + window_) {
            comb_[depth] = j;
            keep(finite ? value : nan, !finite);
        } else if (!(value < std::numeric_limits<double>::infinity())) {
            comb_[depth] = j;
            keep(nan, true);
        }
    }

    void keep(double value, bool suspect) {
        if (suspect) {
            ++suspects_;
        }
        if (record_all_) {
            push(suspect ? std::numeric_limits<double>::quiet_NaN() : value);
            return;
        }
        if (suspect) {
            push(std::numeric_limits<double>::quiet_NaN());
        } else if (value <= best_ + window_) {
            best_ = std::min(best_, value);
            push(value);
        } else {
            return;
        }
        if (kept_.size() >= compact_at_) {
            compact();
            compact_at_ = std::max<std::size_t>(2 * kept_.size(), 4096);
            if (kept_.size() > kMaxRecheck) {
                overflow_ = true;
            }
        }
    }

    void push(double value) {
        kept_.push_back(value);
        combos_.insert(combos_.end(), comb_.begin(), comb_.end());
    }

    // Drops the well-conditioned entries that lie beyond the window of the
    // best so far; suspects (NaN) stay.
    void compact() {
        std::size_t out = 0;
        const std::size_t k = static_cast<std::size_t>(k_);
        for (std::size_t in = 0; in < kept_.size(); ++in) {
            const double v = kept_[in];
            if (std::isnan(v) || v <= best_ + window_) {
                kept_[out] = v;
                std::copy(combos_.begin() + in * k, combos_.begin() + (in + 1) * k,
                          combos_.begin() + out * k);
                ++out;
            }
        }
        kept_.resize(out);
        combos_.resize(out * k);
    }

    const Problem& p_;
    const int n_;
    const int k_;
    const bool record_all_;
    std::vector<double>* values_;
    std::vector<std::int32_t> comb_;
    std::vector<double> schur_;
    std::vector<double> t_;
    std::vector<double> diag_;    // each depth's complement diagonal
    std::vector<double> zeros_;   // no pivot row
    std::vector<double> coef_;    // c of the last position's rows, by variable
    std::vector<double> recip_;   // the reciprocals of the last-but-one's pivots
    std::vector<double> index_;
    std::vector<double> floor_;  // a pivot at i must exceed floor_[i]
    std::vector<double> kept_;
    std::vector<std::int32_t> combos_;
    double best_ = 0.0;
    double window_ = 0.0;
    std::size_t compact_at_ = 0;
    std::uint64_t leaves_ = 0;
    std::uint64_t next_clock_ = kClockStride;
    std::uint64_t suspects_ = 0;
    bool timed_ = false;
    bool watched_ = false;  // timed_, or asked whether to stop
    bool interrupted_ = false;
    bool cut_ = false;
    bool overflow_ = false;
    Clock::time_point deadline_{};
    Clock::time_point next_poll_{};
};

}  // namespace

SizeResult enumerate_size(const Problem& problem, int size, bool record_all,
                          std::vector<double>* values) {
    Enumerator enumerator(problem, size, record_all, values);
    return enumerator.run();
}

}  // namespace search
}  // namespace qova
