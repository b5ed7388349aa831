// Picture files: pictures written as BMP (as the window saves them), PNG,
// JPEG and WebP, to a device as they are encoded, or through the safe
// writer; a TBitmap loaded from and saved to a file.
#pragma once

#include <QIODevice>
#include <QImage>
#include <QString>

#include "Graphics.h"
#include "PictureFormat.h"

#include <optional>

struct TPictureOptions {
    int Quality = 90;    // JPEG and WebP, 0 to 100
    double Scale = 1;    // PNG records 96 x Scale dots per inch
    bool Durable = true; // forced to the disk before it replaces the target
};

// Encodes the picture onto the device as it goes. EWriteError when the
// device fails; an empty picture is refused.
void WritePicture(const QImage& image, TPictureFormat format, QIODevice& out,
                  const TPictureOptions& options = {});

// Writes through SaveFileSafely; an empty picture is refused before any
// file is made.
void SavePicture(const QImage& image, const QString& path, TPictureFormat format,
                 const TPictureOptions& options = {});

// CheckNotEmpty (Graphics.h), and EOutOfResources for a picture past its format's bound
// on a side (WebP 16383, JPEG 65535 pixels).
void CheckFitsFormat(const QImage& image, TPictureFormat format);

// Whether the open file is a whole picture as the writer ends one: a PNG
// with its IEND chunk last, a JPEG with its end marker, a BMP or WebP as
// long as its header says. A file cut short by a kill is not.
bool IsWholePicture(int fd);

// The picture as a BMP file, as the window saves it, through the safe writer.
void SaveBmpFile(const QImage& image, const QString& path);

// A TBitmap's own file operations: any picture file read (LoadPictureFile),
// a BMP file written (SaveBmpFile).
void LoadBitmapFile(TBitmap& bitmap, const QString& path);
void SaveBitmapFile(const TBitmap& bitmap, const QString& path);
