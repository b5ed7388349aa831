#include "RunDeflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr size_t MinMatch = 3, MaxMatch = 258; // the repeats taken
constexpr size_t LitLenSymbols = 286, DistanceSymbols = 30, EndOfBlock = 256;

// A symbol with its extra bits, as deflate codes lengths and distances.
struct TSymbol {
    uint16_t Symbol;
    uint8_t ExtraBits;
    uint16_t Extra;
};

TSymbol LengthSymbol(size_t length) {
    const auto v = unsigned(length - 3);
    if (length == MaxMatch) return {285, 0, 0};
    if (v < 8) return {uint16_t(257 + v), 0, 0};
    const unsigned n = unsigned(std::bit_width(v)) - 1; // v in [2^n, 2^(n+1))
    const unsigned low = (v >> (n - 2)) & 3;
    return {uint16_t(257 + 4 * (n - 1) + low), uint8_t(n - 2),
            uint16_t(v - ((4 | low) << (n - 2)))};
}

TSymbol DistanceSymbolOf(size_t distance) {
    const auto v = unsigned(distance - 1);
    if (v < 4) return {uint16_t(v), 0, 0};
    const unsigned n = unsigned(std::bit_width(v)) - 1;
    const unsigned low = (v >> (n - 1)) & 1;
    return {uint16_t(2 * n + low), uint8_t(n - 1), uint16_t(v - ((2 | low) << (n - 1)))};
}

// Symbols by distance as zlib finds them: to 256 one by one, past it by
// 128s, which never straddle two symbols. Each holds its range's start in
// place of the extra bits' value.
const std::array<TSymbol, 512> DistanceStarts = [] {
    std::array<TSymbol, 512> table{};
    const auto start = [](size_t v) {
        TSymbol symbol = DistanceSymbolOf(v + 1);
        symbol.Extra = uint16_t(v - symbol.Extra);
        return symbol;
    };
    for (size_t v = 0; v < 256; ++v)
        table[v] = start(v);
    for (size_t k = 2; k < 256; ++k)
        table[256 + k] = start(k << 7);
    return table;
}();

inline TSymbol DistanceSymbol(size_t distance) {
    const size_t v = distance - 1;
    TSymbol symbol = DistanceStarts[v < 256 ? v : 256 + (v >> 7)];
    symbol.Extra = uint16_t(v - symbol.Extra);
    return symbol;
}

const std::array<TSymbol, MaxMatch + 1> LengthSymbols = [] {
    std::array<TSymbol, MaxMatch + 1> table{};
    for (size_t length = 3; length <= MaxMatch; ++length)
        table[length] = LengthSymbol(length);
    return table;
}();

// Lengths of a Huffman code for the counts, none longer than limit: the
// counts are halved until the longest fits. At least two symbols get a
// code, so that every decoder takes the code as complete.
void CodeLengths(const uint32_t* counts, size_t n, unsigned limit, uint8_t* lengths) {
    std::array<uint32_t, LitLenSymbols> weight{};
    std::copy(counts, counts + n, weight.begin());
    auto used = size_t(std::count_if(counts, counts + n, [](uint32_t c) { return c != 0; }));
    for (size_t s = 0; used < 2; ++s)
        if (!weight[s]) weight[s] = 1, ++used;
    std::array<uint64_t, LitLenSymbols> leaves; // weight, then symbol, in one key
    std::array<uint64_t, 2 * LitLenSymbols> node;
    std::array<uint16_t, 2 * LitLenSymbols> parent;
    std::array<uint8_t, 2 * LitLenSymbols> depth;
    for (;;) {
        size_t m = 0;
        for (size_t s = 0; s < n; ++s)
            if (weight[s]) leaves[m++] = uint64_t(weight[s]) << 16 | s;
        if (m < 2) return; // never: two symbols at least were given a weight
        std::sort(leaves.begin(), leaves.begin() + long(m));
        for (size_t i = 0; i < m; ++i)
            node[i] = leaves[i] >> 16;
        // Two queues: the sorted leaves, and the inner nodes as they are made.
        size_t leaf = 0, inner = m;
        const auto smallest = [&](size_t made) {
            if (leaf < m && (inner >= made || node[leaf] <= node[inner])) return leaf++;
            return inner++;
        };
        for (size_t made = m; made < 2 * m - 1; ++made) {
            const size_t a = smallest(made), b = smallest(made);
            node[made] = node[a] + node[b];
            parent[a] = parent[b] = uint16_t(made);
        }
        depth[2 * m - 2] = 0;
        unsigned longest = 0;
        for (size_t i = 2 * m - 2; i-- > 0;) {
            depth[i] = uint8_t(depth[parent[i]] + 1);
            if (i < m) longest = std::max<unsigned>(longest, depth[i]);
        }
        if (longest <= limit) {
            std::fill(lengths, lengths + n, uint8_t(0));
            for (size_t i = 0; i < m; ++i)
                lengths[leaves[i] & 0xFFFF] = depth[i];
            return;
        }
        for (size_t s = 0; s < n; ++s)
            if (weight[s]) weight[s] = (weight[s] >> 1) | 1;
    }
}

// The canonical code of each length, bits reversed as deflate sends them.
void CodesOf(const uint8_t* lengths, size_t n, uint16_t* codes) {
    std::array<uint16_t, 16> count{}, next{};
    for (size_t s = 0; s < n; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    for (unsigned bits = 1, code = 0; bits < 16; ++bits)
        next[bits] = uint16_t(code = (code + count[bits - 1]) << 1);
    for (size_t s = 0; s < n; ++s) {
        if (!lengths[s]) continue;
        const unsigned length = lengths[s], code = next[length]++;
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < length; ++bit)
            reversed |= ((code >> bit) & 1) << (length - 1 - bit);
        codes[s] = uint16_t(reversed);
    }
}

// How far the bytes at a repeat those at b, up to limit; 0 for a repeat
// shorter than the shortest taken, the most common answer amid text.
size_t MatchLength(const uint8_t* a, const uint8_t* b, size_t limit) {
    size_t n = 0;
    if (limit >= MinMatch && (a[0] != b[0] || a[1] != b[1] || a[2] != b[2])) return 0;
#ifdef __SSE2__
    // Sixteen bytes a step along a run of one colour.
    for (; n + 16 <= limit; n += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
        const auto same = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
        if (same != 0xFFFF) return n + size_t(std::countr_one(same));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; n + 8 <= limit; n += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            if (x != y) return n + size_t(std::countr_zero(x ^ y)) / 8;
        }
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

constexpr unsigned HashBits = 13;

// A hash of the next three or four bytes (four are there to read).
uint32_t HashOf(const uint8_t* p, unsigned bytes) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if (bytes == 3) v &= 0xFFFFFF;
    return (v * 2654435761u) >> (32 - HashBits);
}

} // namespace

void TRunDeflater::Start(size_t rowBytes, size_t pixelBytes) {
    FRowBytes = rowBytes;
    FPixelBytes = pixelBytes;
    FRecent.assign(size_t(2) << HashBits, 0);
    FDone = 0;
    FBits = 0;
    FBitCount = 0;
}

// A cursor that sends bits as deflate packs them, least significant first,
// into room made beforehand.
struct TRunDeflater::TBitWriter {
    uint64_t Bits;
    unsigned Count;
    uint8_t* Out;

    void Put(uint32_t value, unsigned count) {
        Bits |= uint64_t(value) << Count;
        Count += count;
        if (Count >= 32) {
            const auto word = uint32_t(Bits);
            const uint8_t bytes[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                      uint8_t(word >> 24)};
            std::memcpy(Out, bytes, 4);
            Out += 4;
            Bits >>= 32;
            Count -= 32;
        }
    }
};

std::span<const uint8_t> TRunDeflater::Align() {
    if (FRoom.size() < 16) FRoom.resize(16);
    TBitWriter w{FBits, FBitCount, FRoom.data()};
    w.Put(0, 3); // a stored block, not the last
    if (w.Count % 8) w.Put(0, 8 - w.Count % 8);
    for (; w.Count >= 8; w.Count -= 8, w.Bits >>= 8)
        *w.Out++ = uint8_t(w.Bits);
    for (const uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) // of no bytes
        *w.Out++ = b;
    FBits = 0;
    FBitCount = 0;
    return {FRoom.data(), w.Out};
}

std::span<const uint8_t> TRunDeflater::Block(const uint8_t* data, size_t from, size_t to,
                                             bool last) {
    const size_t begin = from * FRowBytes, end = to * FRowBytes;
    const uint64_t base = FDone - begin; // the stream's offset of data[0]
    FTokens.clear();
    const auto literals = [&](size_t first, size_t past) {
        for (; first < past; first += 0xFFFF)
            FTokens.push_back({0, uint16_t(std::min<size_t>(past - first, 0xFFFF))});
    };
    size_t plain = begin; // the first byte not yet in a token
    for (size_t i = begin; i < end;) {
        const size_t limit = std::min(MaxMatch, end - i);
        size_t length = 0, distance = 0;
        const auto consider = [&](size_t back) {
            const size_t n = MatchLength(data + i, data + i - back, limit);
            if (n > length) length = n, distance = back;
        };
        if (i >= FPixelBytes) consider(FPixelBytes);
        if (FRowBytes <= Window && i >= FRowBytes && length < limit) consider(FRowBytes);
        // The last place the next four bytes were seen, and where that is
        // no repeat, the next three: glyphs recur along a line, often by
        // three bytes or a little more.
        const auto probe = [&](unsigned bytes, size_t table) {
            uint16_t& recent = FRecent[table + HashOf(data + i, bytes)];
            const auto back = size_t(uint16_t(base + i + 1 - recent));
            recent = uint16_t(base + i + 1);
            // The bytes are compared, so a stale entry (or one a multiple
            // of 64 KiB older than it seems) costs only the look.
            if (back >= 1 && back <= Window && back <= i) consider(back);
        };
        if (length < 16 && limit >= 4) {
            probe(4, size_t(1) << HashBits);
            if (length < 4) probe(3, 0);
        }
        if (length >= MinMatch) {
            literals(plain, i);
            FTokens.push_back({uint16_t(length), uint16_t(distance)});
            i += length;
            plain = i;
        } else {
            // No repeat starts here: the next look is a pixel on, where one
            // that started inside this pixel would still be found.
            i += std::min(FPixelBytes, end - i);
        }
    }
    literals(plain, end);
    FDone += end - begin;
    return Emit(data + begin, last);
}

// A block's Huffman codes: the code lengths of the literal/length and the
// distance alphabets (one array, as the header sends them), their codes, and
// how many symbols of each the header describes.
struct TRunDeflater::TCodes {
    std::array<uint8_t, LitLenSymbols + DistanceSymbols> Lengths{};
    std::array<uint16_t, LitLenSymbols> Literal{};
    std::array<uint16_t, DistanceSymbols> Distance{};
    size_t Lits = LitLenSymbols, Dists = DistanceSymbols;
};

TRunDeflater::TCodes TRunDeflater::CodesOfTokens(const uint8_t* data, size_t& literals) const {
    std::array<uint32_t, LitLenSymbols> litCounts{};
    std::array<uint32_t, DistanceSymbols> distCounts{};
    literals = 0;
    for (const uint8_t* p = data; const TToken& t : FTokens) {
        if (!t.Length) {
            for (const uint8_t* past = p + t.Distance; p < past; ++p)
                ++litCounts[*p];
            literals += t.Distance;
        } else {
            ++litCounts[LengthSymbols[t.Length].Symbol];
            ++distCounts[DistanceSymbol(t.Distance).Symbol];
            p += t.Length;
        }
    }
    litCounts[EndOfBlock] = 1;
    TCodes c;
    CodeLengths(litCounts.data(), LitLenSymbols, 15, c.Lengths.data());
    CodeLengths(distCounts.data(), DistanceSymbols, 15, c.Lengths.data() + LitLenSymbols);
    CodesOf(c.Lengths.data(), LitLenSymbols, c.Literal.data());
    CodesOf(c.Lengths.data() + LitLenSymbols, DistanceSymbols, c.Distance.data());
    while (c.Lits > 257 && !c.Lengths[c.Lits - 1])
        --c.Lits;
    while (c.Dists > 1 && !c.Lengths[LitLenSymbols + c.Dists - 1])
        --c.Dists;
    return c;
}

void TRunDeflater::PutCodes(TBitWriter& w, bool last, const TCodes& c) {
    // The code lengths, sent as one sequence with their own runs coded.
    std::array<uint8_t, LitLenSymbols + DistanceSymbols> sequence{};
    std::copy(c.Lengths.begin(), c.Lengths.begin() + long(c.Lits), sequence.begin());
    std::copy(c.Lengths.begin() + LitLenSymbols, c.Lengths.begin() + long(LitLenSymbols + c.Dists),
              sequence.begin() + long(c.Lits));
    const size_t count = c.Lits + c.Dists;
    struct TRun {
        uint8_t Symbol, Extra; // a code length, or a run of them
    };
    std::array<TRun, LitLenSymbols + DistanceSymbols> runs; // never more than one a length
    size_t made = 0;
    const auto add = [&](uint8_t symbol, uint8_t extra) { runs[made++] = {symbol, extra}; };
    for (size_t i = 0; i < count;) {
        const uint8_t v = sequence[i];
        size_t run = 1;
        while (i + run < count && sequence[i + run] == v)
            ++run;
        i += run;
        if (v == 0) {
            for (; run >= 11; run -= std::min<size_t>(run, 138))
                add(18, uint8_t(std::min<size_t>(run, 138) - 11));
            if (run >= 3) add(17, uint8_t(run - 3)), run = 0;
        } else {
            add(v, 0);
            --run;
            for (; run >= 3; run -= std::min<size_t>(run, 6))
                add(16, uint8_t(std::min<size_t>(run, 6) - 3));
        }
        for (; run > 0; --run)
            add(v, 0);
    }
    std::array<uint32_t, 19> runCounts{};
    for (size_t i = 0; i < made; ++i)
        ++runCounts[runs[i].Symbol];
    std::array<uint8_t, 19> runLengths{};
    std::array<uint16_t, 19> runCodes{};
    CodeLengths(runCounts.data(), 19, 7, runLengths.data());
    CodesOf(runLengths.data(), 19, runCodes.data());
    static constexpr uint8_t Order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
    size_t sent = 19;
    while (sent > 4 && !runLengths[Order[sent - 1]])
        --sent;
    w.Put(last ? 1 : 0, 1);
    w.Put(2, 2); // dynamic Huffman codes
    w.Put(uint32_t(c.Lits - 257), 5);
    w.Put(uint32_t(c.Dists - 1), 5);
    w.Put(uint32_t(sent - 4), 4);
    for (size_t i = 0; i < sent; ++i)
        w.Put(runLengths[Order[i]], 3);
    static constexpr uint8_t RunExtraBits[3] = {2, 3, 7};
    for (size_t i = 0; i < made; ++i) {
        const TRun r = runs[i];
        w.Put(runCodes[r.Symbol], runLengths[r.Symbol]);
        if (r.Symbol >= 16) w.Put(r.Extra, RunExtraBits[r.Symbol - 16]);
    }
}

void TRunDeflater::PutTokens(TBitWriter& w, const uint8_t* data, const TCodes& c) const {
    std::array<uint32_t, 256> literalBits; // code, and its length above
    for (size_t b = 0; b < 256; ++b)
        literalBits[b] = c.Literal[b] | uint32_t(c.Lengths[b]) << 16;
    for (const uint8_t* p = data; const TToken& t : FTokens) {
        if (!t.Length) {
            const uint8_t* past = p + t.Distance;
            for (; p + 1 < past; p += 2) { // two codes of at most 15 bits at once
                const uint32_t first = literalBits[p[0]], second = literalBits[p[1]];
                w.Put((first & 0xFFFF) | (second & 0xFFFF) << (first >> 16),
                      (first >> 16) + (second >> 16));
            }
            if (p < past) w.Put(literalBits[*p] & 0xFFFF, literalBits[*p] >> 16), ++p;
            continue;
        }
        p += t.Length;
        const TSymbol l = LengthSymbols[t.Length], d = DistanceSymbol(t.Distance);
        w.Put(c.Literal[l.Symbol] | uint32_t(l.Extra) << c.Lengths[l.Symbol],
              c.Lengths[l.Symbol] + l.ExtraBits);
        w.Put(c.Distance[d.Symbol] | uint32_t(d.Extra) << c.Lengths[LitLenSymbols + d.Symbol],
              c.Lengths[LitLenSymbols + d.Symbol] + d.ExtraBits);
    }
    w.Put(c.Literal[EndOfBlock], c.Lengths[EndOfBlock]);
}

std::span<const uint8_t> TRunDeflater::Emit(const uint8_t* data, bool last) {
    size_t literals = 0;
    const TCodes codes = CodesOfTokens(data, literals);
    // At most 15 bits a literal, 48 a repeat, and the codes' description.
    const size_t room = (literals * 15 + FTokens.size() * 48) / 8 + 1024;
    if (FRoom.size() < room) FRoom.resize(room);
    TBitWriter w{FBits, FBitCount, FRoom.data()};
    PutCodes(w, last, codes);
    PutTokens(w, data, codes);
    for (; w.Count >= 8; w.Count -= 8, w.Bits >>= 8)
        *w.Out++ = uint8_t(w.Bits);
    if (last && w.Count) {
        *w.Out++ = uint8_t(w.Bits);
        w.Bits = 0;
        w.Count = 0;
    }
    FBits = w.Bits;
    FBitCount = w.Count;
    return {FRoom.data(), w.Out};
}
