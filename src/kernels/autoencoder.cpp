#include "kernels/models.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qova {
namespace kernels {

namespace {

// Smallest squared error the stopping rule scales by.
constexpr double kTinyError = 1e-300;

// Below this magnitude tanh is taken from its rational approximation, above
// it from exp: both within three units in the last place of the true value,
// at a fraction of the cost of std::tanh, which the index calls h times a
// step.
constexpr double kRationalTanhLimit = 1.0;

// tanh(x) = x P(x^2) / Q(x^2), the ninth convergent of Lambert's continued
// fraction x / (1 + x^2 / (3 + x^2 / (5 + ...))), for |x| < 1, where it is
// exact to 4e-19; beyond, 1 - 2 / (exp(2 |x|) + 1), which loses nothing to
// cancellation once tanh is above 0.76. Every coefficient is an integer
// that a double holds exactly; infinities give +-1 and a NaN stays one.
double tanh_fast(double x) {
    const double a = std::fabs(x);
    double t;
    if (a < kRationalTanhLimit) {
        const double y = x * x;
        const double p =
            (((55.0 * y + 25740.0) * y + 2837835.0) * y + 91891800.0) * y + 654729075.0;
        const double q =
            ((((y + 1485.0) * y + 315315.0) * y + 18918900.0) * y + 310134825.0) * y +
            654729075.0;
        t = a * p / q;
    } else {
        t = 1.0 - 2.0 / (std::exp(2.0 * a) + 1.0);
    }
    return std::copysign(t, x);
}

// tanh of the encoder input `pre` into `hidden`, its derivative into `slope`.
void activate(const double* pre, Index h, double* hidden, double* slope) {
    for (Index i = 0; i < h; ++i) {
        const double t = tanh_fast(pre[i]);
        hidden[i] = t;
        slope[i] = 1.0 - t * t;
    }
}

// e = z - (decoder hidden + decoder_bias), the decoder given transposed
// (h x n); returns e'e.
double prediction_error(const AutoencoderModel& model, const double* decoder_t, const double* z,
                        const double* hidden, double* e) {
    mat_vecs_transposed(decoder_t, model.n, model.h, hidden, 1, e);
    for (Index i = 0; i < model.n; ++i) {
        e[i] = z[i] - (e[i] + model.decoder_bias[i]);
    }
    return dot(e, e, model.n);
}

}  // namespace

void autoencoder_fit(const AutoencoderModel& model, const double* x, double* y, double* work) {
    double* hidden = work;
    mat_vec(model.encoder, model.h, model.n, x, hidden);
    for (Index i = 0; i < model.h; ++i) {
        hidden[i] = std::tanh(hidden[i] + model.encoder_bias[i]);
    }
    mat_vec(model.decoder, model.n, model.h, hidden, y);
    for (Index i = 0; i < model.n; ++i) {
        y[i] = y[i] + model.decoder_bias[i];
    }
}

Index autoencoder_index_work(Index n, Index h, Index k) {
    return 6 * h + 4 * n + 4 * k + 2 * k * h + k * n + 4 * k * k + 2 * k + n * h;
}

Outcome autoencoder_index(const AutoencoderModel& model, const double* x,
                          const Index* combination, Index k, IndexResult& result, double* work) {
    // With z = x - Xi f the residual is e(f) = z - g(z), g the network; its
    // Jacobian is J_g Xi - Xi with J_g = decoder diag(tanh') encoder. Only
    // the columns of the combination are ever formed.
    const Index n = model.n;
    const Index h = model.h;
    const double* encoder = model.encoder;
    double* base = work;           // encoder input at f = 0
    double* pre = base + h;
    double* hidden = pre + h;
    double* slope = hidden + h;
    double* hidden_new = slope + h;
    double* slope_new = hidden_new + h;
    double* e = slope_new + h;
    double* e_new = e + n;
    double* z = e_new + n;
    double* z_new = z + n;
    double* f = z_new + n;
    double* f_new = f + k;
    double* step = f_new + k;
    double* jte = step + k;
    double* scaled_t = jte + k;    // (diag(tanh') encoder[:, c])', k x h
    double* jac_t = scaled_t + k * h;  // J', k x n
    double* jtj = jac_t + k * n;
    double* jtj_copy = jtj + k * k;
    double* lstsq_work = jtj_copy + k * k;
    double* columns = lstsq_work + 2 * k * k + 2 * k;  // encoder[:, c]', k x h
    // the decoder's products run over its columns, contiguous once transposed
    double* decoder_t = columns + k * h;

    transpose(model.decoder, n, h, decoder_t);
    for (Index p = 0; p < k; ++p) {
        const Index column = combination[p];
        for (Index i = 0; i < h; ++i) {
            columns[p * h + i] = encoder[i * n + column];
        }
    }

    mat_vec(encoder, h, n, x, base);
    for (Index i = 0; i < h; ++i) {
        base[i] += model.encoder_bias[i];
    }
    for (Index p = 0; p < k; ++p) {
        f[p] = 0.0;
    }
    std::copy(x, x + n, z);
    activate(base, h, hidden, slope);
    const double spe0 = prediction_error(model, decoder_t, z, hidden, e);
    double err = spe0;
    const double stop = kRelativeTolerance * std::max(spe0, kTinyError);
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        for (Index p = 0; p < k; ++p) {
            const double* column = columns + p * h;
            double* row = scaled_t + p * h;
            for (Index i = 0; i < h; ++i) {
                row[i] = slope[i] * column[i];
            }
        }
        mat_vecs_transposed(decoder_t, n, h, scaled_t, k, jac_t);
        for (Index p = 0; p < k; ++p) {
            jac_t[p * n + combination[p]] -= 1.0;
        }
        for (Index p = 0; p < k; ++p) {
            for (Index q = 0; q <= p; ++q) {
                const double value = dot(jac_t + p * n, jac_t + q * n, n);
                jtj[p * k + q] = value;
                jtj[q * k + p] = value;
            }
            jte[p] = dot(jac_t + p * n, e, n);
            step[p] = jte[p];
        }
        std::copy(jtj, jtj + k * k, jtj_copy);
        if (!lu_solve(jtj_copy, step, k)) {
            if (!least_squares(jtj, jte, k, step, lstsq_work)) {
                return Outcome::least_squares_failed;
            }
        }
        // e(f + s) ~ e + J s, so the Gauss-Newton step is s = -(J'J)^-1 J'e;
        // halve it until the error does not grow.
        double t = 1.0;
        double err_new = 0.0;
        while (true) {
            for (Index p = 0; p < k; ++p) {
                f_new[p] = f[p] - t * step[p];
            }
            std::copy(x, x + n, z_new);
            for (Index p = 0; p < k; ++p) {
                z_new[combination[p]] = x[combination[p]] - f_new[p];
            }
            for (Index i = 0; i < h; ++i) {
                double shift = 0.0;
                for (Index p = 0; p < k; ++p) {
                    shift += columns[p * h + i] * f_new[p];
                }
                pre[i] = base[i] - shift;
            }
            activate(pre, h, hidden_new, slope_new);
            err_new = prediction_error(model, decoder_t, z_new, hidden_new, e_new);
            if (err_new <= err || t < kSmallestStep) {
                break;
            }
            t *= 0.5;
        }
        if (err_new > err) {
            break;
        }
        const double improvement = err - err_new;
        std::swap(f, f_new);
        std::swap(z, z_new);
        std::swap(slope, slope_new);
        std::swap(hidden, hidden_new);
        std::swap(e, e_new);
        err = err_new;
        if (improvement <= stop) {
            break;
        }
    }
    result.index = err;
    result.spe = spe0;
    std::copy(f, f + k, result.f);
    std::copy(z, z + n, result.reconstructed);
    return Outcome::done;
}

}  // namespace kernels
}  // namespace qova
