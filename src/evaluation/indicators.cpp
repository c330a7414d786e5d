#include "evaluation/indicators.hpp"

#include <limits>

#include "evaluation/body/source_lines.hpp"

namespace qova {
namespace evaluation {

namespace {

constexpr const char* kNothingDetectedWarning = "no sample was detected: rod is undefined";

// array.astype('int')
OwnedRef as_int(BorrowedRef array) {
    OwnedRef astype = get_attr(array, constants.str_astype);
    return call_object(astype, constants.astype_int_args);
}

// np.sum((array <op> value).astype('int')): how many entries satisfy the comparison.
OwnedRef count_where(const Body& body, BorrowedRef array, int op, BorrowedRef value) {
    OwnedRef sum = body.numpy(constants.str_sum);
    OwnedRef test = compare(array, value, op);
    OwnedRef flags = as_int(test);
    return call_with(sum, flags);
}

// numerator / denominator * 100
OwnedRef percentage(BorrowedRef numerator, BorrowedRef denominator) {
    OwnedRef quotient =
        OwnedRef::consume(PyNumber_TrueDivide(numerator.get(), denominator.get()));
    return OwnedRef::consume(PyNumber_Multiply(quotient.get(), constants.int_100.get()));
}

// Keeps a count for the record, when there is one.
void keep(OwnedRef Diagnostics::*slot, const Body& body, BorrowedRef count) {
    Diagnostics* record = body.diagnostics();
    if (record != nullptr) {
        record->*slot = OwnedRef::share(count);
    }
}

// Truly faulty entries that were isolated, as a percentage of the truly faulty.
OwnedRef fault_detection_rate(const Body& body, const Inputs& inputs, BorrowedRef real_fault) {
    OwnedRef sum = body.numpy(constants.str_sum);
    OwnedRef not_isolated = compare(inputs.isolated, constants.int_0, Py_EQ);
    OwnedRef not_isolated_int = as_int(not_isolated);
    OwnedRef difference = subtract(real_fault, not_isolated_int);
    OwnedRef hit = compare(difference, constants.int_1, Py_EQ);
    OwnedRef hit_int = as_int(hit);
    OwnedRef hits = call_with(sum, hit_int);
    OwnedRef sum_again = body.numpy(constants.str_sum);
    OwnedRef faulty = call_with(sum_again, real_fault);
    keep(&Diagnostics::faulty_isolated, body, hits);
    keep(&Diagnostics::faulty_entries, body, faulty);
    return percentage(hits, faulty);
}

// Fault-free entries that were isolated, as a percentage of the fault-free.
OwnedRef false_alarm_rate(const Body& body, const Inputs& inputs, BorrowedRef real_fault) {
    // np.sum is looked up before the difference is computed.
    OwnedRef sum = body.numpy(constants.str_sum);
    OwnedRef difference = subtract(real_fault, inputs.isolated);
    OwnedRef false_alarm = compare(difference, constants.int_minus_1, Py_EQ);
    OwnedRef false_alarm_int = as_int(false_alarm);
    OwnedRef false_alarms = call_with(sum, false_alarm_int);
    OwnedRef fault_free = count_where(body, real_fault, Py_EQ, constants.int_0);
    keep(&Diagnostics::fault_free_isolated, body, false_alarms);
    keep(&Diagnostics::fault_free_entries, body, fault_free);
    return percentage(false_alarms, fault_free);
}

// Detected samples as a percentage of the samples with a truly faulty variable.
OwnedRef detection_rate(const Body& body, BorrowedRef real_fault, BorrowedRef detected) {
    OwnedRef sum = body.numpy(constants.str_sum);
    OwnedRef row_sum = body.numpy(constants.str_sum);
    OwnedRef args = make_tuple(real_fault);
    OwnedRef kwargs = OwnedRef::consume(PyDict_New());
    require_success(PyDict_SetItem(kwargs.get(), constants.str_axis.get(), constants.int_1.get()));
    OwnedRef faults_per_sample = call_object(row_sum, args, kwargs);
    OwnedRef faulty_sample = compare(faults_per_sample, constants.int_0, Py_GT);
    OwnedRef faulty_sample_int = as_int(faulty_sample);
    OwnedRef faulty_samples = call_with(sum, faulty_sample_int);
    keep(&Diagnostics::faulty_samples, body, faulty_samples);
    return percentage(detected, faulty_samples);
}

// rod_n / detected * 100. With nothing detected the ratio is undefined: it is
// reported as nan with a warning, as NumPy reports the other empty ratios,
// rather than failing the whole evaluation.
OwnedRef right_first_isolation_rate(const Tally& tally, BorrowedRef detected) {
    if (tally.detected == 0) {
        require_success(PyErr_WarnEx(PyExc_RuntimeWarning, kNothingDetectedWarning, 1));
        // A positive quiet NaN on every version, as float('nan') is; Py_NAN
        // was negative on some.
        return OwnedRef::consume(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
    }
    OwnedRef rod_n = OwnedRef::consume(PyLong_FromSsize_t(tally.rod_n));
    return percentage(rod_n, detected);
}

}  // namespace

OwnedRef compute_indicators(Body& body, const Inputs& inputs, BorrowedRef fault_magnitude,
                            const Tally& tally, BorrowedRef time1) {
    body.at(kLineStopTime);
    OwnedRef time2 = milliseconds_now(body);

    body.at(kLineElapsed);
    OwnedRef tc;
    {
        OwnedRef elapsed = subtract(time2, time1);
        tc = call_with(constants.builtin_round, elapsed);
    }

    body.at(kLineRealFault);
    OwnedRef real_fault;
    {
        OwnedRef faulty = compare(fault_magnitude, constants.int_0, Py_GT);
        real_fault = as_int(faulty);
    }

    body.at(kLineFdr);
    OwnedRef fdr = fault_detection_rate(body, inputs, real_fault);

    body.at(kLineFar);
    OwnedRef far = false_alarm_rate(body, inputs, real_fault);

    body.at(kLineDr);
    OwnedRef detected = OwnedRef::consume(PyLong_FromSsize_t(tally.detected));
    OwnedRef dr = detection_rate(body, real_fault, detected);

    body.at(kLineRod);
    OwnedRef rod = right_first_isolation_rate(tally, detected);

    Diagnostics* record = body.diagnostics();
    if (record != nullptr) {
        record->isolated = OwnedRef::share(inputs.isolated);
        record->detected = tally.detected;
        record->rod_n = tally.rod_n;
    }

    body.at(kLineReturn);
    return make_tuple(fdr, far, tc, dr, rod);
}

}  // namespace evaluation
}  // namespace qova
