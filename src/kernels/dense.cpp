#include "kernels/dense.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace qova {
namespace kernels {

namespace {

// Sweeps of the Jacobi SVD; a k x k matrix of the sizes searched converges
// in well under ten.
constexpr int kMaxSweeps = 60;

}  // namespace

void mat_vec(const double* a, Index rows, Index cols, const double* x, double* y) {
    for (Index i = 0; i < rows; ++i) {
        y[i] = dot(a + i * cols, x, cols);
    }
}

void transpose(const double* a, Index rows, Index cols, double* at) {
    for (Index i = 0; i < rows; ++i) {
        const double* row = a + i * cols;
        for (Index j = 0; j < cols; ++j) {
            at[j * rows + i] = row[j];
        }
    }
}

void mat_vecs_transposed(const double* at, Index rows, Index cols, const double* x, Index count,
                         double* y) {
    for (Index p = 0; p < count; ++p) {
        const double* xp = x + p * cols;
        double* yp = y + p * rows;
        for (Index i = 0; i < rows; ++i) {
            yp[i] = 0.0;
        }
        // Four columns a pass: each y_p[i] takes its four products in column
        // order, exactly as one pass a column would add them, with a quarter
        // of the loads and stores of y_p.
        Index j = 0;
        for (; j + 4 <= cols; j += 4) {
            const double x0 = xp[j];
            const double x1 = xp[j + 1];
            const double x2 = xp[j + 2];
            const double x3 = xp[j + 3];
            const double* c0 = at + j * rows;
            const double* c1 = c0 + rows;
            const double* c2 = c1 + rows;
            const double* c3 = c2 + rows;
            for (Index i = 0; i < rows; ++i) {
                yp[i] = (((yp[i] + c0[i] * x0) + c1[i] * x1) + c2[i] * x2) + c3[i] * x3;
            }
        }
        for (; j < cols; ++j) {
            const double xj = xp[j];
            const double* column = at + j * rows;
            for (Index i = 0; i < rows; ++i) {
                yp[i] += column[i] * xj;
            }
        }
    }
}

void mat_t_vec(const double* a, Index rows, Index cols, const double* x, double* y) {
    for (Index j = 0; j < cols; ++j) {
        y[j] = 0.0;
    }
    for (Index i = 0; i < rows; ++i) {
        const double xi = x[i];
        const double* row = a + i * cols;
        for (Index j = 0; j < cols; ++j) {
            y[j] += row[j] * xi;
        }
    }
}

bool lu_solve(double* a, double* b, Index k) {
    for (Index j = 0; j < k; ++j) {
        Index pivot = j;
        double largest = std::fabs(a[j * k + j]);
        for (Index i = j + 1; i < k; ++i) {
            const double candidate = std::fabs(a[i * k + j]);
            if (candidate > largest) {
                largest = candidate;
                pivot = i;
            }
        }
        if (a[pivot * k + j] == 0.0) {
            return false;
        }
        if (pivot != j) {
            for (Index c = 0; c < k; ++c) {
                std::swap(a[j * k + c], a[pivot * k + c]);
            }
            std::swap(b[j], b[pivot]);
        }
        const double diagonal = a[j * k + j];
        for (Index i = j + 1; i < k; ++i) {
            const double factor = a[i * k + j] / diagonal;
            a[i * k + j] = factor;
            for (Index c = j + 1; c < k; ++c) {
                a[i * k + c] -= factor * a[j * k + c];
            }
            b[i] -= factor * b[j];
        }
    }
    for (Index i = k - 1; i >= 0; --i) {
        double sum = b[i];
        for (Index c = i + 1; c < k; ++c) {
            sum -= a[i * k + c] * b[c];
        }
        b[i] = sum / a[i * k + i];
    }
    return true;
}

bool least_squares(const double* a, const double* b, Index k, double* s, double* work) {
    for (Index i = 0; i < k * k; ++i) {
        if (!std::isfinite(a[i])) {
            return false;
        }
    }
    for (Index i = 0; i < k; ++i) {
        if (!std::isfinite(b[i])) {
            return false;
        }
    }
    // One-sided Jacobi: rotate the columns of W = A until they are
    // orthogonal, accumulating the rotations in V; then A = U S V' with
    // S the column norms of W and U its normalised columns. W and V are kept
    // column by column (column j at offset j k) so each rotation is a pass
    // over two contiguous runs.
    double* w = work;
    double* v = work + k * k;
    double* norms = v + k * k;
    double* projected = norms + k;
    for (Index j = 0; j < k; ++j) {
        for (Index i = 0; i < k; ++i) {
            w[j * k + i] = a[i * k + j];
            v[j * k + i] = i == j ? 1.0 : 0.0;
        }
    }
    const double eps = std::numeric_limits<double>::epsilon();
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        bool rotated = false;
        for (Index p = 0; p < k; ++p) {
            for (Index q = p + 1; q < k; ++q) {
                double* wp = w + p * k;
                double* wq = w + q * k;
                const double alpha = dot(wp, wp, k);
                const double beta = dot(wq, wq, k);
                const double gamma = dot(wp, wq, k);
                if (gamma == 0.0 || std::fabs(gamma) <= eps * std::sqrt(alpha * beta)) {
                    continue;
                }
                rotated = true;
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double t = (zeta >= 0.0 ? 1.0 : -1.0) /
                                 (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
                const double c = 1.0 / std::sqrt(1.0 + t * t);
                const double sn = c * t;
                double* vp = v + p * k;
                double* vq = v + q * k;
                for (Index i = 0; i < k; ++i) {
                    const double wpi = wp[i];
                    const double wqi = wq[i];
                    wp[i] = c * wpi - sn * wqi;
                    wq[i] = sn * wpi + c * wqi;
                    const double vpi = vp[i];
                    const double vqi = vq[i];
                    vp[i] = c * vpi - sn * vqi;
                    vq[i] = sn * vpi + c * vqi;
                }
            }
        }
        if (!rotated) {
            break;
        }
    }
    double largest = 0.0;
    for (Index j = 0; j < k; ++j) {
        norms[j] = std::sqrt(dot(w + j * k, w + j * k, k));
        if (norms[j] > largest) {
            largest = norms[j];
        }
    }
    const double cutoff = eps * static_cast<double>(k) * largest;
    for (Index j = 0; j < k; ++j) {
        // (u_j' b) / s_j, with u_j = w_j / s_j
        projected[j] = norms[j] > cutoff ? dot(w + j * k, b, k) / (norms[j] * norms[j]) : 0.0;
    }
    for (Index i = 0; i < k; ++i) {
        s[i] = 0.0;
    }
    for (Index j = 0; j < k; ++j) {
        const double* vj = v + j * k;
        for (Index i = 0; i < k; ++i) {
            s[i] += vj[i] * projected[j];
        }
    }
    return true;
}

}  // namespace kernels
}  // namespace qova
