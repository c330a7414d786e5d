#include "evaluation/isolation.hpp"

#include "evaluation/body/source_lines.hpp"
#include "evaluation/direct/direct_outcome.hpp"
#include "evaluation/direct/direct_search.hpp"
#include "model/model_functions.hpp"
#include "runtime/unpack.hpp"

namespace qova {
namespace evaluation {

namespace {

// np.array(list(itertools.combinations(list(range(n)), vnum))): every set of
// `vnum` variables as a row of ascending column indices, in lexicographic order.
OwnedRef combinations_of_size(Body& body, BorrowedRef n, BorrowedRef vnum) {
    body.at(kLineCombinations);
    OwnedRef variable_combination;
    {
        OwnedRef itertools = body.global(constants.str_itertools);
        OwnedRef combinations = get_attr(itertools, constants.str_combinations);
        OwnedRef columns = call_with(constants.builtin_range, n);
        OwnedRef column_list = OwnedRef::consume(PySequence_List(columns.get()));
        variable_combination = call_with(combinations, column_list, vnum);
    }

    body.at(kLineCombinationArray);
    OwnedRef array = body.numpy(constants.str_array);
    OwnedRef combination_list = OwnedRef::consume(PySequence_List(variable_combination.get()));
    return call_with(array, combination_list);
}

// Evaluates every combination of `combi_list` and returns the vector of
// their reconstruction-based indices.
OwnedRef index_every_combination(Body& body, const Inputs& inputs, BorrowedRef sample_id,
                                 BorrowedRef combi_list) {
    body.at(kLineIndexVector);
    OwnedRef cur_rbindex;
    {
        OwnedRef zeros = body.numpy(constants.str_zeros);
        OwnedRef shape = get_attr(combi_list, constants.str_shape);
        OwnedRef count = get_item(shape, constants.int_0);
        cur_rbindex = call_with(zeros, count);
    }

    body.at(kLineCombinationCount);
    Py_ssize_t vc_id = 0;

    body.at(kLineCombinationLoop);
    OwnedRef combinations = OwnedRef::consume(PyObject_GetIter(combi_list.get()));
    for (;;) {
        body.at(kLineCombinationLoop);
        run_pending_signal_handlers();
        OwnedRef v_combination = detail::next_item(combinations);
        if (!v_combination) {
            break;
        }

        body.at(kLineDerivative);
        {
            OwnedRef derivative = model::find_derivative_function(body.globals());
            OwnedRef row = matrix_row(inputs.mdata, sample_id);
            model::DerivativeResult result =
                model::call_derivative(derivative, inputs.parameters, row, v_combination);
            OwnedRef position = OwnedRef::consume(PyLong_FromSsize_t(vc_id));
            set_item(cur_rbindex, position, result[0]);
            // The other three items (B, C, spe) are not used.
        }

        body.at(kLineNextCombination);
        ++vc_id;
    }
    return cur_rbindex;
}

// One size as the interpreter runs it: all combinations materialised, then
// np.min and np.argmin over their indices.
SizeOutcome search_size_interpreted(Body& body, const Inputs& inputs, BorrowedRef sample_id,
                                    BorrowedRef vnum) {
    OwnedRef combi_list = combinations_of_size(body, inputs.n, vnum);
    OwnedRef cur_rbindex = index_every_combination(body, inputs, sample_id, combi_list);

    body.at(kLineBestIndex);
    SizeOutcome outcome;
    OwnedRef op_vc_id;
    {
        OwnedRef minimum = body.numpy(constants.str_min);
        OwnedRef smallest = call_with(minimum, cur_rbindex);
        OwnedRef argmin = body.numpy(constants.str_argmin);
        OwnedRef position = call_with(argmin, cur_rbindex);
        outcome.min_rbindex = std::move(smallest);
        op_vc_id = std::move(position);
    }

    body.at(kLineBestCombination);
    outcome.cur_vc = matrix_row(combi_list, op_vc_id);
    return outcome;
}

// np.argmax(isolated[sample_id, :]) == np.argmax(np.abs(fault_magnitude[sample_id, :]))
bool first_isolated_is_largest_fault(Body& body, const Inputs& inputs,
                                     BorrowedRef fault_magnitude, BorrowedRef sample_id) {
    body.at(kLineFirstIsolated);
    OwnedRef maxindex1;
    {
        OwnedRef argmax = body.numpy(constants.str_argmax);
        OwnedRef row = matrix_row(inputs.isolated, sample_id);
        maxindex1 = call_with(argmax, row);
    }

    body.at(kLineLargestFault);
    OwnedRef maxindex2;
    {
        OwnedRef argmax = body.numpy(constants.str_argmax);
        OwnedRef absolute = body.numpy(constants.str_abs);
        OwnedRef row = matrix_row(fault_magnitude, sample_id);
        OwnedRef magnitudes = call_with(absolute, row);
        maxindex2 = call_with(argmax, magnitudes);
    }

    body.at(kLineAgreement);
    return compare_true(maxindex1, maxindex2, Py_EQ);
}

// The size just accepted, for a front end that reports it per sample.
void record_accepted_size(const Body& body, BorrowedRef vnum) {
    Diagnostics* record = body.diagnostics();
    if (record == nullptr || record->accepted.empty()) {
        return;
    }
    const Py_ssize_t size = PyLong_AsSsize_t(vnum.get());
    if (size == -1 && PyErr_Occurred()) {
        throw PyErrOccurred();
    }
    record->accepted.back() = size;
}

}  // namespace

void isolate_sample(Body& body, const Inputs& inputs, BorrowedRef fault_magnitude,
                    BorrowedRef sample_id, Tally& tally) {
    body.at(kLineSearchStart);
    OwnedRef vnum = OwnedRef::share(constants.int_1);
    for (;;) {
        body.at(kLineSearchCondition);
        if (!compare_true(vnum, inputs.n, Py_LE)) {
            break;
        }

        SizeOutcome best;
        if (!search_size_directly(body, inputs, sample_id, vnum, best)) {
            best = search_size_interpreted(body, inputs, sample_id, vnum);
        }

        body.at(kLineAcceptance);
        OwnedRef limit = OwnedRef::consume(PyNumber_Multiply(inputs.sigma.get(), constants.int_2.get()));
        if (compare_true(best.min_rbindex, limit, Py_LT)) {
            body.at(kLineMark);
            if (!mark_directly(body, inputs, sample_id, best.cur_vc)) {
                OwnedRef key = make_tuple(sample_id, best.cur_vc);
                set_item(inputs.isolated, key, constants.int_1);
            }
            record_accepted_size(body, vnum);
            break;
        }

        body.at(kLineNextSize);
        vnum = OwnedRef::consume(PyNumber_InPlaceAdd(vnum.get(), constants.int_1.get()));
    }

    body.at(kLineFirstIsolated);
    const Agreement direct = compare_directly(body, inputs, fault_magnitude, sample_id);
    const bool agrees = direct == Agreement::kNotComputed
                            ? first_isolated_is_largest_fault(body, inputs, fault_magnitude, sample_id)
                            : direct == Agreement::kAgrees;
    if (agrees) {
        body.at(kLineCountAgreement);
        ++tally.rod_n;
    }
}

}  // namespace evaluation
}  // namespace qova
