/* Image processing: resampling kernels and weight tables, page scaling and
 * black-and-white conversion. */
#ifndef TAMRIK_IMAGEPROC_H
#define TAMRIK_IMAGEPROC_H

#include <stdbool.h>
#include <stddef.h>

#include "velkor_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dithering strength per folded grey level, in percent of the random range.
 * All zero until InitThresholdTable runs. */
extern int m_lpRandomScale[128];
/* Ordered-dither and clustered-dot matrices offered to callers. */
extern unsigned int dither1[16][16];
extern unsigned int dither2[8][8];
extern unsigned int halftone[8][8];

void InitThresholdTable(void);
/* The threshold (127..255) for one pixel of grey value nDensity (0..255);
 * a pixel is black when nDensity is below it. Draws from rand(). */
int CalcNewThreshold(int nDensity);

/* ---- resampling kernels and weight tables ------------------------------- */

/* A kernel: the weight of a source sample at signed distance dVal (in source
 * samples) from the sampling point, before normalisation. */
typedef double (*FilterFunc)(double dVal);

typedef struct {
    FilterFunc func;
    double width; /* half-support: the kernel is zero beyond it */
} FuncWidthMap;

extern const FuncWidthMap filterWidthMap[7];

/* The weights of one destination position: entry i of Weights belongs to
 * source sample Left + i, for Left <= Left + i < Right. */
typedef struct {
    double *Weights;
    unsigned int Left;
    unsigned int Right; /* exclusive */
} Contribution;

typedef struct {
    Contribution *m_WeightTable; /* one per destination position; null when
                                    the table could not be allocated */
    unsigned int m_WindowSize;   /* capacity of every Weights array */
    unsigned int m_LineLength;   /* destination positions */
} WeightsTableHandle;

double BoxFilter(double dVal);
double BilinearFilter(double dVal);
/* Mitchell-Netravali cubic, B = C = 1/3. */
double BicubicFilter(double dVal);
double CatmullRomFilter(double dVal);
double Lanczos3Filter(double dVal);
double BSplineFilter(double dVal);
double BlackmanFilter(double dVal);
/* Normalised sinc: sin(pi x) / (pi x), 1 at 0. */
double sinc(double value);

/* The half-support of one of the seven kernels; 0.0 for any other function. */
double GetFilterWidth(FilterFunc filter);
/* Weights for resampling a line of uSrcSize samples to uDstSize samples;
 * both sizes must be at least 1. When memory runs out the handle comes back
 * with a null m_WeightTable and m_LineLength 0. */
WeightsTableHandle WeightsTableInit(FilterFunc pFilter, unsigned int uDstSize,
                                    unsigned int uSrcSize);
void WeightsTableRelease(WeightsTableHandle handle);
/* Accessors; the positions are not checked. */
double WeightsTableGetWeight(WeightsTableHandle handle, unsigned int dst_pos, unsigned int src_pos);
unsigned int WeightsTableGetLeftBoundary(WeightsTableHandle handle, unsigned int dst_pos);
unsigned int WeightsTableGetRightBoundary(WeightsTableHandle handle, unsigned int dst_pos);

/* max if x > max, else x if x >= min, else min. */
int clamp(int x, int min, int max);
/* Exchanges two different integers by exclusive-or. */
void inplace_swap(int *x, int *y);

/* ---- page scaling -------------------------------------------------------- */

/* Scales an 8-bit page of 1 or 3 interleaved channels (rows back to back)
 * into dstImage, which holds dstW x dstH x channels bytes. With equal sizes
 * the destination is not written. */
void ScaleDownPage(void *srcImage, int srcW, int srcH, int channels, void *dstImage, int dstW,
                   int dstH);
/* ScaleDownPage with a result: SCAN_STATUS_GOOD when the page was scaled (or
 * the sizes are equal), SCAN_STATUS_INVAL for a size below 1 or a channel
 * count other than 1 or 3 (nothing written), SCAN_STATUS_NO_MEM when the
 * working memory could not be had (the destination is then incomplete). */
SCAN_Status ScaleDownPageChecked(const void *srcImage, int srcW, int srcH, int channels,
                                 void *dstImage, int dstW, int dstH);

/* The engine behind ScaleDownPage. Each returns false when its working
 * memory could not be had; the passes write nothing for channel counts other
 * than 1 or 3. */
bool ResizeEngineScale(void *src, unsigned int src_width, unsigned int src_height,
                       unsigned int channels, void *dst, unsigned int dst_width,
                       unsigned int dst_height);
bool ResizeEngineHorizontalFilter(FilterFunc filter, void *src, unsigned int height,
                                  unsigned int src_width, unsigned int channels, void *dst,
                                  unsigned int dst_width);
bool ResizeEngineVerticalFilter(FilterFunc filter, void *src, unsigned int width,
                                unsigned int src_height, unsigned int channels, void *dst,
                                unsigned int dst_height);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace imageproc
{

// How a page is scaled; the defaults are what ScaleDownPage uses.
struct ScaleOptions {
    // Threads that share a pass, the caller's included; 0 picks up to 4.
    unsigned int threads = 0;
    // Allocates the intermediate image (released with free); null:
    // AllocatePageBlock.
    void *(*allocate)(size_t bytes) = nullptr;
    // Use the portable passes even where the processor has AVX2.
    bool portable = false;
};

// A block for a page image, released with free(). A block of many
// megabytes is aligned to and backed by huge pages where the system offers
// them: a page is written once from end to end, and faulting it in 4 KiB at
// a time costs as much as a good part of decoding or scaling it.
void *AllocatePageBlock(size_t bytes);

SCAN_Status ScalePage(const void *src, unsigned int src_width, unsigned int src_height,
                      unsigned int channels, void *dst, unsigned int dst_width,
                      unsigned int dst_height, const ScaleOptions &options);
bool HorizontalPass(FilterFunc filter, const void *src, unsigned int height, unsigned int src_width,
                    unsigned int channels, void *dst, unsigned int dst_width,
                    const ScaleOptions &options);
bool VerticalPass(FilterFunc filter, const void *src, unsigned int width, unsigned int src_height,
                  unsigned int channels, void *dst, unsigned int dst_height,
                  const ScaleOptions &options);

} // namespace imageproc
#endif

#endif
