// PNG files as the renderer writes them: 8-bit RGB (RGBA for a picture
// with alpha), rows unfiltered; a card deflated by the run coder, a big
// picture by zlib in blocks on several threads.
#pragma once

#include <QIODevice>
#include <QImage>

// Largest side a PNG file may have.
constexpr int64_t MaxPngSide = 0x7FFFFFFF;

// Encodes the picture (RGB32 or ARGB32) onto the device as it goes,
// recording 96 x scale dots per inch. EWriteError when the device fails.
void WritePng(const QImage& image, QIODevice& out, double scale);
