// Picture files: avatars read in BMP, PNG, JPEG, WebP, GIF and TIFF, told
// by their content; pictures written as BMP (as the window saves them),
// PNG, JPEG and WebP, to a device as they are encoded, or through the safe
// writer.
#pragma once

#include <QIODevice>
#include <QImage>
#include <QString>

#include "BmpCodec.h"
#include "PictureFormat.h"

#include <optional>

// The same for names in Qt's strings.
std::optional<TPictureFormat> PictureFormatOfName(const QString& path);
std::optional<TPictureFormat> PictureFormatOfWord(const QString& word);
// The usual suffix of a format, without the dot.
QString PictureSuffix(TPictureFormat format);

struct TPictureOptions {
    int Quality = 90;    // JPEG and WebP, 0 to 100
    double Scale = 1;    // PNG records 96 x Scale dots per inch
    bool Durable = true; // forced to the disk before it replaces the target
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
// CheckNotEmpty, and EOutOfResources for a picture past its format's bound
// on a side (WebP 16383, JPEG 65535 pixels).
void CheckFitsFormat(const QImage& image, TPictureFormat format);

// Reads a picture file of any of the formats above, told by its first
// bytes: BMP by our own reader, the others by Qt's, with their EXIF
// orientation applied and transparent pixels put over white. An empty file
// is an empty picture. EFOpenError when it cannot be opened, EInvalidGraphic
// ("Bitmap image is not valid") when it is none of these or is broken,
// EOutOfResources when it is past the size bound, checked before decoding.
QImage LoadPictureFile(const QString& path, TSampling sampling = {});

// Whether a file's first bytes are those of a picture format read above.
bool IsPictureFile(const QString& path);

// LoadPictureFile for an avatar tile, remembered by path and file identity
// (device, inode, size, modification time): a file used again is not read
// again, a changed one is. Safe to call from several threads.
QImage LoadAvatarPicture(const QString& path, TSampling sampling);
