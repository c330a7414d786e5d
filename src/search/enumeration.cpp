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

class Enumerator {
public:
    Enumerator(const Problem& problem, int size, bool record_all, std::vector<double>* values)
        : p_(problem), n_(problem.n), k_(size), record_all_(record_all), values_(values),
          comb_(static_cast<std::size_t>(size)),
          schur_(static_cast<std::size_t>(size) * n_ * n_),
          t_(static_cast<std::size_t>(size) * n_),
          diag_(static_cast<std::size_t>(n_)),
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
        std::copy(p_.gram.begin(), p_.gram.end(), schur_.begin());
        std::copy(p_.b.begin(), p_.b.end(), t_.begin());
        index_[0] = p_.base;
        best_ = std::numeric_limits<double>::infinity();
        window_ = 2.0 * p_.margin;
        compact_at_ = 4096;
        if (p_.budget_seconds >= 0.0 && p_.budget_seconds < kUnboundedBudgetSeconds) {
            timed_ = true;
            deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(p_.budget_seconds));
        }
    }

    SizeResult run() {
        descend(0, 0, true);
        SizeResult result;
        result.leaves = leaves_;
        result.suspects = suspects_;
        result.best = best_;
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
    double* schur(int depth) { return &schur_[static_cast<std::size_t>(depth) * n_ * n_]; }
    double* t(int depth) { return &t_[static_cast<std::size_t>(depth) * n_]; }
    bool stopped() const { return cut_ || overflow_; }

    // State at `depth`: the prefix comb_[0..depth), the Schur complement of the
    // Gram matrix on the candidates from `lo` on (upper triangle), the deflated
    // right-hand side t and the prefix's index.  `sound` is false once a pivot
    // of the prefix was ill-conditioned: the state is then not computed.
    void descend(int depth, int lo, bool sound) {
        const int last = n_ - (k_ - depth);
        if (depth == k_ - 1) {
            leaf_row(depth, lo, sound, schur(depth), n_ + 1);
            return;
        }
        const double* s = schur(depth);
        const double* tv = t(depth);
        for (int j = lo; j <= last && !stopped(); ++j) {
            comb_[depth] = j;
            const double sjj = s[idx(j, j)];
            const bool ok = sound && pivot_ok(j, sjj);
            if (depth + 1 == k_ - 1) {
                // The leaves need only the diagonal of the child's complement.
                if (ok) {
                    const double tj = tv[j];
                    index_[depth + 1] = index_[depth] - tj * tj / sjj;
                    double* child_t = t(depth + 1);
                    for (int i = j + 1; i < n_; ++i) {
                        const double a = s[idx(j, i)] / sjj;
                        diag_[i] = s[idx(i, i)] - a * s[idx(j, i)];
                        child_t[i] = tv[i] - a * tj;
                    }
                }
                leaf_row(depth + 1, j + 1, ok, diag_.data(), 1);
            } else {
                if (ok) {
                    const double tj = tv[j];
                    index_[depth + 1] = index_[depth] - tj * tj / sjj;
                    double* child = schur(depth + 1);
                    double* child_t = t(depth + 1);
                    for (int i = j + 1; i < n_; ++i) {
                        const double a = s[idx(j, i)] / sjj;
                        child_t[i] = tv[i] - a * tj;
                        for (int l = i; l < n_; ++l) {
                            child[idx(i, l)] = s[idx(i, l)] - a * s[idx(j, l)];
                        }
                    }
                }
                descend(depth + 1, j + 1, ok);
            }
        }
    }

    bool pivot_ok(int j, double sjj) const { return sjj > floor_[j]; }

    // The last position: diag[i * stride] is the complement's diagonal at i.
    void leaf_row(int depth, int lo, bool sound, const double* diag, int stride) {
        const double* tv = t(depth);
        const double prefix = index_[depth];
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        for (int j = lo; j < n_; ++j) {
            const double sjj = diag[static_cast<std::size_t>(j) * stride];
            if (!(sound && pivot_ok(j, sjj))) {
                comb_[depth] = j;
                keep(nan, true);
                continue;
            }
            const double value = prefix - tv[j] * tv[j] / sjj;
            if (record_all_) {
                comb_[depth] = j;
                keep(std::isfinite(value) ? value : nan, !std::isfinite(value));
            } else if (value <= best_ + window_) {
                comb_[depth] = j;
                keep(std::isfinite(value) ? value : nan, !std::isfinite(value));
            } else if (!(value < inf)) {
                comb_[depth] = j;
                keep(nan, true);
            }
        }
        leaves_ += static_cast<std::uint64_t>(n_ - lo);
        if (timed_ && leaves_ >= next_clock_) {
            next_clock_ = leaves_ + kClockStride;
            cut_ = cut_ || Clock::now() > deadline_;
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
    std::vector<double> diag_;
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
    bool cut_ = false;
    bool overflow_ = false;
    Clock::time_point deadline_{};
};

}  // namespace

SizeResult enumerate_size(const Problem& problem, int size, bool record_all,
                          std::vector<double>* values) {
    Enumerator enumerator(problem, size, record_all, values);
    return enumerator.run();
}

}  // namespace search
}  // namespace qova
