// Windows BMP files: reading every common variant, writing 32-bit pictures.
#pragma once

#include "Graphics.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QString>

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

// Writes safely, as SaveFileSafely does.
void SaveBmpFile(const QImage& image, const QString& path);
