"""Pure-Python evaluation of QOVA_RB, statement for statement.

It makes the same NumPy calls on the same operands in the same order as the
native module, so on any input both must give bit-identical indicators of the
same types.  The model functions and the clock are parameters, so the same
oracle runs with the linear test model or with scripted functions.
The trailing numbers are the source lines that traceback entries report.
Given a dict as `trace`, it also keeps what the run decided per sample.
"""
import itertools
import time as _time
import warnings

import numpy as np

NO_DETECTION_MESSAGE = "no sample was detected: rod is undefined"


def reference_rb(fault_sample, fault_magnitude, model, QOVA_Fit, QOVA_Derivative,
                 clock=_time, trace=None):
    m, n = fault_sample.shape                                            # 15
    v1 = model.v1                                                        # 16
    v2 = model.v2                                                        # 17
    w1 = model.w1                                                        # 18
    w2 = model.w2                                                        # 19
    sigma = model.sigma                                                  # 20
    isolated = np.zeros((m, n))                                          # 21
    detected = 0                                                         # 22
    rod_n = 0                                                            # 23
    mdata = ((2 * fault_sample - np.tile(model.maxdata, (m, 1))
              - np.tile(model.mindata, (m, 1)))
             / (np.tile(model.maxdata, (m, 1))
                - np.tile(model.mindata, (m, 1))))                       # 24

    time1 = clock.time() * 1000                                          # 29
    index = np.zeros(m)                                                  # 30
    flagged, accepted = [], {}
    for sample_id in range(m):                                           # 34
        output = QOVA_Fit(mdata[sample_id, :], v1, v2, w1, w2)           # 35
        index[sample_id] = np.sum((mdata[sample_id, :] - output)
                                  * (mdata[sample_id, :] - output))      # 37
        if index[sample_id] > sigma:                                     # 40
            flagged.append(sample_id)
            vnum = 1                                                     # 41
            detected = detected + 1                                      # 42
            while vnum <= n:                                             # 44
                variablecombination = itertools.combinations(
                    list(range(n)), vnum)                                # 45
                combi_list = np.array(list(variablecombination))         # 46
                cur_rbindex = np.zeros(combi_list.shape[0])              # 47
                vc_id = 0                                                # 48
                for v_combination in combi_list:                         # 49
                    cur_rbindex[vc_id], B, C, spe = QOVA_Derivative(
                        v1, v2, w1, w2, mdata[sample_id, :],
                        v_combination)                                   # 52
                    vc_id = vc_id + 1                                    # 54
                min_rbindex, op_vc_id = (np.min(cur_rbindex),
                                         np.argmin(cur_rbindex))         # 55
                cur_vc = combi_list[op_vc_id, :]                         # 56
                if min_rbindex < sigma * 2:                              # 57
                    isolated[sample_id, cur_vc] = 1                      # 58
                    accepted[sample_id] = vnum
                    break                                                # 59
                else:
                    vnum = vnum + 1                                      # 61
            maxindex1 = np.argmax(isolated[sample_id, :])                # 63
            maxindex2 = np.argmax(np.abs(fault_magnitude[sample_id, :]))  # 64
            if maxindex1 == maxindex2:                                   # 65
                rod_n = rod_n + 1                                        # 66

    if trace is not None:
        trace.update(spe=index, flagged=flagged, accepted=accepted,  # by sample
                     isolated=isolated, detected=detected, rod_n=rod_n)
    time2 = clock.time() * 1000                                          # 67
    tc = round(time2 - time1)                                            # 68
    real_fault = (fault_magnitude > 0).astype('int')                     # 69
    fdr = (np.sum(((real_fault - (isolated == 0).astype('int')) == 1).astype('int'))
           / np.sum(real_fault) * 100)                                   # 70
    far = (np.sum(((real_fault - isolated) == -1).astype('int'))
           / np.sum((real_fault == 0).astype('int')) * 100)              # 71
    dr = (detected / np.sum((np.sum(real_fault, axis=1) > 0).astype('int'))
          * 100)                                                         # 72
    if detected == 0:
        # Without a detected sample the share is undefined; report it like
        # NumPy reports the other zero denominators instead of failing.
        warnings.warn(NO_DETECTION_MESSAGE, RuntimeWarning, stacklevel=2)
        rod = float('nan')
    else:
        rod = rod_n / detected * 100                                     # 73
    return fdr, far, tc, dr, rod                                         # 76
