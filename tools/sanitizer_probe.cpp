// Faults that only the sanitizers see, built by tools/sanitize.sh with its
// flags and called under its settings before the suite runs: if either stays
// silent here, a silent suite would prove nothing.
#include <climits>

extern "C" {

// One read past the end of a heap block: AddressSanitizer's.
int qova_probe_heap_overflow(int count) {
    int* block = new int[count];
    for (int i = 0; i < count; ++i) block[i] = i;
    volatile int past = block[count];
    delete[] block;
    return past;
}

// A signed overflow: UndefinedBehaviorSanitizer's.
int qova_probe_signed_overflow(int step) {
    volatile int largest = INT_MAX;
    return largest + step;
}

}
