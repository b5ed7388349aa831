#include "HeifSize.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace {

// A read-only view of bytes; every read is checked against its end.
struct TBytes {
    const uint8_t* Data = nullptr;
    size_t Size = 0;

    TBytes Sub(size_t at, size_t n) const {
        if (at > Size) return {};
        return {Data + at, std::min(n, Size - at)};
    }
    uint64_t Big(size_t at, int n) const { // n bytes big-endian, 0 past the end
        if (n <= 0 || at + size_t(n) > Size) return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | Data[at + size_t(i)];
        return v;
    }
    bool Has(size_t at, size_t n) const { return at <= Size && n <= Size - at; }
};

// A box: its type and its payload (after the size and type).
struct TBox {
    uint32_t Type = 0;
    TBytes Payload;
};

constexpr uint32_t FourCc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
           uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// The boxes one after another in bytes; a box that runs past the end is cut
// to what is there.
std::vector<TBox> Boxes(TBytes bytes) {
    std::vector<TBox> boxes;
    for (size_t at = 0; bytes.Has(at, 8) && boxes.size() < 4096;) {
        uint64_t size = bytes.Big(at, 4);
        const uint32_t type = uint32_t(bytes.Big(at + 4, 4));
        size_t head = 8;
        if (size == 1) {
            size = bytes.Big(at + 8, 8);
            head = 16;
        } else if (size == 0) {
            size = bytes.Size - at;
        }
        if (size < head) break;
        boxes.push_back(
            {type, bytes.Sub(at + head, size_t(std::min<uint64_t>(size, bytes.Size)) - head)});
        if (size > bytes.Size - at) break;
        at += size_t(size);
    }
    return boxes;
}

std::optional<TBox> Child(TBytes bytes, uint32_t type) {
    for (const TBox& box : Boxes(bytes))
        if (box.Type == type) return box;
    return std::nullopt;
}

// Bits most significant first, with HEVC's emulation prevention bytes (00 00
// 03) taken out when asked; reads past the end give zeros.
class TBits {
public:
    TBits(TBytes bytes, bool unescape) {
        int zeros = 0;
        for (size_t i = 0; i < bytes.Size && FBytes.size() < 4096; ++i) {
            const uint8_t b = bytes.Data[i];
            if (unescape && zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            FBytes.push_back(b);
        }
    }
    uint64_t Read(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++FAt) {
            const size_t byte = FAt / 8;
            const int bit = byte < FBytes.size() ? (FBytes[byte] >> (7 - FAt % 8)) & 1 : 0;
            v = v << 1 | uint64_t(bit);
        }
        return v;
    }
    void Skip(size_t n) { FAt += n; }
    // Exp-Golomb, as HEVC codes its numbers; a number past 32 bits is huge.
    uint64_t Golomb() {
        int zeros = 0;
        while (Read(1) == 0 && zeros < 40)
            ++zeros;
        if (zeros >= 32) return uint64_t(1) << 40;
        return (uint64_t(1) << zeros) - 1 + Read(zeros);
    }
    // AV1's uvlc.
    uint64_t Uvlc() { return Golomb(); }

private:
    std::vector<uint8_t> FBytes;
    size_t FAt = 0;
};

void Take(THeifCodedSize& size, uint64_t w, uint64_t h) {
    size.Found = true;
    size.Width = std::max<int64_t>(size.Width, int64_t(std::min<uint64_t>(w, uint64_t(1) << 40)));
    size.Height = std::max<int64_t>(size.Height, int64_t(std::min<uint64_t>(h, uint64_t(1) << 40)));
}

// An HEVC NAL unit: a sequence parameter set gives the coded picture's size.
void HevcNal(TBytes nal, THeifCodedSize& size) {
    if (nal.Size < 3 || ((nal.Data[0] >> 1) & 0x3F) != 33) return;
    TBits bits(nal.Sub(2, nal.Size), true);
    bits.Skip(4); // sps_video_parameter_set_id
    const int subLayers = int(bits.Read(3));
    bits.Skip(1);  // sps_temporal_id_nesting_flag
    bits.Skip(96); // the general profile, tier and level
    bool profile[8] = {}, level[8] = {};
    for (int i = 0; i < subLayers; ++i) {
        profile[i] = bits.Read(1);
        level[i] = bits.Read(1);
    }
    if (subLayers > 0) bits.Skip(size_t(2 * (8 - subLayers)));
    for (int i = 0; i < subLayers; ++i)
        bits.Skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
    bits.Golomb();                        // sps_seq_parameter_set_id
    if (bits.Golomb() == 3) bits.Skip(1); // separate_colour_plane_flag
    const uint64_t w = bits.Golomb();
    const uint64_t h = bits.Golomb();
    Take(size, w, h);
}

// An AV1 sequence header OBU's payload gives the largest frame's size.
void Av1SequenceHeader(TBytes payload, THeifCodedSize& size) {
    TBits bits(payload, false);
    bits.Skip(4); // seq_profile, still_picture
    if (bits.Read(1)) {
        bits.Skip(5); // seq_level_idx
    } else {
        bool decoderModel = false;
        int delayBits = 0;
        if (bits.Read(1)) { // timing_info_present_flag
            bits.Skip(64);
            if (bits.Read(1)) bits.Uvlc();
            decoderModel = bits.Read(1);
            if (decoderModel) {
                delayBits = int(bits.Read(5)) + 1;
                bits.Skip(32 + 5 + 5);
            }
        }
        const bool displayDelay = bits.Read(1);
        const int points = int(bits.Read(5)) + 1;
        for (int i = 0; i < points; ++i) {
            bits.Skip(12);
            if (bits.Read(5) > 7) bits.Skip(1);
            if (decoderModel && bits.Read(1)) bits.Skip(size_t(2 * delayBits + 1));
            if (displayDelay && bits.Read(1)) bits.Skip(4);
        }
    }
    const int widthBits = int(bits.Read(4)) + 1;
    const int heightBits = int(bits.Read(4)) + 1;
    const uint64_t w = bits.Read(widthBits) + 1;
    const uint64_t h = bits.Read(heightBits) + 1;
    Take(size, w, h);
}

// AV1 OBUs one after another: every sequence header among them.
void Av1Obus(TBytes bytes, THeifCodedSize& size) {
    for (size_t at = 0, n = 0; at < bytes.Size && n < 4096; ++n) {
        const uint8_t header = bytes.Data[at];
        const int type = (header >> 3) & 0xF;
        size_t i = at + 1 + ((header & 4) ? 1 : 0);
        uint64_t length = bytes.Size - std::min(i, bytes.Size);
        if (header & 2) { // obu_has_size_field: leb128
            length = 0;
            for (int k = 0; k < 8 && i < bytes.Size; ++k) {
                const uint8_t b = bytes.Data[i++];
                length |= uint64_t(b & 0x7F) << (7 * k);
                if (!(b & 0x80)) break;
            }
        }
        if (type == 1)
            Av1SequenceHeader(bytes.Sub(i, size_t(std::min<uint64_t>(length, bytes.Size))), size);
        if (i > bytes.Size || length > bytes.Size - i) break;
        at = i + size_t(length);
    }
}

// NAL units each after its length of lengthSize bytes.
void HevcNals(TBytes bytes, int lengthSize, THeifCodedSize& size) {
    for (size_t at = 0, n = 0; bytes.Has(at, size_t(lengthSize)) && n < 1 << 16; ++n) {
        const uint64_t length = bytes.Big(at, lengthSize);
        at += size_t(lengthSize);
        HevcNal(bytes.Sub(at, size_t(std::min<uint64_t>(length, bytes.Size))), size);
        if (length > bytes.Size - at) break;
        at += size_t(length);
    }
}

// An hvcC box's parameter sets; the length of the stream's NAL sizes.
int HevcConfig(TBytes hvcc, THeifCodedSize& size) {
    const int lengthSize = int(hvcc.Big(21, 1) & 3) + 1;
    const int arrays = int(hvcc.Big(22, 1));
    size_t at = 23;
    for (int a = 0; a < arrays && hvcc.Has(at, 3); ++a) {
        const int count = int(hvcc.Big(at + 1, 2));
        at += 3;
        for (int k = 0; k < count && hvcc.Has(at, 2); ++k) {
            const size_t length = size_t(hvcc.Big(at, 2));
            HevcNal(hvcc.Sub(at + 2, length), size);
            at += 2 + length;
        }
    }
    return lengthSize;
}

struct TItem {
    uint32_t Type = 0;
    std::vector<TBytes> Extents;
};

// Item types by their ids, from the iinf box.
void ItemTypes(TBytes iinf, std::map<uint32_t, TItem>& items) {
    const int version = int(iinf.Big(0, 1));
    const size_t start = version == 0 ? 6 : 8;
    for (const TBox& infe : Boxes(iinf.Sub(start, iinf.Size))) {
        if (infe.Type != FourCc("infe")) continue;
        const int v = int(infe.Payload.Big(0, 1));
        if (v < 2) continue;
        const int idSize = v == 2 ? 2 : 4;
        const auto id = uint32_t(infe.Payload.Big(4, idSize));
        items[id].Type = uint32_t(infe.Payload.Big(4 + size_t(idSize) + 2, 4));
    }
}

// Items' data, from the iloc box: in the file, or in the idat box.
void ItemExtents(TBytes iloc, TBytes file, TBytes idat, std::map<uint32_t, TItem>& items) {
    const int version = int(iloc.Big(0, 1));
    const int offsetSize = int(iloc.Big(4, 1) >> 4), lengthSize = int(iloc.Big(4, 1) & 15);
    const int baseSize = int(iloc.Big(5, 1) >> 4);
    const int indexSize = version >= 1 ? int(iloc.Big(5, 1) & 15) : 0;
    size_t at = 6;
    const uint64_t count = iloc.Big(at, version < 2 ? 2 : 4);
    at += version < 2 ? 2 : 4;
    for (uint64_t i = 0; i < count && i < 4096 && at < iloc.Size; ++i) {
        const auto id = uint32_t(iloc.Big(at, version < 2 ? 2 : 4));
        at += version < 2 ? 2 : 4;
        int method = 0;
        if (version >= 1) {
            method = int(iloc.Big(at, 2) & 15);
            at += 2;
        }
        at += 2; // data_reference_index
        const uint64_t base = iloc.Big(at, baseSize);
        at += size_t(baseSize);
        const uint64_t extents = iloc.Big(at, 2);
        at += 2;
        for (uint64_t e = 0; e < extents && e < 4096 && at < iloc.Size; ++e) {
            at += size_t(indexSize);
            const uint64_t offset = base + iloc.Big(at, offsetSize);
            at += size_t(offsetSize);
            uint64_t length = iloc.Big(at, lengthSize);
            at += size_t(lengthSize);
            const TBytes& from = method == 1 ? idat : file;
            if (method > 1 || offset > from.Size) continue;
            if (length == 0) length = from.Size - offset;
            const auto it = items.find(id);
            if (it != items.end())
                it->second.Extents.push_back(
                    from.Sub(size_t(offset), size_t(std::min<uint64_t>(length, from.Size))));
        }
    }
}

// The properties each item has, by their places in ipco counted from 1,
// from the ipma box.
std::map<uint32_t, std::vector<size_t>> ItemProperties(TBytes ipma) {
    std::map<uint32_t, std::vector<size_t>> properties;
    const int version = int(ipma.Big(0, 1));
    const bool wide = ipma.Big(1, 3) & 1;
    const int idSize = version < 1 ? 2 : 4;
    size_t at = 4;
    const uint64_t count = ipma.Big(at, 4);
    at += 4;
    for (uint64_t i = 0; i < count && i < 4096 && ipma.Has(at, size_t(idSize) + 1); ++i) {
        const auto id = uint32_t(ipma.Big(at, idSize));
        at += size_t(idSize);
        const uint64_t associations = ipma.Big(at, 1);
        at += 1;
        std::vector<size_t>& of = properties[id];
        for (uint64_t a = 0; a < associations && ipma.Has(at, wide ? 2 : 1); ++a) {
            of.push_back(size_t(ipma.Big(at, wide ? 2 : 1) & (wide ? 0x7FFF : 0x7F)));
            at += wide ? 2 : 1;
        }
    }
    return properties;
}

// A configuration box's stream headers into size; the length of an HEVC
// stream's NAL sizes, when it is one.
std::optional<int> ConfigHeaders(const TBox& property, THeifCodedSize& size) {
    if (property.Type == FourCc("hvcC")) return HevcConfig(property.Payload, size);
    if (property.Type == FourCc("av1C"))
        Av1Obus(property.Payload.Sub(4, property.Payload.Size), size);
    return std::nullopt;
}

void Merge(THeifCodedSize& into, const THeifCodedSize& from) {
    if (!from.Found) return;
    Take(into, uint64_t(from.Width), uint64_t(from.Height));
}

} // namespace

THeifCodedSize HeifCodedSize(const QByteArray& bytes) {
    const TBytes file{reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())};
    THeifCodedSize size;
    const std::optional<TBox> meta = Child(file, FourCc("meta"));
    if (!meta) return size;
    const TBytes inside = meta->Payload.Sub(4, meta->Payload.Size); // after version and flags
    int lengthSize = 4;
    // Every configuration box, whichever item it belongs to.
    std::vector<TBox> config;
    std::map<uint32_t, std::vector<size_t>> associated;
    if (const auto iprp = Child(inside, FourCc("iprp"))) {
        if (const auto ipco = Child(iprp->Payload, FourCc("ipco")))
            for (const TBox& property : Boxes(ipco->Payload)) {
                config.push_back(property);
                if (const auto length = ConfigHeaders(property, size)) lengthSize = *length;
            }
        if (const auto ipma = Child(iprp->Payload, FourCc("ipma")))
            associated = ItemProperties(ipma->Payload);
    }
    // And every header in the coded items' own data, which the decoder reads too.
    std::map<uint32_t, TItem> items;
    if (const auto iinf = Child(inside, FourCc("iinf"))) ItemTypes(iinf->Payload, items);
    const std::optional<TBox> idat = Child(inside, FourCc("idat"));
    if (const auto iloc = Child(inside, FourCc("iloc")))
        ItemExtents(iloc->Payload, file, idat ? idat->Payload : TBytes{}, items);
    for (const auto& [id, item] : items) {
        const bool hevc = item.Type == FourCc("hvc1"), av1 = item.Type == FourCc("av01");
        if (!hevc && !av1) continue;
        ++size.Pictures;
        // What the decoder is given for this item: its own configuration, then its data.
        THeifCodedSize own;
        int ownLength = lengthSize;
        for (const size_t index : associated[id])
            if (index >= 1 && index <= config.size())
                if (const auto length = ConfigHeaders(config[index - 1], own)) ownLength = *length;
        // An item's data is its extents one after another.
        std::vector<uint8_t> data;
        for (const TBytes& extent : item.Extents)
            if (data.size() + extent.Size <= file.Size)
                data.insert(data.end(), extent.Data, extent.Data + extent.Size);
        const TBytes joined{data.data(), data.size()};
        if (hevc) HevcNals(joined, ownLength, own);
        if (av1) Av1Obus(joined, own);
        if (own.Found) size.Items[id] = {own.Width, own.Height};
        Merge(size, own);
    }
    return size;
}
