#include "kernels/models.hpp"

namespace qova {
namespace kernels {

void pca_fit(const PcaModel& model, const double* x, double* y, double* work) {
    const Index n = model.n;
    double* z = work;
    double* scores = work + n;
    for (Index i = 0; i < n; ++i) {
        z[i] = x[i] - model.centre[i];
    }
    mat_t_vec(model.loadings, n, model.a, z, scores);
    mat_vec(model.loadings, n, model.a, scores, y);
    for (Index i = 0; i < n; ++i) {
        y[i] = model.centre[i] + y[i];
    }
}

Index pca_index_work(Index n, Index k) { return 3 * n + 3 * k * k + 3 * k; }

Outcome pca_index(const PcaModel& model, const double* x, const Index* combination, Index k,
                  IndexResult& result, double* work) {
    // The fault estimate f minimises |R (z - Xi f)|^2, R the residual
    // projector and Xi the identity directions of the combination; the index
    // is that minimum.
    const Index n = model.n;
    const double* residual = model.residual;
    double* z = work;
    double* r = z + n;
    double* e = r + n;
    double* a = e + n;
    double* b = a + k * k;
    double* lstsq_work = b + k;
    double* f = result.f;
    for (Index i = 0; i < n; ++i) {
        z[i] = x[i] - model.centre[i];
    }
    mat_vec(residual, n, n, z, r);
    result.spe = dot(r, r, n);
    if (k == 1) {
        const Index j = combination[0];
        const double d = residual[j * n + j];
        f[0] = d > kSubspaceDiagonal ? r[j] / d : 0.0;
        for (Index i = 0; i < n; ++i) {
            e[i] = r[i] - residual[i * n + j] * f[0];
        }
    } else {
        for (Index p = 0; p < k; ++p) {
            for (Index q = 0; q < k; ++q) {
                a[p * k + q] = residual[combination[p] * n + combination[q]];
            }
            b[p] = r[combination[p]];
            f[p] = b[p];
        }
        if (!lu_solve(a, f, k)) {
            // directions that together lie in the model subspace
            for (Index p = 0; p < k; ++p) {
                for (Index q = 0; q < k; ++q) {
                    a[p * k + q] = residual[combination[p] * n + combination[q]];
                }
            }
            if (!least_squares(a, b, k, f, lstsq_work)) {
                return Outcome::least_squares_failed;
            }
        }
        // e = r - R[:, c] f, the product summed column by column so that the
        // rows stay independent
        for (Index i = 0; i < n; ++i) {
            e[i] = 0.0;
        }
        for (Index p = 0; p < k; ++p) {
            const double* column = residual + combination[p];
            const double fp = f[p];
            for (Index i = 0; i < n; ++i) {
                e[i] += column[i * n] * fp;
            }
        }
        for (Index i = 0; i < n; ++i) {
            e[i] = r[i] - e[i];
        }
    }
    // the remaining residual itself, not spe - b'f, which cancels badly when
    // the correction explains almost everything
    result.index = dot(e, e, n);
    for (Index i = 0; i < n; ++i) {
        result.reconstructed[i] = x[i];
    }
    // x[c] - f assigned in order, so a repeated variable keeps its last estimate
    for (Index p = 0; p < k; ++p) {
        result.reconstructed[combination[p]] = x[combination[p]] - f[p];
    }
    return Outcome::done;
}

}  // namespace kernels
}  // namespace qova
