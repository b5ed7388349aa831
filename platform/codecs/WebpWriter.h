// WebP files as the renderer writes them, by libwebp on the calling thread:
// lossy at a quality, lossless at 100, with alpha for a picture that has it.
#pragma once

#include <QIODevice>
#include <QImage>

// Encodes the picture (RGB32 or ARGB32) onto the device. EWriteError when
// libwebp or the device fails.
void WriteWebp(const QImage& image, QIODevice& out, int quality);
