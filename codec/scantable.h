#pragma once
// Scan orders of the block-DCT codecs: the order in which a block's
// coefficients are coded, with its form through the IDCT's coefficient
// permutation.
#include <cstdint>

struct ScanOrder {
    uint8_t scan[64];        // natural position of each scan index
    uint8_t permutated[64];  // the same through the IDCT permutation
    uint8_t raster_end[64];  // largest permuted position up to each scan index
};

// Fills st from a scan (natural positions) and the IDCT's permutation.
void tq_init_scantable(const uint8_t* permutation, ScanOrder* st, const uint8_t* scan);
