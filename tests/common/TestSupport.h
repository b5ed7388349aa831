// Small helpers shared by the picture tests.
#pragma once

#include "Errors.h"
#include "Graphics.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

// Texts in failures as they read.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// Pixels inside [left, right) x [top, bottom) that differ from the colour.
inline int CountNot(const TBitmap& b, TColor colour, int left, int top, int right, int bottom) {
    int n = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, b.Height()); ++y)
        for (int x = std::max(left, 0); x < std::min(right, b.Width()); ++x)
            n += b.Pixel(x, y) != colour;
    return n;
}

inline void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

inline QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The message a call raises, or an empty text when it raises nothing.
inline QString MessageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.Message();
    }
    return {};
}

// Folders of the external BMP and PNG conformance corpora, or empty when absent.
QString BmpSuiteDir();
QString PngSuiteDir();
