/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
/* Resampling kernels and the weight tables the page scaler builds from
 * them. */
#ifndef TAMRIK_IMAGE_RESAMPLING_H
#define TAMRIK_IMAGE_RESAMPLING_H

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}

namespace imageproc
{

// The weights of a table in single precision, for sums the passes take in
// single precision first, and the margin within which such a sum plus 0.5
// may lie from the same sum in double, as the plain algorithm takes it.
struct QuickWeights {
    const float *weights; // position x's from x * window on
    unsigned int window;
    float margin;
};

// A weight table released when it goes out of scope, with its weights in
// single precision beside it.
class WeightsTable
{
  public:
    WeightsTable(FilterFunc filter, unsigned int dst_size, unsigned int src_size);
    ~WeightsTable();
    WeightsTable(const WeightsTable &) = delete;
    WeightsTable &operator=(const WeightsTable &) = delete;

    bool ok() const
    {
        return handle_.m_WeightTable != nullptr && quick_.weights != nullptr;
    }
    const Contribution *records() const
    {
        return handle_.m_WeightTable;
    }
    unsigned int window() const
    {
        return handle_.m_WindowSize;
    }
    const QuickWeights &quick() const
    {
        return quick_;
    }

  private:
    WeightsTableHandle handle_;
    QuickWeights quick_;
};

} // namespace imageproc
#endif

#endif
