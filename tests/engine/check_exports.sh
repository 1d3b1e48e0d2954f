#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the dynamic symbols of the plug-in library: the engine's interface
# is exported and its kernel tables and internal helpers are not.
# Usage: check_exports.sh <library>
set -eu
lib="$1"
syms=$(nm -D --defined-only "$lib" | c++filt)
status=0
for want in \
    'CImageFilter::CImageFilter()' \
    'CImageFilter::~CImageFilter()' \
    'CImageFilter::Create(unsigned int, unsigned int, unsigned int, int const\*, unsigned int)' \
    'CImageFilter::Create(tagFILTERINFO const\*, unsigned int)' \
    'CImageFilter::Create(SystemFilter, unsigned int)' \
    'CImageFilter::GetHalf() const' \
    'CImageFilter::IsSymmetric() const' \
    'CImageFilter::GetFilterInfo() const' \
    'CImageFilter::Process(unsigned char const\*, unsigned int, unsigned long) const' \
    'CImageFilter::Apply(unsigned long, unsigned long, unsigned int, unsigned char const\*, FilterStage, unsigned char\*)' \
    'CImageFilter::FilterImage(unsigned long, unsigned long, unsigned int, unsigned char const\*, unsigned long, unsigned char\*, unsigned long, unsigned long, unsigned long, unsigned int, bool (\*)(void\*, unsigned int), void\*) const' \
    'vtable for CImageFilter' \
    'ImageWidthBytes(unsigned long, unsigned int, unsigned int)' \
    'int const& SRC_max<int>(int const&, int const&)' \
    'int const& SRC_min<int>(int const&, int const&)'
do
    if ! printf '%s\n' "$syms" | grep -q " $want\$"; then
        echo "not exported: $want"
        status=1
    fi
done
for hidden in MASK_ CATALOGUE image_filter:: RowKernel FinishSample; do
    if printf '%s\n' "$syms" | grep -q "$hidden"; then
        echo "exported but private:"
        printf '%s\n' "$syms" | grep "$hidden"
        status=1
    fi
done
exit $status
