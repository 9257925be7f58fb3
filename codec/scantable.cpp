// Scan orders through the IDCT's coefficient permutation.
#include "codec/scantable.h"

#include <algorithm>

// Fills the three tables in one pass, carrying the largest permuted position forward in end.
void tq_init_scantable(const uint8_t* permutation, ScanOrder* st, const uint8_t* scan) {
    int end = -1;
    for (int i = 0; i < 64; i++) {
        st->scan[i] = scan[i];
        st->permutated[i] = permutation[scan[i]];
        end = std::max<int>(end, st->permutated[i]);
        // Never decreases along the scan: permuted positions 0, 8, 1 give 0, 8, 8.
        st->raster_end[i] = uint8_t(end);
    }
}
