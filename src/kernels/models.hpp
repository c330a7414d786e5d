// Arithmetic of the two reference models on plain contiguous arrays: the
// reconstruction of a scaled sample and the reconstruction-based index along
// a combination of variables. Nothing here touches Python; the callers check
// shapes and own the memory.
#ifndef QOVA_KERNELS_MODELS_HPP
#define QOVA_KERNELS_MODELS_HPP

#include "kernels/dense.hpp"

namespace qova {
namespace kernels {

// Gauss-Newton of the autoencoder stops when a step lowers the squared error
// by at most this fraction of the uncorrected sample's, or after
// kMaxIterations steps; a step is halved until the error does not grow, down
// to kSmallestStep of a full one.
constexpr double kRelativeTolerance = 1e-10;
constexpr int kMaxIterations = 50;
constexpr double kSmallestStep = 1e-4;

// A single-variable correction along a direction with a residual diagonal at
// or below this lies inside the model subspace and removes nothing.
constexpr double kSubspaceDiagonal = 1e-12;

// Why a computation stopped short: NumPy's least squares fails on a matrix
// that is not finite, and so does the Python model.
enum class Outcome { done, least_squares_failed };

// A PCA model: centre (n), residual projector (n x n), loadings (n x a).
struct PcaModel {
    Index n;
    Index a;
    const double* centre;
    const double* residual;
    const double* loadings;
};

// An autoencoder: encoder (h x n) and its biases (h), decoder (n x h) and its
// biases (n).
struct AutoencoderModel {
    Index n;
    Index h;
    const double* encoder;
    const double* encoder_bias;
    const double* decoder;
    const double* decoder_bias;
};

// The index's four results; f and reconstructed are written by the kernel.
struct IndexResult {
    double index;
    double spe;
    double* f;              // k items
    double* reconstructed;  // n items
};

// centre + P P' (x - centre); `work` holds n + a doubles.
void pca_fit(const PcaModel& model, const double* x, double* y, double* work);

// decoder tanh(encoder x + encoder_bias) + decoder_bias; `work` holds h doubles.
void autoencoder_fit(const AutoencoderModel& model, const double* x, double* y, double* work);

Index pca_index_work(Index n, Index k);
Outcome pca_index(const PcaModel& model, const double* x, const Index* combination, Index k,
                  IndexResult& result, double* work);

Index autoencoder_index_work(Index n, Index h, Index k);
Outcome autoencoder_index(const AutoencoderModel& model, const double* x,
                          const Index* combination, Index k, IndexResult& result, double* work);

}  // namespace kernels
}  // namespace qova

#endif  // QOVA_KERNELS_MODELS_HPP
