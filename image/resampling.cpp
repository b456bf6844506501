/* SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
 * Copyright (C) 2026-2027 The tamrik authors
 * tamrik is free software under the GNU General Public License, version 2
 * or later, with the SANE exception; see LICENSE for the terms. */
#include "image/resampling.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>

// The kernels are evaluated exactly in the nested forms below (x*x for the
// square, the named constants), so that every build agrees to the last bit.
// This file is compiled without floating-point contraction for the same
// reason: a fused multiply-add would round differently.

namespace
{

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

double sinc(double value)
{
    if (value != 0) {
        const double x = kPi * value;
        return sin(x) / x;
    }
    return 1.0;
}

double BoxFilter(double dVal)
{
    return fabs(dVal) <= 0.5 ? 1.0 : 0.0;
}

double BilinearFilter(double dVal)
{
    const double a = fabs(dVal);
    return a < 1.0 ? 1.0 - a : 0.0;
}

double BicubicFilter(double dVal)
{
    const double a = fabs(dVal);
    if (a < 1.0)
        return p0 + (a * a) * (p2 + p3 * a);
    if (a < 2.0)
        return q0 + a * (q1 + a * (q2 + q3 * a));
    return 0.0;
}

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

double Lanczos3Filter(double dVal)
{
    const double a = fabs(dVal);
    return a < 3.0 ? sinc(a) * sinc(a / 3.0) : 0.0;
}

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

double BlackmanFilter(double dVal)
{
    if (fabs(dVal) <= 0.5)
        return 0.42 + 0.5 * cos(kTwoPi * dVal) + 0.08 * cos(kFourPi * dVal);
    return 0.0;
}

const FuncWidthMap filterWidthMap[7] = {
    {BoxFilter, 0.5},      {BilinearFilter, 1.0}, {BicubicFilter, 2.0},  {CatmullRomFilter, 2.0},
    {Lanczos3Filter, 3.0}, {BSplineFilter, 2.0},  {BlackmanFilter, 0.5},
};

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
    WeightsTableHandle handle = {};
    const double dFilterWidth = GetFilterWidth(pFilter);
    const double dScale = double(uDstSize) / double(uSrcSize);
    double dWidth = dFilterWidth;
    double dFScale = 1.0;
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
    handle.m_WeightTable = static_cast<Contribution *>(block);
    handle.m_LineLength = uDstSize;
    double *weights = reinterpret_cast<double *>(handle.m_WeightTable + records);

    const double dOffset = 0.5 / dScale;
    for (unsigned int u = 0; u < uDstSize; ++u) {
        Contribution &c = handle.m_WeightTable[u];
        c.Weights = weights + size_t(u) * handle.m_WindowSize;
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
        if (dTotalWeight > 0.0 && dTotalWeight != 1.0)
            for (int i = 0; i < iRight - iLeft; ++i)
                c.Weights[i] /= dTotalWeight;

        for (int i = iRight - iLeft - 1; c.Right > c.Left && c.Weights[i] == 0.0; --i)
            --c.Right;
    }
    return handle;
}

void WeightsTableRelease(WeightsTableHandle handle)
{
    free(handle.m_WeightTable);
}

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

void inplace_swap(int *x, int *y)
{
    *y = *x ^ *y;
    *x = *x ^ *y;
    *y = *x ^ *y;
}

} // extern "C"
namespace imageproc
{

namespace
{

// How far a position's sum of samples (0..255) by its weights, taken in
// single precision and plus 0.5, may lie from the same taken in double: the
// rounding of each weight, product and addition (n + 1 of them in the sum,
// unit roundoff 2^-24 in single and 2^-53 in double precision) moves the
// sum by at most that many units of the largest value it meets, 255 times
// the sum of the weights' magnitudes, and so does the rounding of the 0.5
// added. Twice the bound covers the terms of second order and the rounding
// of the margin itself.
double margin_of(const Contribution &c)
{
    const unsigned int n = c.Right - c.Left;
    double magnitudes = 0.0;
    for (unsigned int i = 0; i < n; ++i)
        magnitudes += fabs(c.Weights[i]);
    return 2.0 * (n + 3) * (255.0 * magnitudes + 2.0) * (0x1p-24 + 0x1p-53);
}

} // namespace

WeightsTable::WeightsTable(FilterFunc filter, unsigned int dst_size, unsigned int src_size)
    : handle_(WeightsTableInit(filter, dst_size, src_size)), quick_{nullptr, handle_.m_WindowSize,
                                                                    0.0f}
{
    if (handle_.m_WeightTable == nullptr)
        return;
    const size_t window = handle_.m_WindowSize;
    float *weights =
        static_cast<float *>(malloc((size_t(handle_.m_LineLength) * window + 1) * sizeof(float)));
    if (weights == nullptr)
        return;
    double margin = 0.0;
    for (unsigned int x = 0; x < handle_.m_LineLength; ++x) {
        const Contribution &c = handle_.m_WeightTable[x];
        for (unsigned int i = 0; i < c.Right - c.Left; ++i)
            weights[x * window + i] = static_cast<float>(c.Weights[i]);
        margin = margin > margin_of(c) ? margin : margin_of(c);
    }
    quick_.weights = weights;
    quick_.margin = static_cast<float>(margin);
}

WeightsTable::~WeightsTable()
{
    WeightsTableRelease(handle_);
    free(const_cast<float *>(quick_.weights));
}

} // namespace imageproc
