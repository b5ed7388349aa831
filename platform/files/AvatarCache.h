// Avatars as their tiles need them, remembered while the file stays the same.
#pragma once

#include "PictureReaders.h"

// LoadPictureFile for an avatar tile, remembered by path and file identity
// (device, inode, size, modification time): a file used again is not read
// again, a changed one is; a file with no name (a memfd) is never kept. At
// most 64 tiles, then it starts again. Safe to call from several threads.
QImage LoadAvatarPicture(const QString& path, TSampling sampling);
