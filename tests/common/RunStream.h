// The run coder's stream for rows, and zlib's inflating of it again: zlib
// checks every code and the Adler-32, reckoned here apart from the coder's.
// Shared by the coder's test and its fuzz target.
#pragma once

#include "RunDeflate.h"

#include <QByteArray>
#include <QtEndian>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

// Rows [0, height) of rowBytes bytes deflated in bands of bandRows, the rows
// before each band in view, as the PNG writer keeps them. With apartRows,
// every so many rows a coder starts afresh (the rows before still in view)
// after the last one ended on a byte boundary, as a big picture's blocks are.
inline QByteArray RunDeflated(const uint8_t* rows, size_t height, size_t rowBytes,
                              size_t pixelBytes, size_t bandRows, size_t apartRows = 0) {
    static thread_local TRunDeflater deflater;
    QByteArray out;
    const auto append = [&out](std::span<const uint8_t> coded) {
        out.append(reinterpret_cast<const char*>(coded.data()), qsizetype(coded.size()));
    };
    const size_t streamRows = apartRows ? apartRows : std::max<size_t>(height, 1);
    for (size_t first = 0; first < height; first += streamRows) {
        deflater.Start(rowBytes, pixelBytes);
        const size_t end = std::min(height, first + streamRows);
        for (size_t y = first; y < end; y += bandRows) {
            const size_t to = std::min(end, y + bandRows);
            append(deflater.Block(rows, y, to, to >= height));
        }
        if (end < height) append(deflater.Align());
    }
    return out;
}

// The raw stream inflated by zlib, framed as a zlib stream of the size
// bytes at raw; what zlib gives back, empty where it refuses the stream.
inline QByteArray ZlibInflated(const QByteArray& deflated, const uint8_t* raw, size_t size) {
    QByteArray stream(4, '\0');
    qToBigEndian(uint32_t(size), stream.data());
    stream += QByteArray("\x78\x01", 2) + deflated;
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; ++i) {
        a = (a + raw[i]) % 65521;
        b = (b + a) % 65521;
    }
    QByteArray adler(4, '\0');
    qToBigEndian(b << 16 | a, adler.data());
    return qUncompress(stream + adler);
}
