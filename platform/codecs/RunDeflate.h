// A deflate encoder for drawn pictures. A card is mostly runs of one colour
// and rows equal to the row above, with anti-aliased text between; it looks
// for exactly those repeats (one pixel back, one row back) and for a short
// sequence seen recently, and codes each band of rows as one dynamic-Huffman
// block. Two to three times as fast as zlib's level 1 on cards, and smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class TRunDeflater {
public:
    static constexpr size_t Window = 32768; // how far back deflate may refer

    // Starts a stream of rows of rowBytes bytes (a PNG row: its filter byte,
    // then the samples) of pixelBytes-byte pixels. The buffers are kept from
    // stream to stream; nothing else is.
    void Start(size_t rowBytes, size_t pixelBytes);

    // Codes rows [from, to) of data, where the rows before from are what the
    // stream held before them, as one block (the stream's last when last).
    // Returns the whole bytes coded since the last call (after the last
    // block, the stream's end too), valid until the next call.
    std::span<const uint8_t> Block(const uint8_t* data, size_t from, size_t to, bool last);

    // After a block that is not the last: ends what is coded on a byte
    // boundary with an empty stored block (zlib's sync flush), so that the
    // blocks of another stream may follow it. Returns the bytes it adds.
    std::span<const uint8_t> Align();

private:
    struct TToken {
        uint16_t Length;   // a repeat's, 0 for literals
        uint16_t Distance; // how far back a repeat is; the count of literals
    };
    struct TBitWriter;
    struct TCodes;
    // The tokens coded as one dynamic-Huffman block.
    std::span<const uint8_t> Emit(const uint8_t* data, bool last);
    // The block's codes, made from how often the tokens use each symbol.
    TCodes CodesOfTokens(const uint8_t* data, size_t& literals) const;
    // The block's header: its kind and its codes' lengths, themselves run-coded.
    static void PutCodes(TBitWriter& w, bool last, const TCodes& codes);
    void PutTokens(TBitWriter& w, const uint8_t* data, const TCodes& codes) const;

    size_t FRowBytes = 0, FPixelBytes = 0;
    // Places by a hash of their next three bytes, then four: the low 16 bits
    // of their stream offsets, which is all a 32 KiB window needs, in 32 KiB.
    std::vector<uint16_t> FRecent;
    std::vector<TToken> FTokens;
    std::vector<uint8_t> FRoom; // a block's coded bytes
    uint64_t FDone = 0;         // bytes coded so far
    uint64_t FBits = 0;
    unsigned FBitCount = 0;
};
