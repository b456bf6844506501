/*
 * Builds dithering thresholds and resamples 8-bit page images with one or three interleaved
 * channels. A resize goes from the entry points at the end through ScalePage, which picks a kernel
 * and the order of a horizontal and a vertical pass. Each pass first turns the kernel into a table
 * of weights per destination position, then splits its strips or rows over threads that share the
 * table and write separate parts of the output. The inner loops exist in a generic and an AVX2
 * form that must agree bit for bit. The dithering part stands apart from this and depends on
 * InitThresholdTable having run before CalcNewThreshold.
 */
#include "core/scan/imageproc.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

// clang-format off
// Dithering strength for grey levels i and 255 - i.
const int kRandomScale[128] = {
    0,   0,   1,   2,   3,   3,   4,   5,   6,   6,   7,   8,   9,   9,   10,  11,
    12,  12,  13,  14,  15,  15,  16,  17,  18,  18,  19,  20,  21,  21,  22,  23,
    24,  24,  25,  26,  27,  27,  28,  29,  30,  31,  32,  33,  34,  34,  35,  36,
    37,  38,  38,  39,  40,  41,  42,  42,  43,  44,  45,  46,  46,  47,  48,  49,
    50,  53,  56,  59,  62,  65,  68,  71,  75,  78,  81,  84,  87,  90,  93,  96,
    100, 100, 100, 100, 100, 100, 91,  83,  75,  66,  58,  50,  41,  33,  25,  17,
    21,  26,  31,  35,  40,  45,  50,  54,  58,  62,  66,  70,  71,  73,  75,  77,
    79,  80,  81,  83,  84,  86,  87,  88,  90,  91,  93,  94,  95,  97,  98,  100,
};
// clang-format on

} // namespace

extern "C" {

// Holds zeros until InitThresholdTable has run. Until then CalcNewThreshold finds a scale of 0 for
// every density and returns the plain threshold 127.
int m_lpRandomScale[128];

// clang-format off
// Bayer matrices: D(2n)[i][j] = 4 D(n)[i mod n][j mod n] + D(2)[i / n][j / n].
unsigned int dither1[16][16] = {
    {0, 128, 32, 160, 8, 136, 40, 168, 2, 130, 34, 162, 10, 138, 42, 170},
    {192, 64, 224, 96, 200, 72, 232, 104, 194, 66, 226, 98, 202, 74, 234, 106},
    {48, 176, 16, 144, 56, 184, 24, 152, 50, 178, 18, 146, 58, 186, 26, 154},
    {240, 112, 208, 80, 248, 120, 216, 88, 242, 114, 210, 82, 250, 122, 218, 90},
    {12, 140, 44, 172, 4, 132, 36, 164, 14, 142, 46, 174, 6, 134, 38, 166},
    {204, 76, 236, 108, 196, 68, 228, 100, 206, 78, 238, 110, 198, 70, 230, 102},
    {60, 188, 28, 156, 52, 180, 20, 148, 62, 190, 30, 158, 54, 182, 22, 150},
    {252, 124, 220, 92, 244, 116, 212, 84, 254, 126, 222, 94, 246, 118, 214, 86},
    {3, 131, 35, 163, 11, 139, 43, 171, 1, 129, 33, 161, 9, 137, 41, 169},
    {195, 67, 227, 99, 203, 75, 235, 107, 193, 65, 225, 97, 201, 73, 233, 105},
    {51, 179, 19, 147, 59, 187, 27, 155, 49, 177, 17, 145, 57, 185, 25, 153},
    {243, 115, 211, 83, 251, 123, 219, 91, 241, 113, 209, 81, 249, 121, 217, 89},
    {15, 143, 47, 175, 7, 135, 39, 167, 13, 141, 45, 173, 5, 133, 37, 165},
    {207, 79, 239, 111, 199, 71, 231, 103, 205, 77, 237, 109, 197, 69, 229, 101},
    {63, 191, 31, 159, 55, 183, 23, 151, 61, 189, 29, 157, 53, 181, 21, 149},
    {255, 127, 223, 95, 247, 119, 215, 87, 253, 125, 221, 93, 245, 117, 213, 85},
};

// The 8 x 8 step of the same recursion, with entries 0 to 63. dither1 follows from it as 4 *
// dither2[i % 8][j % 8] plus 0, 2, 3 or 1 for the quadrant: dither1[9][1] is 4 * 16 + 3 = 67.
unsigned int dither2[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
};

// Unlike the Bayer matrices, which spread neighbouring ranks far apart, this one gathers the
// entries 1 to 10 around the centre and puts large ones towards the edges, so thresholds grow
// outwards from a cluster.
unsigned int halftone[8][8] = {
    {0, 53, 42, 26, 27, 43, 54, 61},
    {60, 41, 25, 14, 15, 28, 44, 55},
    {52, 40, 13, 5, 6, 16, 29, 45},
    {39, 24, 12, 1, 2, 7, 17, 30},
    {38, 23, 11, 4, 3, 8, 18, 31},
    {51, 37, 22, 10, 9, 19, 32, 41},
    {59, 50, 36, 21, 20, 33, 47, 56},
    {63, 58, 49, 35, 34, 48, 57, 62},
};
// clang-format on

void InitThresholdTable(void)
{
    memcpy(m_lpRandomScale, kRandomScale, sizeof m_lpRandomScale);
}

// Returns a randomly raised threshold for a grey level, which must lie in 0..255 because it
// indexes the table after folding. Density 200 folds to 55, where the scale is 42; with r = 100
// the result is 128 + 42 = 170. The largest scale, 100, gives at most 128 + 127 = 255, so the
// result fits a byte.
int CalcNewThreshold(int nDensity)
{
    const int folded = nDensity <= 127 ? nDensity : 255 - nDensity;
    const int scale = m_lpRandomScale[folded];
    // Densities 0, 1, 254 and 255 have scale 0. They get a fixed threshold and do not advance the
    // rand() sequence.
    if (scale == 0)
        return 127;
    const int r = rand() % 128;
    return 128 + (r * scale) / 100;
}

} // extern "C"

// ---- resampling kernels and weight tables ----------------------------------
//
// The kernels are evaluated exactly in the nested forms below (x*x for the
// square, the named constants), so that every build agrees to the last bit.
// This file is compiled without floating-point contraction for the same
// reason: a fused multiply-add would round differently.

namespace
{

// Coefficients of the Mitchell-Netravali cubic with B = C = 1/3. The p values serve |x| < 1 and
// the q values 1 <= |x| < 2. Both pieces give 1/18 at |x| = 1 and the outer one reaches 0 at 2, so
// changing one constant alone makes the curve jump.
const double p0 = 0.8888888888888888; // 8/9
const double p2 = -2.0;
const double p3 = 1.1666666666666667;  // 7/6
const double q0 = 1.7777777777777777;  // 16/9
const double q1 = -3.3333333333333335; // -10/3
const double q2 = 2.0;
const double q3 = -0.3888888888888889; // -7/18
const double kPi = 3.141592653589793;
const double kTwoPi = 6.283185307179586;
const double kFourPi = 12.566370614359172;

} // namespace

extern "C" {

// Normalised sinc, with zeros at the nonzero integers up to rounding. Only an exact 0 needs its
// own case, to avoid 0 / 0; for tiny nonzero values the quotient already comes out close to 1.
double sinc(double value)
{
    if (value != 0) {
        const double x = kPi * value;
        return sin(x) / x;
    }
    return 1.0;
}

// Both ends are included, so a source sample exactly halfway between two destination centres
// counts for both of them. The normalisation in WeightsTableInit evens out the extra weight.
double BoxFilter(double dVal)
{
    return fabs(dVal) <= 0.5 ? 1.0 : 0.0;
}

double BilinearFilter(double dVal)
{
    const double a = fabs(dVal);
    return a < 1.0 ? 1.0 - a : 0.0;
}

// The value at 0 is 8/9 and not 1, with 1/18 at distance 1 on either side. The kernel therefore
// softens slightly even where source and destination samples coincide, and it dips below zero
// between 1 and 2.
double BicubicFilter(double dVal)
{
    const double a = fabs(dVal);
    if (a < 1.0)
        return p0 + (a * a) * (p2 + p3 * a);
    if (a < 2.0)
        return q0 + a * (q1 + a * (q2 + q3 * a));
    return 0.0;
}

// Spelled out per sign instead of using fabs; the negative branches mirror the positive ones. It
// is 1 at 0 and exactly 0 at -1, 1 and -2, so samples that line up with a destination centre pass
// through unchanged.
double CatmullRomFilter(double dVal)
{
    const double x = dVal;
    if (x < -2.0)
        return 0.0;
    if (x < -1.0)
        return 0.5 * (x * ((5.0 + x) * x + 8.0) + 4.0);
    if (x < 0.0)
        return 0.5 * ((x * x) * (-5.0 - 3.0 * x) + 2.0);
    if (x < 1.0)
        return 0.5 * ((x * x) * (3.0 * x - 5.0) + 2.0);
    if (x < 2.0)
        return 0.5 * (x * ((5.0 - x) * x - 8.0) + 4.0);
    return 0.0;
}

// A sinc faded out by a wider sinc that reaches its first zero at 3. Its negative lobes can push a
// weighted sum below 0 or above 255 at sharp edges, which is one reason the passes clamp.
double Lanczos3Filter(double dVal)
{
    const double a = fabs(dVal);
    return a < 3.0 ? sinc(a) * sinc(a / 3.0) : 0.0;
}

// Nowhere negative, so it cannot overshoot, but it is only 4/6 at 0 and so blurs. The two pieces
// meet at |x| = 1 with the value 1/6.
double BSplineFilter(double dVal)
{
    const double a = fabs(dVal);
    if (a < 1.0)
        return ((a * a) * (3.0 * a - 6.0) + 4.0) / 6.0;
    if (a < 2.0) {
        const double t = 2.0 - a;
        return (t * t * t) / 6.0;
    }
    return 0.0;
}

// The Blackman window itself used as a kernel one sample wide: 1 at the centre, falling to 0.42 -
// 0.5 + 0.08 = 0 at the ends, up to rounding.
double BlackmanFilter(double dVal)
{
    if (fabs(dVal) <= 0.5)
        return 0.42 + 0.5 * cos(kTwoPi * dVal) + 0.08 * cos(kFourPi * dVal);
    return 0.0;
}

// The width is the distance from the centre beyond which the kernel is zero. A width that is too
// small would cut off taps in WeightsTableInit; one that is too large only adds zero weights.
const FuncWidthMap filterWidthMap[7] = {
    {BoxFilter, 0.5},      {BilinearFilter, 1.0}, {BicubicFilter, 2.0},  {CatmullRomFilter, 2.0},
    {Lanczos3Filter, 3.0}, {BSplineFilter, 2.0},  {BlackmanFilter, 0.5},
};

// Finds the kernel by comparing function addresses, so a wrapper around a known kernel is not
// recognised. An unknown function gets width 0, which makes WeightsTableInit produce empty
// windows. Entry 0 of the map is the box filter, already handled, hence the loop from 1.
double GetFilterWidth(FilterFunc filter)
{
    if (filter == BoxFilter)
        return 0.5;
    for (size_t i = 1; i < sizeof filterWidthMap / sizeof filterWidthMap[0]; ++i)
        if (filterWidthMap[i].func == filter)
            return filterWidthMap[i].width;
    return 0.0;
}

// The Contribution records and all their Weights arrays live in one block:
// records first, then one window of doubles per destination position.
WeightsTableHandle WeightsTableInit(FilterFunc pFilter, unsigned int uDstSize,
                                    unsigned int uSrcSize)
{
    // On failure m_WeightTable stays null, and that is what callers test. m_WindowSize is set
    // before the allocation, so it says nothing about success.
    WeightsTableHandle handle = {};
    const double dFilterWidth = GetFilterWidth(pFilter);
    const double dScale = double(uDstSize) / double(uSrcSize);
    double dWidth = dFilterWidth;
    double dFScale = 1.0;
    // When shrinking, the kernel is stretched over more source samples so that each of them
    // contributes; without this, samples would be skipped and fine detail would alias. Halving
    // with the bicubic kernel gives a width of 2 / 0.5 = 4 and a window of 2 * 4 + 1 = 9. When
    // enlarging, the kernel keeps its own width.
    if (dScale < 1.0) {
        dWidth = dFilterWidth / dScale;
        dFScale = dScale;
    }
    handle.m_WindowSize = 2 * (unsigned int)(int)ceil(dWidth) + 1;

    const size_t records = uDstSize;
    const size_t bytes =
        records * sizeof(Contribution) + records * size_t(handle.m_WindowSize) * sizeof(double);
    void *block = malloc(bytes);
    if (block == nullptr || records == 0) {
        free(block);
        return handle;
    }
    // The Weights pointers set below point into this same block, so the table must not be moved by
    // copying its bytes, and a single free releases everything.
    handle.m_WeightTable = static_cast<Contribution *>(block);
    handle.m_LineLength = uDstSize;
    double *weights = reinterpret_cast<double *>(handle.m_WeightTable + records);

    const double dOffset = 0.5 / dScale;
    for (unsigned int u = 0; u < uDstSize; ++u) {
        Contribution &c = handle.m_WeightTable[u];
        c.Weights = weights + size_t(u) * handle.m_WindowSize;
        // The centre of destination pixel u in source coordinates, where source pixel i has its
        // centre at i + 0.5. For 200 to 100 pixels with the bicubic kernel, u = 10 gives centre
        // 21, Left = (int)17.5 = 17 and Right = (int)25.5 = 25: eight taps, the sources 17 to 24.
        // At u = 0 the left end is cut to 0, leaving the sources 0 to 4.
        const double dCenter = u / dScale + dOffset;
        int iLeft = (int)(dCenter - dWidth + 0.5);
        if (iLeft < 0)
            iLeft = 0;
        int iRight = (int)(dCenter + dWidth + 0.5);
        if (iRight > (int)uSrcSize)
            iRight = (int)uSrcSize;
        if (iLeft > iRight) // only for a function that is not a kernel
            iLeft = iRight;
        c.Left = (unsigned int)iLeft;
        c.Right = (unsigned int)iRight;

        double dTotalWeight = 0.0;
        for (int iSrc = iLeft; iSrc < iRight; ++iSrc) {
            const double w = dFScale * pFilter(dFScale * ((iSrc + 0.5) - dCenter));
            c.Weights[iSrc - iLeft] = w;
            dTotalWeight += w;
        }
        // Makes the weights sum to 1, up to rounding. Windows cut off at the image edges would
        // otherwise darken the border, and sampled kernels rarely add up exactly. A total of zero,
        // as in an empty window, is left alone rather than divided by.
        if (dTotalWeight > 0.0 && dTotalWeight != 1.0)
            for (int i = 0; i < iRight - iLeft; ++i)
                c.Weights[i] /= dTotalWeight;

        // Drops zero weights at the right end so the passes do not spend taps on them. Zeros at
        // the left end stay, because Weights[0] belongs to Left. Right > Left is tested first, so
        // index -1 is not read when every weight is zero.
        for (int i = iRight - iLeft - 1; c.Right > c.Left && c.Weights[i] == 0.0; --i)
            --c.Right;
    }
    return handle;
}

// Takes the handle by value, so the caller's copy still holds the old pointer afterwards and must
// not be used. A handle from a failed WeightsTableInit may be passed, since free ignores null.
void WeightsTableRelease(WeightsTableHandle handle)
{
    free(handle.m_WeightTable);
}

// src_pos counts from Left and is not a source coordinate: with Left = 17, source sample 19 is
// src_pos 2. Neither index is checked, and weights at or beyond Right - Left may be uninitialised.
double WeightsTableGetWeight(WeightsTableHandle handle, unsigned int dst_pos, unsigned int src_pos)
{
    return handle.m_WeightTable[dst_pos].Weights[src_pos];
}

unsigned int WeightsTableGetLeftBoundary(WeightsTableHandle handle, unsigned int dst_pos)
{
    return handle.m_WeightTable[dst_pos].Left;
}

unsigned int WeightsTableGetRightBoundary(WeightsTableHandle handle, unsigned int dst_pos)
{
    return handle.m_WeightTable[dst_pos].Right;
}

int clamp(int x, int min, int max)
{
    if (x > max)
        return max;
    if (x >= min)
        return x;
    return min;
}

// Swaps by XOR and needs two different ints. If both pointers named the same one, the first line
// would set it to 0 and the value would be lost.
void inplace_swap(int *x, int *y)
{
    *y = *x ^ *y;
    *x = *x ^ *y;
    *y = *x ^ *y;
}

} // extern "C"

// ---- page scaling -----------------------------------------------------------
//
// Each destination sample is sum_i w_i * s_i, accumulated in double from 0 in
// tap order, then rounded by (int)(sum + 0.5) and clamped to 0..255. The
// passes below compute exactly that, eight samples at a time in the lanes of
// one vector: the vertical pass takes eight neighbouring samples of a row,
// which share their weights; the horizontal pass takes the same sample of
// eight neighbouring rows, from a strip of rows turned on its side. Lanes
// never mix, so vector width and thread count change no bit of the result.

// The vector helpers are always inlined, so the calling convention for wide
// vectors that the compilers warn about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace
{

// Compiler vector types with eight lanes each in v8d, v8i and v8u8. The compiler splits them into
// whatever registers the target has, so the generic passes need no particular instruction set.
typedef double v8d __attribute__((vector_size(64)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef uint8_t v8u8 __attribute__((vector_size(8)));
typedef uint8_t v16u8 __attribute__((vector_size(16)));

constexpr unsigned kLanes = 8;

#define TAMRIK_INLINE inline __attribute__((always_inline))

// memcpy allows any address, while reading through a v8u8 pointer would require alignment. It
// reads exactly eight bytes, so callers must have eight left.
TAMRIK_INLINE v8u8 load8(const uint8_t *p)
{
    v8u8 v;
    memcpy(&v, p, sizeof v);
    return v;
}

TAMRIK_INLINE void store8(uint8_t *p, v8u8 v)
{
    memcpy(p, &v, sizeof v);
}

// Goes by way of 32-bit integers; each step is exact, so the lanes hold the byte values without
// rounding.
TAMRIK_INLINE v8d to_double(v8u8 v)
{
    return __builtin_convertvector(__builtin_convertvector(v, v8i), v8d);
}

// (int)(sum + 0.5) clamped to 0..255, lane by lane.
TAMRIK_INLINE v8u8 to_sample(const v8d &sum)
{
    // The conversion truncates towards zero like a C cast. Comparisons give lanes of all ones or
    // all zeros, used as masks to put 255 or 0 in place of values outside the range. This has to
    // happen before narrowing to bytes, which would turn 260 into 4.
    v8i v = __builtin_convertvector(sum + 0.5, v8i);
    const v8i hi = v > 255;
    v = (v & ~hi) | (255 & hi);
    v = v & ~(v < 0);
    return __builtin_convertvector(v, v8u8);
}

TAMRIK_INLINE uint8_t to_sample(double sum)
{
    return (uint8_t)clamp((int)(sum + 0.5), 0, 255);
}

// Turns 8 x 8 bytes on their side: out[k][r] = in[r][k].
TAMRIK_INLINE void transpose8x8(const v8u8 in[8], v8u8 out[8])
{
    // Three rounds of interleaving. a pairs neighbouring rows; b joins the pairs, so b[0] and b[1]
    // hold rows 0 to 3 of columns 0 to 3 and 4 to 7, and b[2] and b[3] the same for rows 4 to 7.
    // The last round joins upper and lower halves into whole columns, two per vector.
    v16u8 a[4], b[4];
    for (int i = 0; i < 4; ++i)
        a[i] = __builtin_shufflevector(in[2 * i], in[2 * i + 1], 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5,
                                       13, 6, 14, 7, 15);
    for (int i = 0; i < 2; ++i) {
        b[2 * i] = __builtin_shufflevector(a[2 * i], a[2 * i + 1], 0, 1, 16, 17, 2, 3, 18, 19, 4, 5,
                                           20, 21, 6, 7, 22, 23);
        b[2 * i + 1] = __builtin_shufflevector(a[2 * i], a[2 * i + 1], 8, 9, 24, 25, 10, 11, 26, 27,
                                               12, 13, 28, 29, 14, 15, 30, 31);
    }
    for (int i = 0; i < 2; ++i) {
        const v16u8 lo = __builtin_shufflevector(b[i], b[i + 2], 0, 1, 2, 3, 16, 17, 18, 19, 4, 5,
                                                 6, 7, 20, 21, 22, 23);
        const v16u8 hi = __builtin_shufflevector(b[i], b[i + 2], 8, 9, 10, 11, 24, 25, 26, 27, 12,
                                                 13, 14, 15, 28, 29, 30, 31);
        out[4 * i + 0] = __builtin_shufflevector(lo, lo, 0, 1, 2, 3, 4, 5, 6, 7);
        out[4 * i + 1] = __builtin_shufflevector(lo, lo, 8, 9, 10, 11, 12, 13, 14, 15);
        out[4 * i + 2] = __builtin_shufflevector(hi, hi, 0, 1, 2, 3, 4, 5, 6, 7);
        out[4 * i + 3] = __builtin_shufflevector(hi, hi, 8, 9, 10, 11, 12, 13, 14, 15);
    }
}

// One destination sample the plain way; used for the ends of rows and strips.
TAMRIK_INLINE uint8_t sample_at(const Contribution &c, const uint8_t *s, size_t step)
{
    // s points at the sample for Left and step is the distance in bytes to the next tap; the
    // vertical passes hand in the row pitch. Adding in the same order as the vector loops keeps
    // the result identical to theirs.
    double sum = 0.0;
    const unsigned int n = c.Right - c.Left;
    for (unsigned int i = 0; i < n; ++i)
        sum += c.Weights[i] * s[i * step];
    return to_sample(sum);
}

// Scratch of one worker of the horizontal pass.
struct FreeDeleter {
    // The sample buffer comes from aligned_alloc, which must be paired with free and not with
    // delete[].
    void operator()(void *p) const
    {
        free(p);
    }
};

// Each worker has its own set, since the strips overwrite it for every chunk. The sizes come from
// HorizontalPass: samples fits the widest source window of any chunk, the other two a full chunk
// of destination samples.
struct StripBuffers {
    // Source samples of a chunk, one vector per column (aligned for vectors).
    std::unique_ptr<v8d[], FreeDeleter> samples;
    std::vector<v8u8> out;           // destination samples of a chunk, one per column
    std::vector<uint64_t> out_bytes; // the same for the AVX2 pass: row r in byte r
};

struct HorizontalJob {
    const Contribution *table;
    const uint8_t *src;
    uint8_t *dst;
    unsigned int height, src_width, dst_width, channels;
    unsigned int chunk; // destination pixels per chunk
};

// The source columns [left, right) that destination pixels [x0, x1) read.
inline void source_window(const HorizontalJob &job, unsigned int x0, unsigned int x1,
                          unsigned int &left, unsigned int &right)
{
    // Looks at every pixel of the range instead of just the two ends. Zero weights are trimmed
    // from Right, so the last pixel need not have the largest one.
    left = job.table[x0].Left;
    right = job.table[x0].Right;
    for (unsigned int x = x0 + 1; x < x1; ++x) {
        left = std::min(left, job.table[x].Left);
        right = std::max(right, job.table[x].Right);
    }
}

// Rows [y, y + 8) of the horizontal pass; rows at or past the end of the
// page are read as copies of the last row and not stored.
template <unsigned CH>
TAMRIK_INLINE void horizontal_strip(const HorizontalJob &job, unsigned int y, StripBuffers &buf)
{
    const size_t src_pitch = size_t(job.src_width) * CH;
    const size_t dst_pitch = size_t(job.dst_width) * CH;
    // y must be below the height, so rows is at least 1 and rows - 1 cannot wrap. In a page of 20
    // rows the strip at y = 16 has four; lanes 4 to 7 then read row 19 again, which keeps the
    // vector code uniform without reading beyond the page.
    const unsigned int rows = std::min(kLanes, job.height - y);
    const uint8_t *in[kLanes];
    uint8_t *out[kLanes];
    for (unsigned int r = 0; r < kLanes; ++r) {
        const unsigned int row = y + std::min(r, rows - 1);
        in[r] = job.src + row * src_pitch;
        out[r] = job.dst + row * dst_pitch;
    }

    for (unsigned int x0 = 0; x0 < job.dst_width; x0 += job.chunk) {
        const unsigned int x1 = std::min(job.dst_width, x0 + job.chunk);
        unsigned int left, right;
        source_window(job, x0, x1, left, right);

        // Source columns [left, right) of the eight rows, on their side.
        const size_t first = size_t(left) * CH, count = size_t(right - left) * CH;
        // Column k of the window, counted in samples from first, lies in cols[k] with one row per
        // lane. The buffer is refilled for each chunk, so indices into it are relative to left and
        // not to the page.
        v8d *cols = buf.samples.get();
        size_t k = 0;
        for (; k + kLanes <= count; k += kLanes) {
            v8u8 block[kLanes], turned[kLanes];
            for (unsigned int r = 0; r < kLanes; ++r)
                block[r] = load8(in[r] + first + k);
            transpose8x8(block, turned);
            for (unsigned int j = 0; j < kLanes; ++j)
                cols[k + j] = to_double(turned[j]);
        }
        // The last columns are copied one by one, because an eight-byte load could run past the
        // window and, on the last row, past the end of the page.
        for (; k < count; ++k)
            for (unsigned int r = 0; r < kLanes; ++r)
                cols[k][r] = in[r][first + k];

        v8u8 *res = buf.out.data();
        for (unsigned int x = x0; x < x1; ++x) {
            const Contribution &c = job.table[x];
            const unsigned int n = c.Right - c.Left;
            // Channels stay interleaved, so tap i of channel ch is at s[i * CH + ch]. Left of this
            // pixel is at least the left of the chunk, so the difference cannot wrap.
            const v8d *s = cols + size_t(c.Left - left) * CH;
            v8d acc[CH];
            for (unsigned int ch = 0; ch < CH; ++ch)
                acc[ch] = v8d{};
            // Multiplies and adds in tap order with no regrouping. Reordering the taps or summing
            // them in parts would change the rounding and break agreement with the AVX2 pass.
            for (unsigned int i = 0; i < n; ++i) {
                const double w = c.Weights[i];
                for (unsigned int ch = 0; ch < CH; ++ch)
                    acc[ch] = acc[ch] + w * s[i * CH + ch];
            }
            for (unsigned int ch = 0; ch < CH; ++ch)
                res[(x - x0) * CH + ch] = to_sample(acc[ch]);
        }

        // Back on the rows.
        const size_t dfirst = size_t(x0) * CH, dcount = size_t(x1 - x0) * CH;
        // res holds one vector per destination column, so the same transposition turns eight
        // columns back into eight pieces of rows. Only the first rows of them are stored, since
        // the padding lanes have no row of their own in the page.
        k = 0;
        for (; k + kLanes <= dcount; k += kLanes) {
            v8u8 turned[kLanes];
            transpose8x8(res + k, turned);
            for (unsigned int r = 0; r < rows; ++r)
                store8(out[r] + dfirst + k, turned[r]);
        }
        // Leftover columns are stored byte by byte. An eight-byte store would spill into the next
        // row, which for the last row of a strip may belong to another thread.
        for (; k < dcount; ++k)
            for (unsigned int r = 0; r < rows; ++r)
                out[r][dfirst + k] = res[k][r];
    }
}

// The channel count becomes a template argument here. Anything but 3 runs as a single channel, so
// HorizontalPass has to turn away other counts beforehand.
void horizontal_strips_generic(const HorizontalJob &job, unsigned int first_strip,
                               unsigned int end_strip, StripBuffers &buf)
{
    for (unsigned int s = first_strip; s < end_strip; ++s) {
        if (job.channels == 3)
            horizontal_strip<3>(job, s * kLanes, buf);
        else
            horizontal_strip<1>(job, s * kLanes, buf);
    }
}

struct VerticalJob {
    const Contribution *table;
    const uint8_t *src;
    uint8_t *dst;
    size_t pitch; // bytes per row, the same in source and destination
};

// Treats a row as plain bytes: every sample in it uses the same weights, so channels need no
// attention. For 32 neighbouring bytes at a time it walks down the n source rows from Left,
// keeping the four sums in local variables instead of a buffer. The remainder goes in steps of
// eight and then one, with the same arithmetic.
void vertical_rows_generic(const VerticalJob &job, unsigned int first_row, unsigned int end_row)
{
    constexpr unsigned int kBlock = 4 * kLanes;
    for (unsigned int y = first_row; y < end_row; ++y) {
        const Contribution &c = job.table[y];
        const unsigned int n = c.Right - c.Left;
        const uint8_t *s = job.src + c.Left * job.pitch;
        uint8_t *d = job.dst + y * job.pitch;
        size_t j = 0;
        for (; j + kBlock <= job.pitch; j += kBlock) {
            v8d acc[4] = {};
            for (unsigned int i = 0; i < n; ++i) {
                const double w = c.Weights[i];
                const uint8_t *row = s + i * job.pitch + j;
                for (unsigned int k = 0; k < 4; ++k)
                    acc[k] = acc[k] + w * to_double(load8(row + k * kLanes));
            }
            for (unsigned int k = 0; k < 4; ++k)
                store8(d + j + k * kLanes, to_sample(acc[k]));
        }
        for (; j + kLanes <= job.pitch; j += kLanes) {
            v8d acc = {};
            for (unsigned int i = 0; i < n; ++i)
                acc = acc + c.Weights[i] * to_double(load8(s + i * job.pitch + j));
            store8(d + j, to_sample(acc));
        }
        for (; j < job.pitch; ++j)
            d[j] = sample_at(c, s + j, job.pitch);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same passes with AVX2 instructions, for the processors that have them:
// two vectors of four doubles make the eight lanes. Multiplications and
// additions stay separate instructions (no fused multiply-add).
#define TAMRIK_AVX2 inline __attribute__((target("avx2"), always_inline))

// Four samples as doubles.
TAMRIK_AVX2 __m256d avx2_load4(const uint8_t *p)
{
    int32_t v;
    memcpy(&v, p, sizeof v);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}

// The four samples in bytes 0..3 of v as doubles.
TAMRIK_AVX2 __m256d avx2_widen4(__m128i v)
{
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(v));
}

// (int)(sum + 0.5) clamped to 0..255 for eight lanes, as eight bytes.
TAMRIK_AVX2 __m128i avx2_to_samples(__m256d lo, __m256d hi)
{
    const __m256d half = _mm256_set1_pd(0.5);
    const __m128i top = _mm_set1_epi32(255), zero = _mm_setzero_si128();
    // The conversion truncates like the scalar cast. Clamping to 0..255 in 32 bits means the two
    // packing steps, which saturate, no longer alter a value. Lanes of lo end up in bytes 0 to 3
    // and those of hi in bytes 4 to 7; the upper half repeats them and is ignored.
    __m128i a = _mm256_cvttpd_epi32(_mm256_add_pd(lo, half));
    __m128i b = _mm256_cvttpd_epi32(_mm256_add_pd(hi, half));
    a = _mm_max_epi32(_mm_min_epi32(a, top), zero);
    b = _mm_max_epi32(_mm_min_epi32(b, top), zero);
    const __m128i words = _mm_packs_epi32(a, b);
    return _mm_packus_epi16(words, words);
}

// 8 x 8 bytes turned on their side: in[r] holds row r in its low 8 bytes;
// out[m] holds column 2m in its low and column 2m + 1 in its high 8 bytes.
TAMRIK_AVX2 void avx2_transpose(const __m128i in[8], __m128i out[4])
{
    const __m128i a0 = _mm_unpacklo_epi8(in[0], in[1]), a1 = _mm_unpacklo_epi8(in[2], in[3]);
    const __m128i a2 = _mm_unpacklo_epi8(in[4], in[5]), a3 = _mm_unpacklo_epi8(in[6], in[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    out[0] = _mm_unpacklo_epi32(b0, b2);
    out[1] = _mm_unpackhi_epi32(b0, b2);
    out[2] = _mm_unpacklo_epi32(b1, b3);
    out[3] = _mm_unpackhi_epi32(b1, b3);
}

// Follows horizontal_strip step by step, with the eight lanes held as two halves: lo for rows 0 to
// 3 and hi for rows 4 to 7. A change to the arithmetic or its order in one version has to be made
// in the other, or results would depend on the processor.
template <unsigned CH>
__attribute__((target("avx2"))) void horizontal_strip_avx2(const HorizontalJob &job, unsigned int y,
                                                           StripBuffers &buf)
{
    const size_t src_pitch = size_t(job.src_width) * CH;
    const size_t dst_pitch = size_t(job.dst_width) * CH;
    const unsigned int rows = std::min(kLanes, job.height - y);
    const uint8_t *in[kLanes];
    uint8_t *out[kLanes];
    for (unsigned int r = 0; r < kLanes; ++r) {
        const unsigned int row = y + std::min(r, rows - 1);
        in[r] = job.src + row * src_pitch;
        out[r] = job.dst + row * dst_pitch;
    }
    // The buffer is aligned to 64 bytes, and each offset used for a vector load or store is a
    // multiple of four doubles. That meets the 32-byte alignment which _mm256_load_pd and
    // _mm256_store_pd demand.
    double *cols = reinterpret_cast<double *>(buf.samples.get());
    uint64_t *res = buf.out_bytes.data();

    for (unsigned int x0 = 0; x0 < job.dst_width; x0 += job.chunk) {
        const unsigned int x1 = std::min(job.dst_width, x0 + job.chunk);
        unsigned int left, right;
        source_window(job, x0, x1, left, right);

        // Source columns [left, right) of the eight rows, on their side:
        // column k is the eight doubles at cols + 8k.
        const size_t first = size_t(left) * CH, count = size_t(right - left) * CH;
        size_t k = 0;
        for (; k + kLanes <= count; k += kLanes) {
            __m128i block[kLanes], turned[4];
#pragma GCC unroll 8
            for (unsigned int r = 0; r < kLanes; ++r)
                block[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in[r] + first + k));
            avx2_transpose(block, turned);
#pragma GCC unroll 4
            for (unsigned int m = 0; m < 4; ++m) {
                // turned[m] carries two columns of eight bytes. Its four quarters become column k
                // + 2m, rows 0 to 3 and 4 to 7, followed by column k + 2m + 1 in the same order.
                double *c = cols + (k + 2 * m) * kLanes;
                _mm256_store_pd(c, avx2_widen4(turned[m]));
                _mm256_store_pd(c + 4, avx2_widen4(_mm_srli_si128(turned[m], 4)));
                _mm256_store_pd(c + 8, avx2_widen4(_mm_srli_si128(turned[m], 8)));
                _mm256_store_pd(c + 12, avx2_widen4(_mm_srli_si128(turned[m], 12)));
            }
        }
        for (; k < count; ++k)
            for (unsigned int r = 0; r < kLanes; ++r)
                cols[k * kLanes + r] = in[r][first + k];

        for (unsigned int x = x0; x < x1; ++x) {
            const Contribution &c = job.table[x];
            const unsigned int n = c.Right - c.Left;
            const double *s = cols + size_t(c.Left - left) * CH * kLanes;
            __m256d lo[CH], hi[CH];
#pragma GCC unroll 3
            for (unsigned int ch = 0; ch < CH; ++ch)
                lo[ch] = hi[ch] = _mm256_setzero_pd();
            for (unsigned int i = 0; i < n; ++i) {
                const __m256d w = _mm256_set1_pd(c.Weights[i]);
                const double *t = s + size_t(i) * CH * kLanes;
#pragma GCC unroll 3
                for (unsigned int ch = 0; ch < CH; ++ch) {
                    lo[ch] = _mm256_add_pd(lo[ch], _mm256_mul_pd(w, _mm256_load_pd(t + ch * 8)));
                    hi[ch] =
                        _mm256_add_pd(hi[ch], _mm256_mul_pd(w, _mm256_load_pd(t + ch * 8 + 4)));
                }
            }
#pragma GCC unroll 3
            for (unsigned int ch = 0; ch < CH; ++ch)
                res[(x - x0) * CH + ch] =
                    uint64_t(_mm_cvtsi128_si64(avx2_to_samples(lo[ch], hi[ch])));
        }

        // Back on the rows.
        const size_t dfirst = size_t(x0) * CH, dcount = size_t(x1 - x0) * CH;
        k = 0;
        for (; k + kLanes <= dcount; k += kLanes) {
            __m128i block[kLanes], turned[4];
#pragma GCC unroll 8
            for (unsigned int j = 0; j < kLanes; ++j)
                block[j] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(res + k + j));
            avx2_transpose(block, turned);
            // A full strip can store both halves of each vector without checks. The last strip of
            // a page may be shorter and takes the loop below, which stops at rows so that nothing
            // is written past the destination.
            if (rows == kLanes) {
#pragma GCC unroll 4
                for (unsigned int m = 0; m < 4; ++m) {
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(out[2 * m] + dfirst + k),
                                     turned[m]);
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(out[2 * m + 1] + dfirst + k),
                                     _mm_unpackhi_epi64(turned[m], turned[m]));
                }
                continue;
            }
            for (unsigned int r = 0; r < rows; ++r) {
                const __m128i pair = turned[r / 2];
                _mm_storel_epi64(reinterpret_cast<__m128i *>(out[r] + dfirst + k),
                                 (r & 1) ? _mm_srli_si128(pair, 8) : pair);
            }
        }
        // Row r sits in byte r of the 64-bit value, so a shift by 8 * r picks it out.
        for (; k < dcount; ++k)
            for (unsigned int r = 0; r < rows; ++r)
                out[r][dfirst + k] = uint8_t(res[k] >> (8 * r));
    }
}

__attribute__((target("avx2"))) void horizontal_strips_avx2(const HorizontalJob &job,
                                                            unsigned int first_strip,
                                                            unsigned int end_strip,
                                                            StripBuffers &buf)
{
    for (unsigned int s = first_strip; s < end_strip; ++s) {
        if (job.channels == 3)
            horizontal_strip_avx2<3>(job, s * kLanes, buf);
        else
            horizontal_strip_avx2<1>(job, s * kLanes, buf);
    }
}

__attribute__((target("avx2"))) void
vertical_rows_avx2(const VerticalJob &job, unsigned int first_row, unsigned int end_row)
{
    constexpr unsigned int kBlock = 32;
    for (unsigned int y = first_row; y < end_row; ++y) {
        const Contribution &c = job.table[y];
        const unsigned int n = c.Right - c.Left;
        const uint8_t *s = job.src + c.Left * job.pitch;
        uint8_t *d = job.dst + y * job.pitch;
        size_t j = 0;
        for (; j + kBlock <= job.pitch; j += kBlock) {
            // Eight sums of four lanes cover the same 32 bytes as the four wide vectors of the
            // generic version: acc[2k] and acc[2k + 1] together form output bytes 8k to 8k + 7.
            __m256d acc[8];
            for (auto &a : acc)
                a = _mm256_setzero_pd();
            for (unsigned int i = 0; i < n; ++i) {
                const __m256d w = _mm256_set1_pd(c.Weights[i]);
                const uint8_t *row = s + i * job.pitch + j;
#pragma GCC unroll 8
                for (unsigned int k = 0; k < 8; ++k)
                    acc[k] = _mm256_add_pd(acc[k], _mm256_mul_pd(w, avx2_load4(row + 4 * k)));
            }
#pragma GCC unroll 4
            for (unsigned int k = 0; k < 4; ++k)
                _mm_storel_epi64(reinterpret_cast<__m128i *>(d + j + 8 * k),
                                 avx2_to_samples(acc[2 * k], acc[2 * k + 1]));
        }
        for (; j + kLanes <= job.pitch; j += kLanes) {
            __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
            for (unsigned int i = 0; i < n; ++i) {
                const __m256d w = _mm256_set1_pd(c.Weights[i]);
                const uint8_t *row = s + i * job.pitch + j;
                lo = _mm256_add_pd(lo, _mm256_mul_pd(w, avx2_load4(row)));
                hi = _mm256_add_pd(hi, _mm256_mul_pd(w, avx2_load4(row + 4)));
            }
            _mm_storel_epi64(reinterpret_cast<__m128i *>(d + j), avx2_to_samples(lo, hi));
        }
        for (; j < job.pitch; ++j)
            d[j] = sample_at(c, s + j, job.pitch);
    }
}

// Asks the processor once. Initialisation of a function-local static is thread-safe, so the
// workers may call this at the same time.
bool have_avx2()
{
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#else
bool have_avx2()
{
    return false;
}
void horizontal_strips_avx2(const HorizontalJob &, unsigned int, unsigned int, StripBuffers &) {}
void vertical_rows_avx2(const VerticalJob &, unsigned int, unsigned int) {}
#endif

// portable forces the generic code even where AVX2 is present. As both versions give the same
// bytes, the choice affects speed alone.
void horizontal_strips(const HorizontalJob &job, unsigned int first_strip, unsigned int end_strip,
                       StripBuffers &buf, bool portable)
{
    if (!portable && have_avx2())
        horizontal_strips_avx2(job, first_strip, end_strip, buf);
    else
        horizontal_strips_generic(job, first_strip, end_strip, buf);
}

void vertical_rows(const VerticalJob &job, unsigned int first_row, unsigned int end_row,
                   bool portable)
{
    if (!portable && have_avx2())
        vertical_rows_avx2(job, first_row, end_row);
    else
        vertical_rows_generic(job, first_row, end_row);
}

// A weight table released when it goes out of scope.
class WeightsTable
{
  public:
    WeightsTable(FilterFunc filter, unsigned int dst_size, unsigned int src_size)
        : handle_(WeightsTableInit(filter, dst_size, src_size))
    {
    }
    ~WeightsTable()
    {
        WeightsTableRelease(handle_);
    }
    // The destructor frees the table, so a copy would free the same block a second time.
    WeightsTable(const WeightsTable &) = delete;
    WeightsTable &operator=(const WeightsTable &) = delete;

    // Has to be checked before records() is used. It is also false for a destination size of 0,
    // for which no table is kept.
    bool ok() const
    {
        return handle_.m_WeightTable != nullptr;
    }
    const Contribution *records() const
    {
        return handle_.m_WeightTable;
    }
    // Upper bound for the taps of one destination position, not the exact number; that is Right -
    // Left of its record.
    unsigned int window() const
    {
        return handle_.m_WindowSize;
    }

  private:
    WeightsTableHandle handle_;
};

// Work below this many destination samples per thread stays on one thread.
constexpr size_t kSamplesPerThread = 1 << 18;

// With requested = 0 it takes up to four threads, but no more than one per 262144 samples: 600 x
// 800 grey is 480000 samples and stays on one thread. An explicit request is limited only by the
// number of parts. The result is at least 1, also when hardware_concurrency reports 0.
unsigned int pick_threads(unsigned int requested, size_t samples, unsigned int parts)
{
    unsigned int n = requested;
    if (n == 0) {
        n = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
        n = (unsigned int)std::min<size_t>(n, std::max<size_t>(1, samples / kSamplesPerThread));
    }
    return std::max(1u, std::min(n, parts));
}

// Runs work(begin, end) over [0, parts) split into `threads` contiguous
// ranges, the first on the calling thread. A range whose thread cannot be
// started runs on the calling thread too. False when any range failed.
template <typename Work> bool run_split(unsigned int parts, unsigned int threads, Work work)
{
    std::atomic<bool> ok{true};
    auto range = [&](unsigned int t) {
        // The 64-bit product cannot overflow, and neighbouring ranges share their boundary, so no
        // part is lost or done twice. Ten parts on four threads give 0-2, 2-5, 5-7 and 7-10, ends
        // excluded.
        const unsigned int begin = (unsigned int)(uint64_t(parts) * t / threads);
        const unsigned int end = (unsigned int)(uint64_t(parts) * (t + 1) / threads);
        // An exception that left a thread's function would end the process, so it is turned into a
        // failed result here. The same holds for a bad_alloc from resizing the strip buffers.
        try {
            if (begin < end && !work(begin, end))
                ok = false;
        } catch (...) {
            ok = false;
        }
    };
    std::vector<std::thread> workers;
    std::vector<unsigned int> left_over;
    try {
        // Reserving first means emplace_back does not have to grow the vector later. If it fails,
        // threads drops to 1 before any worker exists; range reads that variable by reference, so
        // range(0) then covers all parts.
        workers.reserve(threads);
    } catch (...) {
        threads = 1;
    }
    for (unsigned int t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(range, t);
        } catch (...) {
            try {
                left_over.push_back(t);
            } catch (...) {
                ok = false;
            }
        }
    }
    range(0);
    for (unsigned int t : left_over)
        range(t);
    // The workers use ok, threads and work of this call by reference, so they must finish before
    // it returns. Destroying a thread that is still joinable would also end the process.
    for (auto &w : workers)
        w.join();
    return ok;
}

} // namespace

namespace imageproc
{

// Blocks from 8 MiB up are aligned to 2 MiB so that the kernel can back them with huge pages,
// which cuts page faults and address-translation misses. The advice covers whole 2 MiB units only
// and its result is ignored, since it is just a hint. Either kind of block is released with free.
void *AllocatePageBlock(size_t bytes)
{
    constexpr size_t kHuge = size_t(2) << 20;
    if (bytes >= 4 * kHuge) {
        void *p = nullptr;
        if (posix_memalign(&p, kHuge, bytes) != 0)
            return nullptr;
#ifdef MADV_HUGEPAGE
        madvise(p, bytes & ~(kHuge - 1), MADV_HUGEPAGE);
#endif
        return p;
    }
    return malloc(bytes);
}

// Returns false when memory runs out or dst_width is 0. An unsupported channel count or a height
// of 0 gives true with nothing written; ScalePage rules both out before calling.
bool HorizontalPass(FilterFunc filter, const void *src, unsigned int height, unsigned int src_width,
                    unsigned int channels, void *dst, unsigned int dst_width,
                    const ScaleOptions &options)
{
    WeightsTable table(filter, dst_width, src_width);
    if (!table.ok())
        return false;
    if ((channels != 1 && channels != 3) || height == 0)
        return true;

    HorizontalJob job = {table.records(),
                         static_cast<const uint8_t *>(src),
                         static_cast<uint8_t *>(dst),
                         height,
                         src_width,
                         dst_width,
                         channels,
                         0};
    // A chunk of destination pixels whose source columns fill about 2048
    // vectors (128 KiB), so that they stay in the cache while in use.
    const double ratio = double(src_width) / double(dst_width);
    const double per_pixel = std::max(1.0, ratio);
    // Halving a grey page of 4960 pixels with the bicubic kernel has ratio 2 and window 9, so a
    // chunk is (512 - 9) / 2 = 251 pixels and reads at most 508 source columns. For very wide
    // windows the expression turns negative, and the lower limit of 8 keeps the chunk loops
    // moving.
    job.chunk = (unsigned int)std::max(
        8.0, std::min(double(dst_width), (512.0 / channels - table.window()) / per_pixel));
    // Largest source window of any chunk, which sets the size of the sample buffers. These steps
    // must match the chunk loops in the horizontal strips; with a different division a window
    // could exceed the buffer.
    unsigned int span = 0;
    for (unsigned int x0 = 0; x0 < dst_width; x0 += job.chunk) {
        const unsigned int x1 = std::min(dst_width, x0 + job.chunk);
        unsigned int left, right;
        source_window(job, x0, x1, left, right);
        span = std::max(span, right - left);
    }

    // Rounded up so that a short last strip counts too. Threads divide whole strips, so no two of
    // them write the same row.
    const unsigned int strips = (height + kLanes - 1) / kLanes;
    const unsigned int n =
        pick_threads(options.threads, size_t(height) * dst_width * channels, strips);
    return run_split(strips, n, [&](unsigned int begin, unsigned int end) {
        StripBuffers buf;
        // aligned_alloc expects a size that is a multiple of the alignment, which whole v8d
        // elements give. At least one element is requested, because empty windows make span 0.
        buf.samples.reset(static_cast<v8d *>(aligned_alloc(
            sizeof(v8d), std::max<size_t>(1, size_t(span) * channels) * sizeof(v8d))));
        if (!buf.samples)
            return false;
        buf.out.resize(size_t(job.chunk) * channels);
        buf.out_bytes.resize(size_t(job.chunk) * channels);
        horizontal_strips(job, begin, end, buf, options.portable);
        return true;
    });
}

bool VerticalPass(FilterFunc filter, const void *src, unsigned int width, unsigned int src_height,
                  unsigned int channels, void *dst, unsigned int dst_height,
                  const ScaleOptions &options)
{
    WeightsTable table(filter, dst_height, src_height);
    if (!table.ok())
        return false;
    if ((channels != 1 && channels != 3) || width == 0)
        return true;

    const VerticalJob job = {table.records(), static_cast<const uint8_t *>(src),
                             static_cast<uint8_t *>(dst), size_t(width) * channels};
    const unsigned int n =
        pick_threads(options.threads, size_t(dst_height) * job.pitch, dst_height);
    // Each part is one destination row, so threads write separate rows and only read the source.
    // No scratch memory is needed, which leaves the table and the starting of threads as the
    // places where this pass can fail.
    return run_split(dst_height, n, [&](unsigned int begin, unsigned int end) {
        vertical_rows(job, begin, end, options.portable);
        return true;
    });
}

SCAN_Status ScalePage(const void *src, unsigned int src_width, unsigned int src_height,
                      unsigned int channels, void *dst, unsigned int dst_width,
                      unsigned int dst_height, const ScaleOptions &options)
{
    if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0 ||
        (channels != 1 && channels != 3))
        return SCAN_STATUS_INVAL;
    // Equal sizes succeed without touching dst, so a caller that needs the page there must copy it
    // or go on using src.
    if (dst_width == src_width && dst_height == src_height)
        return SCAN_STATUS_GOOD;

    auto status = [](bool ok) { return ok ? SCAN_STATUS_GOOD : SCAN_STATUS_NO_MEM; };
    // The intermediate image holds what the first pass writes.
    auto intermediate = [&](unsigned int width, unsigned int height) {
        // Widening the first factor makes the whole product size_t, so a large page does not
        // overflow 32 bits. Whatever options.allocate returns is released with free and so has to
        // come from a compatible allocator.
        const size_t bytes = size_t(width) * height * channels;
        void *block = options.allocate ? options.allocate(bytes) : AllocatePageBlock(bytes);
        return std::unique_ptr<uint8_t, decltype(&free)>(static_cast<uint8_t *>(block), free);
    };

    // The width alone decides: a wider result uses Lanczos3 for both directions, even if the
    // height shrinks, and otherwise both use the bicubic kernel. When widening, the vertical pass
    // goes first so that it works on the narrow rows: 1000 x 1000 to 2000 x 1500 needs an
    // intermediate of 1000 x 1500 instead of 2000 x 1000 pixels that the second pass would then
    // read in full width.
    if (dst_width > src_width) {
        if (dst_height == src_height)
            return status(HorizontalPass(Lanczos3Filter, src, src_height, src_width, channels, dst,
                                         dst_width, options));
        auto tmp = intermediate(src_width, dst_height);
        if (!tmp)
            return SCAN_STATUS_NO_MEM;
        return status(VerticalPass(Lanczos3Filter, src, src_width, src_height, channels, tmp.get(),
                                   dst_height, options) &&
                      HorizontalPass(Lanczos3Filter, tmp.get(), dst_height, src_width, channels,
                                     dst, dst_width, options));
    }
    if (dst_width == src_width)
        return status(VerticalPass(BicubicFilter, src, src_width, src_height, channels, dst,
                                   dst_height, options));
    if (dst_height == src_height)
        return status(HorizontalPass(BicubicFilter, src, src_height, src_width, channels, dst,
                                     dst_width, options));
    // Here the width shrinks first, so the vertical pass handles the shorter rows. The && skips
    // the second pass when the first fails, since tmp would then be incomplete. tmp is freed on
    // return, after both passes have joined their threads.
    auto tmp = intermediate(dst_width, src_height);
    if (!tmp)
        return SCAN_STATUS_NO_MEM;
    return status(HorizontalPass(BicubicFilter, src, src_height, src_width, channels, tmp.get(),
                                 dst_width, options) &&
                  VerticalPass(BicubicFilter, tmp.get(), dst_width, src_height, channels, dst,
                               dst_height, options));
}

} // namespace imageproc

extern "C" {

bool ResizeEngineHorizontalFilter(FilterFunc filter, void *src, unsigned int height,
                                  unsigned int src_width, unsigned int channels, void *dst,
                                  unsigned int dst_width)
{
    return imageproc::HorizontalPass(filter, src, height, src_width, channels, dst, dst_width,
                                     imageproc::ScaleOptions());
}

bool ResizeEngineVerticalFilter(FilterFunc filter, void *src, unsigned int width,
                                unsigned int src_height, unsigned int channels, void *dst,
                                unsigned int dst_height)
{
    return imageproc::VerticalPass(filter, src, width, src_height, channels, dst, dst_height,
                                   imageproc::ScaleOptions());
}

// Folds the status into a bool: bad arguments and lack of memory both give false and cannot be
// told apart.
bool ResizeEngineScale(void *src, unsigned int src_width, unsigned int src_height,
                       unsigned int channels, void *dst, unsigned int dst_width,
                       unsigned int dst_height)
{
    return imageproc::ScalePage(src, src_width, src_height, channels, dst, dst_width, dst_height,
                                imageproc::ScaleOptions()) == SCAN_STATUS_GOOD;
}

// Rejects values below 1 while they are still signed; as unsigned, a width of -1 would become
// 4294967295. Channel counts other than 1 and 3 are turned away by ScalePage. Larger target sizes
// are accepted as well.
SCAN_Status ScaleDownPageChecked(const void *srcImage, int srcW, int srcH, int channels,
                                 void *dstImage, int dstW, int dstH)
{
    if (srcW < 1 || srcH < 1 || dstW < 1 || dstH < 1 || channels < 1)
        return SCAN_STATUS_INVAL;
    return imageproc::ScalePage(srcImage, (unsigned int)srcW, (unsigned int)srcH,
                                (unsigned int)channels, dstImage, (unsigned int)dstW,
                                (unsigned int)dstH, imageproc::ScaleOptions());
}

// Drops the status, so a caller that has to know whether dstImage was filled should use
// ScaleDownPageChecked.
void ScaleDownPage(void *srcImage, int srcW, int srcH, int channels, void *dstImage, int dstW,
                   int dstH)
{
    ScaleDownPageChecked(srcImage, srcW, srcH, channels, dstImage, dstW, dstH);
}

} // extern "C"
