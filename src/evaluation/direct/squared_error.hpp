// The squared prediction error of one sample computed directly, with the
// value and the warnings of np.sum((row - output) * (row - output)).
#ifndef QOVA_EVALUATION_DIRECT_SQUARED_ERROR_HPP
#define QOVA_EVALUATION_DIRECT_SQUARED_ERROR_HPP

#include <vector>

#include "evaluation/body/body.hpp"

namespace qova {
namespace evaluation {

class DirectSquaredError {
public:
    // Usable for the pass when NumPy's C interface is and `mdata` and `index`
    // are the native float64 arrays the body made.
    DirectSquaredError(BorrowedRef mdata, BorrowedRef index);

    // Stores the error of `sample_id` into `index` and returns true, or
    // returns false having done nothing: then NumPy computes it, as it must
    // whenever it would warn (non-finite values, overflow, underflow).
    bool store(BorrowedRef sample_id, BorrowedRef output);

private:
    BorrowedRef mdata_;
    BorrowedRef index_;
    bool usable_;
    std::vector<double> squares_;
};

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_DIRECT_SQUARED_ERROR_HPP
