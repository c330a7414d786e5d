// The search over all combinations of one size, computed directly: the
// combinations are generated one at a time in lexicographic order instead of
// being materialised, and the smallest index is tracked as the combinations
// are evaluated, so memory does not grow with their number. What the model
// function sees (a fresh-looking view of the sample's row and a 1-d array of
// NumPy's default integer type per combination) and what the search decides
// (first position on ties, NaN wins, float64 conversion of the index) are
// those of the interpreted search.
#ifndef QOVA_EVALUATION_DIRECT_DIRECT_SEARCH_HPP
#define QOVA_EVALUATION_DIRECT_DIRECT_SEARCH_HPP

#include "evaluation/body/body.hpp"

namespace qova {
namespace evaluation {

// The outcome of one size: the smallest index (a NumPy float64 scalar) and
// the combination holding it (a 1-d integer array of column indices).
struct SizeOutcome {
    OwnedRef min_rbindex;
    OwnedRef cur_vc;
};

// Evaluates every combination of `vnum` variables for the sample, if the
// direct computation applies: NumPy's C interface is usable, `np` and
// `itertools` are the real modules, and `mdata`, `n` and `vnum` are what the
// body made them. Returns false, having done nothing, when it does not apply;
// the caller then runs the interpreted search for this size.
bool search_size_directly(Body& body, const Inputs& inputs, BorrowedRef sample_id,
                          BorrowedRef vnum, SizeOutcome& outcome);

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_DIRECT_DIRECT_SEARCH_HPP
