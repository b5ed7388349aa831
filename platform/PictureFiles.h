// Picture files the program writes: BMP as the window saves it, PNG, JPEG
// and WebP; to a device as they are encoded, or through the safe writer.
#pragma once

#include <QIODevice>
#include <QImage>
#include <QString>

#include <optional>

enum class TPictureFormat { Bmp, Png, Jpeg, Webp };

// The format a file name's suffix names, without regard to case.
std::optional<TPictureFormat> PictureFormatOfName(const QString& path);
// The format a word names: "bmp", "png", "jpeg" or "jpg", "webp".
std::optional<TPictureFormat> PictureFormatOfWord(const QString& word);
// The usual suffix of a format, without the dot.
QString PictureSuffix(TPictureFormat format);

struct TPictureOptions {
    int Quality = 90; // JPEG and WebP, 0 to 100
    double Scale = 1; // PNG records 96 x Scale dots per inch
};

// Largest side a PNG file may have.
constexpr int64_t MaxPngSide = 0x7FFFFFFF;

// Encodes the picture onto the device as it goes. EWriteError when the
// device fails; an empty picture is refused.
void WritePicture(const QImage& image, TPictureFormat format, QIODevice& out,
                  const TPictureOptions& options = {});

// Writes through SaveFileSafely; an empty picture is refused before any
// file is made.
void SavePicture(const QImage& image, const QString& path, TPictureFormat format,
                 const TPictureOptions& options = {});

// Raises the error an empty picture gives when it is to be saved.
void CheckNotEmpty(const QImage& image);
