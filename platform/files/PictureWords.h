// The picture formats' words and file names in Qt's strings.
#pragma once

#include "PictureFormat.h"

#include <QString>

#include <optional>

std::optional<TPictureFormat> PictureFormatOfName(const QString& path);
std::optional<TPictureFormat> PictureFormatOfWord(const QString& word);
// The usual suffix of a format, without the dot.
QString PictureSuffix(TPictureFormat format);
