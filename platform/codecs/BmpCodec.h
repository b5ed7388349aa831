// Windows BMP files: reading every common variant, writing 32-bit pictures.
#pragma once

#include "Graphics.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QString>

#include <functional>

// What a picture is read for: every pixel (a side of 0), or only those a
// nearest-pixel stretch to Width x Height takes, which then become the
// whole picture. A stretch of the result to that size gives the same
// pixels as one of the whole picture.
struct TSampling {
    int32_t Width = 0, Height = 0;
};

// Decodes a BMP file's bytes. Empty input is an empty (null) picture.
// Raises EReadError when the data ends too soon, EInvalidGraphic when it is
// not a BMP picture we can show (the detail names the check), and
// EOutOfResources when it is past the size bound (maxPixels; the fuzzer
// sets a smaller one). Nothing is allocated for the pixels before their
// size is checked.
QImage DecodeBmp(const QByteArray& data, int64_t maxPixels = MaxBitmapPixels,
                 TSampling sampling = {});

// Opens and decodes a file, reading its headers first and then only the
// bytes they say the pixels need; EFOpenError with the full path and the
// system's reason when it cannot be read.
QImage LoadBmpFile(const QString& path, TSampling sampling = {});

// A 14-byte file header, a 40-byte information header, 32 bits per pixel,
// uncompressed, rows bottom-up; pictures of any pixel format are converted.
// An empty picture, or one past the size bound, is refused.
void WriteBmp(const QImage& image, QIODevice& out);
QByteArray EncodeBmp(const QImage& image);

// Draws one band of a picture: the picture's rows from top on, into band, a
// picture as wide as the whole that holds whatever the band before left.
using TDrawBand = std::function<void(TBitmap& band, int32_t top)>;

// The same file as WriteBmp gives for a picture of width x height that is
// drawn a band of rows at a time (bandRows, or about 2 MB when 0), top
// down, and never held whole. The device must be able to seek: the rows
// are put in the file's bottom-up order as each band is drawn. Returns how
// many bands were drawn.
int WriteBmpBands(int32_t width, int32_t height, const TDrawBand& draw, QIODevice& out,
                  int32_t bandRows = 0);
