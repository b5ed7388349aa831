// The size a HEIC or AVIF file's pictures really decode to. Its 'ispe' boxes
// only say what the file claims: the decoder makes the size its streams'
// own headers give (an HEVC sequence parameter set, an AV1 sequence
// header), which may be far larger. Internal to picture files.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <map>
#include <utility>

struct THeifCodedSize {
    int64_t Width = 0, Height = 0; // the largest of any coded picture's sides
    bool Found = false;            // whether any stream header was read
    int64_t Pictures = 0;          // coded items (a grid's tiles each one)
    // Each coded item's largest sides, from the headers the decoder is given
    // for it (its own configuration boxes and data), by item id.
    std::map<uint32_t, std::pair<int64_t, int64_t>> Items;
};

// Every HEVC and AV1 stream header of the file's coded items, in their
// configuration boxes and in the items' own data, read without decoding.
THeifCodedSize HeifCodedSize(const QByteArray& file);
