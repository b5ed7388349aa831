// Picture files read: BMP, PNG, JPEG, WebP, HEIC, AVIF, GIF, TIFF and ICO,
// told by their content, each decoded no larger than the sampling needs.
#pragma once

#include "BmpCodec.h"

#include <QImage>
#include <QSize>
#include <QString>

// Reads a picture file of any of the formats above, told by its first
// bytes: BMP by our own reader, the others by Qt's, with their EXIF
// orientation applied and transparent pixels put over white. An empty file
// is an empty picture. EFOpenError when it cannot be opened, EInvalidGraphic
// ("Bitmap image is not valid") when it is none of these or is broken,
// EOutOfResources when it is past the size bound, checked before decoding.
QImage LoadPictureFile(const QString& path, TSampling sampling = {});

// A picture file's size as drawn (its EXIF orientation applied), from its
// headers alone: PNG, JPEG, GIF, WebP, HEIC and AVIF; invalid for another
// format or a broken file.
QSize PictureFileSize(const QString& path);

// Whether a file's first bytes are those of a picture format read above.
bool IsPictureFile(const QString& path);
