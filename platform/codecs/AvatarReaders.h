// Readers that decode a picture file for its tile: each keeps only what a
// nearest-pixel stretch to the sampling takes, or decodes small where its
// format can, so an avatar costs what its tile costs, not what its file
// holds. Internal to picture files.
#pragma once

#include "BmpCodec.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// A picture decoded whole may hold at most this many pixels (64 MiB); a
// larger one is refused before decoding with the size error.
constexpr int64_t MaxDecodedPixels = int64_t(1) << 24;

// PNG through libpng, row by row: only the sampled rows and columns are kept.
// Its messages go to its own callbacks, never to standard error.
QImage ReadPngSampled(const QString& path, TSampling sampling);

// HEIC and AVIF through libheif, with their rotation and mirroring applied.
QImage ReadHeif(const QString& path, TSampling sampling);
// A HEIC or AVIF file's picture size as drawn (turned as ReadHeif turns it),
// from its boxes without decoding; invalid when they do not say it.
QSize HeifPictureSize(const QString& path);

// WebP through libwebp, decoded straight to a small size where the file is
// larger than the sampling; the tile is then a stretch of that.
QImage ReadWebpScaled(const QString& path, TSampling sampling);

// The name of a picture format told by its first bytes that no reader here
// takes, or an empty text.
QString UnsupportedFormatName(const QByteArray& head);

// Whether the first bytes are an ISO media file of HEIC or AVIF pictures.
bool IsHeif(const QByteArray& head);

// The pixels a nearest-pixel stretch to the sampling takes of an image.
QImage Sample(const QImage& image, TSampling sampling);

// Transparent pixels over white, as the tile shows them; every other
// format becomes RGB32.
QImage OverWhite(QImage image);
