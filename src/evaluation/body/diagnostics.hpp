// What one run records per sample and per batch beyond its five indicators,
// for front ends that report more than the indicators. A run without a
// record pays one null test per sample.
#ifndef QOVA_EVALUATION_BODY_DIAGNOSTICS_HPP
#define QOVA_EVALUATION_BODY_DIAGNOSTICS_HPP

#include <vector>

#include "runtime/py_ref.hpp"

namespace qova {
namespace evaluation {

struct Diagnostics {
    // Per sample, in row order.
    OwnedRef index;                      // the squared prediction errors
    std::vector<unsigned char> flagged;  // 1 where the detection test held
    std::vector<Py_ssize_t> accepted;    // accepted combination size, 0 for none
    OwnedRef isolated;                   // the marks of the isolation search

    // The batch's counts, as the indicators' arithmetic obtained them.
    OwnedRef faulty_isolated;      // truly faulty entries that were isolated
    OwnedRef fault_free_isolated;  // fault-free entries that were isolated
    OwnedRef faulty_entries;
    OwnedRef fault_free_entries;
    OwnedRef faulty_samples;       // samples with at least one truly faulty entry
    Py_ssize_t detected = 0;
    Py_ssize_t rod_n = 0;
};

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_BODY_DIAGNOSTICS_HPP
