// The byte-order marks a text file may start with: what message files and
// batch files are read as when no encoding is named.
#pragma once

#include <QByteArray>
#include <QStringDecoder>

#include <optional>

struct TByteOrderMark {
    QStringDecoder::Encoding Encoding;
    qsizetype Length;
};

// The mark the bytes start with, if any; UTF-32's before UTF-16's, which
// they begin with.
inline std::optional<TByteOrderMark> ByteOrderMarkOf(const QByteArray& bytes) {
    const struct {
        QByteArray Mark;
        QStringDecoder::Encoding Encoding;
    } marks[] = {
        {QByteArray("\xEF\xBB\xBF", 3), QStringDecoder::Utf8},
        {QByteArray("\xFF\xFE\x00\x00", 4), QStringDecoder::Utf32LE},
        {QByteArray("\x00\x00\xFE\xFF", 4), QStringDecoder::Utf32BE},
        {QByteArray("\xFF\xFE", 2), QStringDecoder::Utf16LE},
        {QByteArray("\xFE\xFF", 2), QStringDecoder::Utf16BE},
    };
    for (const auto& m : marks)
        if (bytes.startsWith(m.Mark)) return TByteOrderMark{m.Encoding, m.Mark.size()};
    return std::nullopt;
}
