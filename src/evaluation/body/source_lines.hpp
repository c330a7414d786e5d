// Source lines of the statements of the function body; a failure reports the
// line of the statement it happened in.
#ifndef QOVA_EVALUATION_BODY_SOURCE_LINES_HPP
#define QOVA_EVALUATION_BODY_SOURCE_LINES_HPP

namespace qova {
namespace evaluation {

// Inputs and scaling.
constexpr int kLineShape = 15;             // m, n = fault_sample.shape
constexpr int kLineV1 = 16;
constexpr int kLineV2 = 17;
constexpr int kLineW1 = 18;
constexpr int kLineW2 = 19;
constexpr int kLineSigma = 20;
constexpr int kLineIsolatedMatrix = 21;    // isolated = np.zeros((m, n))
constexpr int kLineScaling = 24;           // mdata = (2 * x - max - min) / (max - min)

// Detection pass.
constexpr int kLineStartTime = 29;         // time1 = time.time() * 1000
constexpr int kLineErrorVector = 30;       // index = np.zeros(m)
constexpr int kLineSampleLoop = 34;        // for sample_id in range(m)
constexpr int kLineReconstruction = 35;    // output = QOVA_Fit(...)
constexpr int kLineSquaredError = 37;      // index[sample_id] = np.sum(...)
constexpr int kLineDetectionTest = 40;     // if index[sample_id] > sigma
constexpr int kLineSearchStart = 41;       // vnum = 1
constexpr int kLineCountDetected = 42;     // detected += 1
constexpr int kLineSearchCondition = 44;   // while vnum <= n

// Isolation search.
constexpr int kLineCombinations = 45;      // itertools.combinations(...)
constexpr int kLineCombinationArray = 46;  // combi_list = np.array(list(...))
constexpr int kLineIndexVector = 47;       // cur_rbindex = np.zeros(...)
constexpr int kLineCombinationCount = 48;  // vc_id = 0
constexpr int kLineCombinationLoop = 49;   // for v_combination in combi_list
constexpr int kLineDerivative = 52;        // cur_rbindex[vc_id], B, C, spe = QOVA_Derivative(...)
constexpr int kLineNextCombination = 54;   // vc_id += 1
constexpr int kLineBestIndex = 55;         // min_rbindex, op_vc_id = ...
constexpr int kLineBestCombination = 56;   // cur_vc = combi_list[op_vc_id, :]
constexpr int kLineAcceptance = 57;        // if min_rbindex < sigma * 2
constexpr int kLineMark = 58;              // isolated[sample_id, cur_vc] = 1
constexpr int kLineNextSize = 61;          // vnum += 1
constexpr int kLineFirstIsolated = 63;     // maxindex1 = np.argmax(...)
constexpr int kLineLargestFault = 64;      // maxindex2 = np.argmax(np.abs(...))
constexpr int kLineAgreement = 65;         // if maxindex1 == maxindex2
constexpr int kLineCountAgreement = 66;    // rod_n += 1

// Indicators.
constexpr int kLineStopTime = 67;          // time2 = time.time() * 1000
constexpr int kLineElapsed = 68;           // tc = round(time2 - time1)
constexpr int kLineRealFault = 69;         // real_fault = (fault_magnitude > 0).astype('int')
constexpr int kLineFdr = 70;
constexpr int kLineFar = 71;
constexpr int kLineDr = 72;
constexpr int kLineRod = 73;
constexpr int kLineReturn = 76;

}  // namespace evaluation
}  // namespace qova

#endif  // QOVA_EVALUATION_BODY_SOURCE_LINES_HPP
