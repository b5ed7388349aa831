// Avatars as their tiles need them, remembered while the file stays the same.
#pragma once

#include "PictureReaders.h"

// LoadPictureFile for an avatar tile, remembered by path and file identity
// (device, inode, size, modification time): a file used again is not read
// again, a changed one is; a file with no name (a memfd) is never kept. At
// most 64 tiles, then it starts again. Safe to call from several threads.
// With cover, a picture for a square tile of the sampling's width: its middle
// square (a portrait photo cropped, not squashed), sampled across its
// shorter side, the size read from the file's headers.
QImage LoadAvatarPicture(const QString& path, TSampling sampling, bool cover = false);

// The middle square of a picture file for a square tile of side pixels, as
// LoadAvatarPicture's cover reads it, uncached.
QImage LoadCoveredPicture(const QString& path, int32_t side);
