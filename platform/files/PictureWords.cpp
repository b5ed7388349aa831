/*
 * Turns Qt strings into UTF-8 views for the overloads that recognise a format, and maps a format
 * back to its suffix.
 */
#include "PictureWords.h"

#include <QByteArray>

std::optional<TPictureFormat> PictureFormatOfWord(const QString& word) {
    const QByteArray bytes = word.toUtf8();
    // The view borrows the buffer of bytes, which must therefore stay alive through the call.
    return PictureFormatOfWord(std::string_view(bytes.constData(), size_t(bytes.size())));
}

std::optional<TPictureFormat> PictureFormatOfName(const QString& path) {
    const QByteArray bytes = path.toUtf8();
    return PictureFormatOfName(std::string_view(bytes.constData(), size_t(bytes.size())));
}

QString PictureSuffix(TPictureFormat format) {
    switch (format) {
    case TPictureFormat::Bmp:
        return QStringLiteral("bmp");
    case TPictureFormat::Png:
        return QStringLiteral("png");
    case TPictureFormat::Jpeg:
        return QStringLiteral("jpg");
    case TPictureFormat::Webp:
        return QStringLiteral("webp");
    }
    // A value outside the cases above gives a null string.
    return {};
}
