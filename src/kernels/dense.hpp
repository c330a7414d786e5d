// Small dense linear algebra on row-major, contiguous arrays of doubles:
// what the reference kernels need, in plain loops.
//
// Sums run over several independent partial sums so that the loops keep the
// floating-point units busy without reassociating anything the compiler
// would have to prove; results agree with NumPy's to rounding, not bit for bit.
#ifndef QOVA_KERNELS_DENSE_HPP
#define QOVA_KERNELS_DENSE_HPP

#include <cstddef>
#include <vector>

namespace qova {
namespace kernels {

using Index = std::ptrdiff_t;

// Working memory of one call: on the stack up to kInline items, which covers
// the models and combinations searched in practice, on the heap beyond.
template <typename Item, std::size_t kInline>
class Scratch {
public:
    explicit Scratch(Index size) {
        if (size > static_cast<Index>(kInline)) {
            heap_.resize(static_cast<std::size_t>(size));
            data_ = heap_.data();
        } else {
            data_ = inline_;
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Item* data() noexcept { return data_; }
    const Item* data() const noexcept { return data_; }

private:
    Item inline_[kInline];
    std::vector<Item> heap_;
    Item* data_;
};

// Independent partial sums per dot product: enough to hide the latency of an
// addition and to let the compiler use vector registers.
constexpr Index kLanes = 8;

// The sum of a[i] * b[i] over i < n. Inline: the products of the kernels are
// many short dot products, whose call would cost as much as the work.
inline double dot(const double* a, const double* b, Index n) {
    double lane[kLanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    Index i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (Index l = 0; l < kLanes; ++l) {
            lane[l] += a[i + l] * b[i + l];
        }
    }
    // the last few in a sum of their own: indexing the lanes by a variable
    // would keep them in memory instead of registers
    double tail = 0.0;
    for (; i < n; ++i) {
        tail += a[i] * b[i];
    }
    return (((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]))) +
           tail;
}

// y = A x for A of `rows` x `cols`.
void mat_vec(const double* a, Index rows, Index cols, const double* x, double* y);

// A' into `at` (`cols` x `rows`) for A of `rows` x `cols`.
void transpose(const double* a, Index rows, Index cols, double* at);

// y_p = A x_p for the `count` vectors x_p (`cols` items each, at x + p cols)
// into y_p (`rows` items, at y + p rows), with A given by its transpose `at`
// (`cols` x `rows`). Each y_p[i] sums over the columns in order; the loops
// run across rows, which vectorises without any reduction at the end, where
// a dot product per row of a short matrix spends most of its time in the
// leftover items and the sum of its partial sums.
void mat_vecs_transposed(const double* at, Index rows, Index cols, const double* x, Index count,
                         double* y);

// y = A' x for A of `rows` x `cols` (y has `cols` items).
void mat_t_vec(const double* a, Index rows, Index cols, const double* x, double* y);

// Solves A s = b for a k x k matrix by LU decomposition with partial
// pivoting, overwriting `a` and `b` (the solution is left in `b`). Returns
// false, as LAPACK's factorisation reports a singular matrix, when a pivot is
// exactly zero.
bool lu_solve(double* a, double* b, Index k);

// The least-squares solution of smallest norm of A s = b, A k x k, with the
// singular values at or below eps * k * (largest) taken as zero, as NumPy's
// lstsq does with rcond=None. `work` holds 2 k^2 + 2 k doubles. Returns false
// when an entry of `a` or `b` is not finite (NumPy's SVD then fails).
bool least_squares(const double* a, const double* b, Index k, double* s, double* work);

}  // namespace kernels
}  // namespace qova

#endif  // QOVA_KERNELS_DENSE_HPP
