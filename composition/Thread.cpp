#include "Thread.h"

#include "AvatarCache.h"
#include "DateTime.h"
#include "Deadline.h"
#include "DrawText.h"
#include "Errors.h"
#include "Fonts.h"
#include "GlyphInk.h"
#include "PictureReaders.h"
#include "Recent.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <tuple>

namespace {

// Measures at 1x, scaled with the card's layout.
constexpr int32_t ReplyBar = 3;     // the reply's and a quote's bar
constexpr int32_t ReplyIndent = 8;  // its texts from the bar's left
constexpr int32_t ReplyGap = 4;     // under the reply
constexpr int32_t BlockPadding = 4; // around a pre block's text
constexpr int32_t QuoteIndent = 10; // a quote's text from the body's left

const std::array<std::pair<const char*, TEntity::TKind>, 18> EntityNames{{
    {"bold", TEntity::Bold},
    {"italic", TEntity::Italic},
    {"underline", TEntity::Underline},
    {"strikethrough", TEntity::Strikethrough},
    {"spoiler", TEntity::Spoiler},
    {"code", TEntity::Code},
    {"pre", TEntity::Pre},
    {"url", TEntity::Url},
    {"text_link", TEntity::TextLink},
    {"mention", TEntity::Mention},
    {"text_mention", TEntity::TextMention},
    {"hashtag", TEntity::Hashtag},
    {"cashtag", TEntity::Cashtag},
    {"email", TEntity::Email},
    {"phone_number", TEntity::PhoneNumber},
    {"bot_command", TEntity::BotCommand},
    {"blockquote", TEntity::Blockquote},
    {"custom_emoji", TEntity::CustomEmoji},
}};

int32_t Clamp32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

QColor Colour(TColor c) {
    return QColor::fromRgb(c);
}

enum class TBlockKind { Plain, Pre, Quote };

// The text styles an entity's kind gives its characters.
uint16_t StyleOf(TEntity::TKind kind) {
    switch (kind) {
    case TEntity::Bold:
        return TsBold;
    case TEntity::Italic:
        return TsItalic;
    case TEntity::Underline:
        return TsUnderline;
    case TEntity::Strikethrough:
        return TsStrike;
    case TEntity::Spoiler:
        return TsSpoiler;
    case TEntity::Code:
        return TsMono | TsGround;
    case TEntity::Pre:
        return TsMono; // on its block's ground
    case TEntity::Url:
    case TEntity::TextLink:
    case TEntity::Mention:
    case TEntity::TextMention:
    case TEntity::Hashtag:
    case TEntity::Cashtag:
    case TEntity::Email:
    case TEntity::PhoneNumber:
    case TEntity::BotCommand:
        return TsLink;
    case TEntity::Blockquote:
    case TEntity::CustomEmoji:
        return 0; // a quote is a block; an emoji its fallback
    }
    return 0;
}

// Each character's styles and block from the entities over it, in one sweep
// of their edges: linear in the text and the entities together, however
// many overlap (nested and overlapping styles combine; pre wins over quote).
void StylesOf(const std::vector<TEntity>& entities, TStyleMap& style,
              std::vector<TBlockKind>* block) {
    const auto n = int64_t(style.size());
    struct TEdge {
        int64_t At;
        int Step;
        TEntity::TKind Kind;
    };
    std::vector<TEdge> edges;
    edges.reserve(2 * entities.size());
    for (const TEntity& e : entities) {
        const int64_t from = std::clamp<int64_t>(e.Offset, 0, n);
        const int64_t to = from + std::clamp<int64_t>(e.Length, 0, n - from);
        if (from >= to) continue;
        edges.push_back({from, 1, e.Kind});
        edges.push_back({to, -1, e.Kind});
    }
    std::sort(edges.begin(), edges.end(),
              [](const TEdge& a, const TEdge& b) { return a.At < b.At; });
    std::array<int64_t, size_t(TEntity::CustomEmoji) + 1> open{};
    for (size_t k = 0; k < edges.size();) {
        const int64_t at = edges[k].At;
        for (; k < edges.size() && edges[k].At == at; ++k)
            open[size_t(edges[k].Kind)] += edges[k].Step;
        uint16_t bits = 0;
        for (size_t kind = 0; kind < open.size(); ++kind)
            if (open[kind] > 0) bits |= StyleOf(TEntity::TKind(kind));
        const TBlockKind kind = open[TEntity::Pre] > 0          ? TBlockKind::Pre
                                : open[TEntity::Blockquote] > 0 ? TBlockKind::Quote
                                                                : TBlockKind::Plain;
        if (kind == TBlockKind::Pre) bits = uint16_t((bits | TsMono) & ~TsGround);
        const int64_t end = k < edges.size() ? edges[k].At : n;
        std::fill(style.begin() + at, style.begin() + end, bits);
        if (block) std::fill(block->begin() + at, block->begin() + end, kind);
    }
}

// The message's text face at 1x: it is laid out unscaled and drawn at the
// thread's scale, as the card's message is.
TFont TextFont(const QString& face, int points) {
    TFont font;
    font.Name = face;
    font.Size = points;
    return font;
}

// The text scale of a text laid out width wide at 1x, drawn at L's scale.
TTextScale ScaleOf(const TCardLayout& L, int32_t width) {
    if (L.Scale == 1) return {};
    return {L.Scale, qreal(width)};
}

// A block this long has only its last lines' ink measured.
constexpr qsizetype InkMeasuredChars = qsizetype(1) << 14;

// One block of a message: its text and styles, laid out at 1x.
struct TBlock {
    TBlockKind Kind = TBlockKind::Plain;
    QString Text;
    TStyleMap Styles;
    TLaidText Laid;
    int32_t Top = 0; // from the message's top, at 1x

    int32_t Inset() const {
        return Kind == TBlockKind::Quote ? QuoteIndent : Kind == TBlockKind::Pre ? BlockPadding : 0;
    }
    int32_t Padding() const { return Kind == TBlockKind::Pre ? BlockPadding : 0; }
    int32_t Height() const { return Clamp32(Laid.Height() + 2 * int64_t(Padding())); }
};

// A message's text in its entities' styles, split into plain, pre and quote
// blocks, laid out at 1x by the card's text engine and drawn at the scale.
class TRichText {
public:
    TRichText(const QString& text, const std::vector<TEntity>& entities, const QString& face,
              int points)
        : FFont(TextFont(face, points)) {
        const qsizetype n = text.size();
        TStyleMap style(size_t(n), 0);
        std::vector<TBlockKind> block(size_t(n), TBlockKind::Plain);
        if (!entities.empty()) StylesOf(entities, style, &block);
        for (qsizetype start = 0; start < n || (n == 0 && FBlocks.empty());) {
            qsizetype end = start;
            while (end < n && block[size_t(end)] == block[size_t(start)])
                ++end;
            const qsizetype next = end;
            // The line breaks beside a block are the blocks' own edges.
            if (n && start > 0 && IsBreak(text[start])) start = SkipBreak(text, start);
            if (n && end < n && end > start && IsBreak(text[end - 1])) end = BackBreak(text, end);
            if (start < end || n == 0) {
                TBlock b;
                b.Kind = n ? block[size_t(start)] : TBlockKind::Plain;
                b.Text = text.mid(start, end - start);
                if (std::any_of(style.begin() + start, style.begin() + end,
                                [](uint16_t s) { return s != 0; }))
                    b.Styles.assign(style.begin() + start, style.begin() + end);
                FBlocks.push_back(std::move(b));
            }
            start = next;
            if (n == 0) break;
        }
    }

    // Lays every block out for the body's width at 1x; the widest line's
    // width with the blocks' own margins.
    int32_t LayOut(int32_t width) {
        int64_t widest = 0, top = 0;
        for (TBlock& b : FBlocks) {
            const int32_t room = std::max(1, width - 2 * b.Inset());
            if (!b.Laid.Serves(FFont, room, DT_WORDBREAK))
                b.Laid = MeasureText(FFont, b.Text, room, DT_WORDBREAK, b.Styles);
            b.Top = Clamp32(top);
            top += b.Height();
            widest = std::max<int64_t>(widest, int64_t(std::ceil(b.Laid.Widest())) + 2 * b.Inset());
        }
        FHeight = Clamp32(top);
        return Clamp32(widest);
    }

    int32_t Height() const { return FHeight; } // at 1x

    // The pixels its glyphs colour drawn with its top left at (left, top)
    // at 1x, the body width wide, at L's scale: of the blocks whose ink may
    // reach the card's outline, those with a line within two cells of the
    // right edge and, when last is set, the last block.
    TInkBox Ink(int32_t left, int32_t top, int32_t width, const TCardLayout& L, bool last) const {
        TInkBox ink;
        for (const TBlock& b : FBlocks) {
            if (!(last && &b == &FBlocks.back()) &&
                b.Laid.Widest() + 2 * b.Laid.Cell() < width - 2 * b.Inset())
                continue;
            const int64_t y = int64_t(top) + b.Top;
            const int32_t x = L.Scaled(int64_t(left) + b.Inset());
            // A long block has only its last lines' ink measured, for the
            // card's bottom; its lines' right ends are taken as far as they
            // advance, as a long card's are.
            int64_t first = 0;
            if (b.Text.size() >= InkMeasuredChars) {
                first = std::max<int64_t>(0, b.Laid.Lines() - InkReachCells - 1);
                ink.Add(x, L.Scaled(y), x + int64_t(std::ceil(b.Laid.Widest() * L.Scale)),
                        L.Scaled(y + b.Height()));
            }
            ink.Add(InkOf(b.Laid, FFont, x, L.Scaled(y + b.Padding()), first,
                          ScaleOf(L, width - 2 * b.Inset())));
            // A pre block's ground and a quote's bar, as far down as the block.
            if (b.Kind != TBlockKind::Plain)
                ink.Add(L.Scaled(left), L.Scaled(y), L.Scaled(int64_t(left) + ReplyBar),
                        L.Scaled(y + b.Height()));
        }
        return ink;
    }

    // Draws the blocks with their top left at (left, top) at 1x, the body's
    // width wide, at L's scale, clipped to the rows above bottom (scaled).
    void Draw(TCanvas& c, int32_t left, int32_t top, int32_t width, int32_t bottom,
              const TCardLayout& L, const TCardPalette& P) const {
        TStyleColours colours{P.Link, P.Code, P.Spoiler};
        for (const TBlock& b : FBlocks) {
            const int64_t y = int64_t(top) + b.Top;
            if (b.Kind == TBlockKind::Pre) {
                c.Brush.Color = P.Code;
                c.FillRect(TRect{L.Scaled(left), L.Scaled(y), L.Scaled(int64_t(left) + width),
                                 L.Scaled(y + b.Height())});
            } else if (b.Kind == TBlockKind::Quote) {
                c.Brush.Color = P.Tile;
                c.FillRect(TRect{L.Scaled(left), L.Scaled(y), L.Scaled(int64_t(left) + ReplyBar),
                                 L.Scaled(y + b.Height())});
            }
            c.Font = FFont;
            c.Font.Color = b.Kind == TBlockKind::Quote ? P.Quoted : P.Text;
            const int32_t room = std::max(1, width - 2 * b.Inset());
            const TRect r{L.Scaled(int64_t(left) + b.Inset()), L.Scaled(y + b.Padding()),
                          L.Scaled(int64_t(left) + b.Inset() + room), bottom};
            DrawLaidText(c, b.Laid, r, DT_WORDBREAK, ScaleOf(L, room), colours);
        }
    }

private:
    static bool IsBreak(QChar c) { return c == u'\n' || c == u'\r'; }
    // Past one line break (CR LF, CR or LF) at i.
    static qsizetype SkipBreak(const QString& t, qsizetype i) {
        return t[i] == u'\r' && i + 1 < t.size() && t[i + 1] == u'\n' ? i + 2 : i + 1;
    }
    // Before one line break ending at end.
    static qsizetype BackBreak(const QString& t, qsizetype end) {
        return t[end - 1] == u'\n' && end >= 2 && t[end - 2] == u'\r' ? end - 2 : end - 1;
    }

    TFont FFont;
    std::deque<TBlock> FBlocks; // laid texts stay where they are made
    int32_t FHeight = 0;
};

// The replied message over a body: a bar, the sender's name in bold, one
// line of its text cut with an ellipsis, in the inline styles of its own
// entities.
class TReplyLines {
public:
    TReplyLines(const TReplyTo& reply, const QString& face, int points)
        : FFont(TextFont(face, points)) {
        QString text = reply.Text;
        for (QChar& c : text)
            if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator) c = u' ';
        TStyleMap styles(size_t(text.size()), 0);
        StylesOf(reply.Entities, styles, nullptr);
        for (uint16_t& s : styles)
            s &= uint16_t(~TsGround);
        FNick = MeasureText(FFont, reply.Nick, INT32_MAX / 4, DT_WORD_ELLIPSIS,
                            TStyleMap(size_t(reply.Nick.size()), TsBold));
        FText = MeasureText(FFont, text, INT32_MAX / 4, DT_WORD_ELLIPSIS, std::move(styles));
    }

    // At 1x.
    int32_t Width() const {
        return Clamp32(ReplyIndent + int64_t(std::ceil(std::max(FNick.Widest(), FText.Widest()))));
    }
    int32_t Height() const { return Clamp32(2 * int64_t(FNick.Cell()) + ReplyGap); }

    void Draw(TCanvas& c, int32_t left, int32_t top, int32_t width, int32_t bottom,
              const TCardLayout& L, const TCardPalette& P) const {
        c.Brush.Color = P.Tile;
        c.FillRect(TRect{L.Scaled(left), L.Scaled(top), L.Scaled(int64_t(left) + ReplyBar),
                         L.Scaled(int64_t(top) + 2 * FNick.Cell())});
        const int32_t room = std::max(1, width - ReplyIndent);
        const TTextScale scale = ScaleOf(L, room);
        const auto line = [&](const TLaidText& laid, int64_t y, TColor colour) {
            c.Font = FFont;
            c.Font.Color = colour;
            const TRect r{L.Scaled(int64_t(left) + ReplyIndent), L.Scaled(y),
                          L.Scaled(int64_t(left) + ReplyIndent + room), bottom};
            DrawLaidText(c, laid, r, DT_WORD_ELLIPSIS, scale, {P.Link, P.Code, P.Spoiler});
        };
        line(FNick, top, P.Link);
        line(FText, int64_t(top) + FNick.Cell(), P.Lines);
    }

private:
    TFont FFont;
    TLaidText FNick, FText;
};

constexpr int32_t AttachmentGap = 5; // under a picture or a voice, over the text
constexpr int32_t MediaCorner = 5;
constexpr int32_t VoiceRows = 30, VoiceMark = 30, VoiceBar = 2, VoiceStep = 3;

// A picture in a message: its size at 1x fitted into a square of side
// (quote-api's: enlarged or reduced to fill it), read at the size drawn.
struct TMedia {
    QString Path;
    bool Crop = false;
    int32_t Width = 0, Height = 0;
    QImage Picture; // read once the scale is known

    // Fitted into side; false for a picture whose size cannot be read.
    bool Fit(int32_t side) {
        QSize natural = PictureFileSize(Path);
        // A format whose header is not read for its size (BMP, TIFF) is
        // read, sampled, for its shape.
        if (natural.isEmpty()) try {
                natural = LoadPictureFile(Path, TSampling{4 * side, 4 * side}).size();
            } catch (const Exception&) {
                return false;
            }
        if (natural.isEmpty()) return false;
        if (Crop) natural = QSize(1, 1) * std::min(natural.width(), natural.height());
        const double k = double(side) / std::max(natural.width(), natural.height());
        Width = std::max(1, int(std::lround(natural.width() * k)));
        Height = std::max(1, int(std::lround(natural.height() * k)));
        return true;
    }

    void Read(const TCardLayout& L) {
        Picture = LoadAvatarPicture(Path, TSampling{L.Scaled(Width), L.Scaled(Height)}, Crop);
    }

    // At (left, top) at 1x, scaled, its corners rounded on ground (the
    // body's colour): stretched and rounded by the canvas, on this thread
    // (Qt's painter draws a large picture on its own thread pool).
    void Draw(TCanvas& c, int32_t left, int32_t top, const TCardLayout& L, TColor ground) const {
        if (Picture.isNull()) return;
        const int32_t x = L.Scaled(left), y = L.Scaled(top);
        const int32_t w = L.Scaled(int64_t(left) + Width) - x;
        const int32_t h = L.Scaled(int64_t(top) + Height) - y;
        TBitmap source, stretched, rounded;
        source.SetImage(OverGround(Picture, ground));
        stretched.SetSize(w, h);
        stretched.Canvas().StretchDraw(TRect{0, 0, w, h}, source);
        rounded.SetSize(w, h);
        TCanvas& r = rounded.Canvas();
        r.Brush.Color = ground;
        r.FillRect(TRect{0, 0, w, h});
        r.Brush.SetBitmap(&stretched);
        r.Pen.Color = ground;
        r.RoundRect(0, 0, w, h, 2 * L.Scaled(MediaCorner), 2 * L.Scaled(MediaCorner));
        r.Brush.SetBitmap(nullptr);
        c.Draw(x, y, rounded);
    }

    // Alone (a sticker): its own pixels over what is there, transparent
    // ones too, stretched by nearest pixel to its size at L's scale.
    void DrawBare(QImage& image, int32_t left, int32_t top, const TCardLayout& L) const {
        if (Picture.isNull()) return;
        const int32_t x0 = L.Scaled(left), y0 = L.Scaled(top);
        const int32_t w = L.Scaled(int64_t(left) + Width) - x0;
        const int32_t h = L.Scaled(int64_t(top) + Height) - y0;
        const QImage in = Picture.convertToFormat(QImage::Format_ARGB32);
        // The thread's picture: RGB32, or ARGB32 where its outside is transparent.
        Q_ASSERT(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32);
        const bool keepAlpha = image.format() == QImage::Format_ARGB32;
        for (int y = std::max(0, y0); y < std::min(image.height(), y0 + h); ++y) {
            const auto* src = reinterpret_cast<const QRgb*>(
                in.constScanLine(int(StretchSource(y - y0, in.height(), h))));
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = std::max(0, x0); x < std::min(image.width(), x0 + w); ++x) {
                const QRgb p = src[StretchSource(x - x0, in.width(), w)];
                const QRgb under = row[x];
                const int alpha =
                    keepAlpha ? qAlpha(p) + qAlpha(under) * (255 - qAlpha(p)) / 255 : 255;
                row[x] = (Over(p, under) & 0xFFFFFFu) | (QRgb(alpha) << 24);
            }
        }
    }

private:
    // p over under, by p's alpha.
    static QRgb Over(QRgb p, QRgb under) {
        const int a = qAlpha(p);
        const auto over = [a](int top, int below) { return (top * a + below * (255 - a)) / 255; };
        return qRgb(over(qRed(p), qRed(under)), over(qGreen(p), qGreen(under)),
                    over(qBlue(p), qBlue(under)));
    }

    // A picture over a ground of one colour, opaque.
    static QImage OverGround(const QImage& picture, TColor ground) {
        if (!picture.hasAlphaChannel()) return picture;
        QImage flat = picture.convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < flat.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(flat.scanLine(y));
            for (int x = 0; x < flat.width(); ++x)
                row[x] = Over(row[x], ground);
        }
        flat.reinterpretAsFormat(QImage::Format_RGB32); // every pixel opaque now
        return flat;
    }
};

// A voice message: a play mark, a bar for each of its waveform's values
// (fewer, each the loudest of its share, where they would pass the width)
// and its length.
struct TVoice {
    std::vector<uint8_t> Bars;
    TLaidText Length;
    int32_t Width = 0;

    TVoice(const TThreadMessage& m, const QString& face, int points, int32_t room) {
        const size_t fits = size_t(std::max(1, (room - VoiceMark - 40) / VoiceStep));
        const size_t n = std::min(m.Waveform.size(), fits);
        for (size_t i = 0; i < n; ++i) {
            uint8_t loudest = 0;
            for (size_t j = i * m.Waveform.size() / n; j < (i + 1) * m.Waveform.size() / n; ++j)
                loudest = std::max(loudest, m.Waveform[j]);
            Bars.push_back(loudest);
        }
        Width = VoiceMark + 6 + int32_t(Bars.size()) * VoiceStep;
        if (m.VoiceSeconds) {
            const int64_t t = *m.VoiceSeconds;
            Length =
                MeasureText(TextFont(face, points),
                            QStringLiteral("%1:%2").arg(t / 60).arg(t % 60, 2, 10, QChar(u'0')),
                            INT32_MAX / 4, DT_WORD_ELLIPSIS);
            Width += 6 + int32_t(std::ceil(Length.Widest()));
        }
    }

    void Draw(TCanvas& c, int32_t left, int32_t top, int32_t bottom, const TCardLayout& L,
              const TCardPalette& P, const QString& face, int points) const {
        const auto x = [&](int64_t v) { return L.Scaled(int64_t(left) + v); };
        const auto y = [&](int64_t v) { return L.Scaled(int64_t(top) + v); };
        {
            QPainter p(&c.Owner().Image());
            p.setClipRect(QRect(0, 0, c.Owner().Width(), bottom));
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgb(P.Tile));
            p.drawEllipse(QRectF(x(0), y(0), x(VoiceMark) - x(0), y(VoiceMark) - y(0)));
            p.setBrush(QColor::fromRgb(P.Body));
            const QPointF play[] = {{qreal(x(11)), qreal(y(8))},
                                    {qreal(x(11)), qreal(y(22))},
                                    {qreal(x(22)), qreal(y(15))}};
            p.drawPolygon(play, 3);
            p.setBrush(QColor::fromRgb(P.Link));
            for (size_t i = 0; i < Bars.size(); ++i) {
                const int32_t h = std::max(2, int(std::lround(Bars[i] / 31.0 * (VoiceRows - 4))));
                const int64_t bx = VoiceMark + 6 + int64_t(i) * VoiceStep;
                p.drawRoundedRect(QRectF(x(bx), y((VoiceRows - h) / 2), x(bx + VoiceBar) - x(bx),
                                         y((VoiceRows - h) / 2 + h) - y((VoiceRows - h) / 2)),
                                  L.Scale, L.Scale);
            }
        }
        if (Length.Lines() == 0) return;
        c.Font = TextFont(face, points);
        c.Font.Color = P.Lines;
        const int64_t at = VoiceMark + 12 + int64_t(Bars.size()) * VoiceStep;
        const TRect r{x(at), y((VoiceRows - Length.Cell()) / 2), x(at + Width), bottom};
        DrawLaidText(c, Length, r, DT_WORD_ELLIPSIS, ScaleOf(L, Width),
                     {P.Link, P.Code, P.Spoiler});
    }
};

// One message's body: its reply, its picture or voice, and its text, at 1x.
struct TBody {
    std::optional<TReplyLines> Reply;
    std::optional<TMedia> Media;
    std::optional<TVoice> Voice;
    std::unique_ptr<TRichText> Text;
    int32_t Height = 0;

    // The rows of the reply and the attachment, over the text.
    int32_t Above() const {
        int32_t rows = Reply ? Reply->Height() : 0;
        if (Media) rows += Media->Height + AttachmentGap;
        if (Voice) rows += VoiceRows + AttachmentGap;
        return rows;
    }
    int32_t Widest() const { return std::max(Media ? Media->Width : 0, Voice ? Voice->Width : 0); }
};

// Consecutive messages of one sender, drawn as one card; measures at 1x. A
// sticker alone is bare: its picture and tile, no card around them.
struct TCardGroup {
    const TThreadMessage* First = nullptr;
    std::deque<TBody> Bodies;
    QString Date;
    QImage Face;
    int32_t Top = 0, Height = 0;
    bool Bare = false;
};
bool SameSender(const TThreadMessage& a, const TThreadMessage& b) {
    if (!a.Id.isEmpty() || !b.Id.isEmpty()) return a.Id == b.Id;
    return a.Nick == b.Nick && a.FacePath == b.FacePath && a.InitialTile == b.InitialTile;
}

bool IsPlainCard(const TThreadRequest& r) {
    if (r.Messages.size() != 1 || r.Head != TCardHead::Full) return false;
    const TThreadMessage& m = r.Messages.front();
    return m.Entities.empty() && !m.Reply && !m.InitialTile && m.MediaPath.isEmpty() && !m.Voice;
}

// The sender's initial: the first character of the name, whole (a
// grapheme of any script), as a capital.
QString Initial(const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("?");
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    const qsizetype end = graphemes.toNextBoundary();
    return trimmed.left(end > 0 ? end : 1).toUpper();
}

QImage InitialPicture(const TThreadMessage& m, const QString& face, int32_t size) {
    // A sender's tile recurs card after card: each thread keeps its last
    // pictures, so that their rounded tiles are kept too (known by the
    // picture's pixels).
    struct TKept {
        QString Initial, Face;
        TColor Colour;
        int32_t Size;
        QImage Picture;
    };
    thread_local TRecent<TKept, 16> kept;
    const QString initial = Initial(m.Nick);
    const TColor colour = InitialTileColour(m.Id.isEmpty() ? m.Nick : m.Id);
    if (const TKept* k = kept.Find([&](const TKept& k) {
            return k.Size == size && k.Colour == colour && k.Initial == initial && k.Face == face;
        }))
        return k->Picture;
    QImage picture(size, size, QImage::Format_RGB32);
    picture.fill(Colour(colour));
    QPainter p(&picture);
    QFont font = ResolveFont(face, std::max(1, size * 9 / 20));
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, initial);
    p.end();
    if (initial.size() > 32 || face.size() > 256) return picture;
    return kept.Add({initial, face, colour, size, std::move(picture)}).Picture;
}

// The pixels outside the cards' rounded outlines, as the outlines' own
// shape covers them: set to the background, or made fully transparent.
void PaintOutside(TBitmap& picture, int32_t width,
                  const std::vector<std::pair<int32_t, int32_t>>& cards, const TCardLayout& L,
                  const TThreadLook& look, TColor corner) {
    QImage& image = picture.Image();
    // An RGB32 picture's pixels are opaque ARGB32 ones already.
    if (look.Transparent) image.reinterpretAsFormat(QImage::Format_ARGB32);
    Q_ASSERT(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32);
    const QRgb outside = look.Transparent ? 0 : look.Background.value_or(corner);
    // A rounded outline's corners are the same whatever its height: one
    // outline 2e + 2 rows high gives the rows of every card's corners.
    const int32_t e = std::max(L.CardEllipse, 1) + 1;
    const auto maskOf = [&](int32_t height) {
        auto mask = std::make_unique<TBitmap>();
        mask->SetSize(width, height);
        TCanvas& m = mask->Canvas();
        m.Brush.Color = clBlack;
        m.FillRect(TRect{0, 0, width, height});
        m.Brush.Color = clWhite;
        m.Pen.Color = clWhite;
        m.Pen.Width = L.Pen;
        m.RoundRect(0, 0, width, height, L.CardEllipse, L.CardEllipse);
        return mask;
    };
    const std::unique_ptr<TBitmap> corners = maskOf(2 * e);
    // Read once: a call into Qt in the pixel loop was a thirtieth of a sticker's time.
    const int w = image.width(), h = image.height(), inner = std::min<int>(width, w);
    const auto fill = [&](int y, int from, int to) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::fill(row + from, row + to, outside);
    };
    int32_t next = 0; // the first row no card has covered
    for (const auto& [top, height] : cards) {
        for (int y = std::max(next, 0); y < std::min(top, h); ++y)
            fill(y, 0, w);
        const std::unique_ptr<TBitmap> own = height < 2 * e ? maskOf(height) : nullptr;
        for (int32_t r = 0; r < height; ++r) {
            const int y = top + r;
            if (y < 0 || y >= h) continue;
            const int32_t m = height < 2 * e    ? r
                              : r < e           ? r
                              : r >= height - e ? r - height + 2 * e
                                                : -1;
            if (width < w) fill(y, width, w);
            if (m < 0) continue;
            const QImage& shape = own ? own->Image() : corners->Image();
            const auto* inside = reinterpret_cast<const QRgb*>(shape.constScanLine(m));
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < inner; ++x)
                if ((inside[x] & 0xFFFFFF) == 0) row[x] = outside;
        }
        next = std::max(next, Clamp32(int64_t(top) + height));
    }
    for (int y = std::max(next, 0); y < h; ++y)
        fill(y, 0, w);
}

bool PlainLook(const TThreadLook& look) {
    return !look.Transparent && !look.Background;
}

} // namespace

std::optional<TEntity::TKind> EntityKindOfName(const QString& type) {
    for (const auto& [name, kind] : EntityNames)
        if (type == QLatin1StringView(name)) return kind;
    return std::nullopt;
}

std::optional<QString> EntityFault(const TEntity& e, qsizetype textLength) {
    if (e.Offset < 0) return QStringLiteral("its offset %1 is negative").arg(e.Offset);
    if (e.Length <= 0) return QStringLiteral("its length %1 is not positive").arg(e.Length);
    // Compared without a sum, which numbers near 2^63 would overflow.
    if (e.Offset > textLength || e.Length > textLength - e.Offset)
        return QStringLiteral("it ends at %1, past the text's %2 UTF-16 code units")
            .arg(e.Length > INT64_MAX - e.Offset ? QStringLiteral("more than 2^63")
                                                 : QString::number(e.Offset + e.Length))
            .arg(textLength);
    return std::nullopt;
}

TColor InitialTileColour(const QString& key) {
    // Seven colours as chat apps give their senders, readable under white.
    static constexpr std::array<TColor, 7> colours{
        RGBColor(0xE1, 0x71, 0x76), RGBColor(0xE0, 0x8F, 0x3C), RGBColor(0x9B, 0x7F, 0xE0),
        RGBColor(0x5F, 0xAE, 0x4E), RGBColor(0x3E, 0xA8, 0xB5), RGBColor(0x4C, 0x94, 0xD8),
        RGBColor(0xD9, 0x6C, 0xA5)};
    bool numeric = false;
    const qlonglong id = key.toLongLong(&numeric);
    if (numeric) return colours[size_t((id % 7 + 7) % 7)];
    uint32_t h = 2166136261u; // FNV-1a over the UTF-16 units
    for (const QChar c : key)
        h = (h ^ c.unicode()) * 16777619u;
    return colours[h % colours.size()];
}

struct TThreadCard::TState {
    TThreadRequest Request;
    TCardLayout L;                  // at the thread's scale
    TCardLayout U;                  // unscaled: what is measured
    std::unique_ptr<TPicCard> Card; // a plain one-message thread
    std::deque<TCardGroup> Groups;
    std::vector<std::pair<int32_t, int32_t>> Cards; // each card's top and height, scaled
    int32_t Width1 = 0, Content1 = 0;               // the thread's and the bodies' width at 1x
    int32_t Width = 0, Height = 0;                  // the picture's
    int32_t CardWidth = 0;                          // the cards', scaled
    int UnreadPhotos = 0;

    // Measures a plain one-message thread as the card it is; false for any other.
    bool MeasureAsCard();
    // Consecutive messages of one sender as one card each, their bodies made.
    void GroupMessages();
    // The widest card's width at 1x, its messages wrapped to the width asked.
    int64_t AdaptiveWidth();
    // Lays the bodies out at the width (1x) and stacks the cards; the height at 1x.
    int64_t StackCards(int64_t width);
    // The width at 1x grown, and each card made taller, so that the ink of
    // every text at 1x and at the whole scales lies inside its outline.
    int64_t HoldInk(int64_t width);
    // The signature a card's header shows: none in a header of the name alone.
    QString Sign(const TCardGroup& g) const {
        return U.Head == TCardHead::Full ? g.First->Sign : QString();
    }
    // The bodies of a card from the top of its first at 1x: calls
    // visit(body, top).
    template <class TVisit> void EachBody(const TCardGroup& g, TVisit visit) const;
    // The k'th card drawn on c: its outline and band, its tile, its bodies.
    void DrawGroup(TCanvas& c, size_t k, const TTextScale& head) const;
    // The stickers alone, over what is outside the cards.
    void DrawBareGroups(TBitmap& picture) const;
};

namespace {

// A sender's tile picture; a photo that may fail and cannot be read is
// the initial's tile, counted in unread.
QImage TilePicture(const TThreadMessage& m, const QString& font, int32_t size, bool cover,
                   int& unread) {
    if (m.InitialTile) return InitialPicture(m, font, size);
    if (!m.PhotoMayFail) return LoadAvatarPicture(m.FacePath, TSampling{size, size}, cover);
    try {
        return LoadAvatarPicture(m.FacePath, TSampling{size, size}, cover);
    } catch (const Exception&) {
        ++unread;
        return InitialPicture(m, font, size);
    }
}

// A card growing to hold its ink settles within a few rounds.
constexpr int HoldRounds = 4;

} // namespace

TThreadCard::TThreadCard(TThreadRequest Request) : F(std::make_unique<TState>()) {
    if (Request.Messages.empty()) throw EConvertError(QStringLiteral("the thread has no message"));
    F->Request = std::move(Request);
    const TThreadRequest& r = F->Request;
    F->L = TCardLayout::At(r.Card.Scale, r.Head);
    F->U = F->L.Unscaled();
    if (F->MeasureAsCard()) return;
    F->GroupMessages();
    // The width: the widest card's, its messages wrapped to the width asked,
    // or the fixed width.
    int64_t width = r.Size == TCardSize::Fixed ? int64_t(r.Width) : F->AdaptiveWidth();
    int64_t height = F->StackCards(width);
    if (r.Size == TCardSize::Adaptive) {
        width = F->HoldInk(width);
        height = int64_t(F->Groups.back().Top) + F->Groups.back().Height;
    } else {
        // The last card reaches the fixed height, as a card of one does.
        height = r.Height;
        TCardGroup& last = F->Groups.back();
        last.Height = Clamp32(std::max<int64_t>(0, height - last.Top));
    }
    TThreadFit fit;
    if (r.FitFor) {
        fit = r.FitFor(Clamp32(width), Clamp32(height));
        F->L = TCardLayout::At(fit.Scale, r.Head);
    }
    const TCardLayout& L = F->L;
    F->Width1 = Clamp32(width);
    F->CardWidth = L.Scaled(width);
    F->Width = std::max(F->CardWidth, fit.Width);
    F->Height = std::max(L.Scaled(height), fit.Height);
    CheckBitmapSize(F->Width, F->Height, r.PixelBound);
    for (const TCardGroup& g : F->Groups)
        F->Cards.emplace_back(L.Scaled(g.Top),
                              L.Scaled(int64_t(g.Top) + g.Height) - L.Scaled(g.Top));
    // Every picture is read before anything is drawn: one that cannot be
    // is left out.
    for (TCardGroup& g : F->Groups)
        for (TBody& b : g.Bodies)
            if (b.Media) try {
                    CheckDeadline();
                    b.Media->Read(L);
                } catch (const EDeadline&) {
                    throw;
                } catch (const Exception&) {
                    ++F->UnreadPhotos;
                }
    // Every avatar is read before anything is drawn.
    for (TCardGroup& g : F->Groups) {
        if (!L.HasTile()) break;
        CheckDeadline();
        g.Face = TilePicture(*g.First, r.Font, L.FaceSize, r.Card.CoverAvatar, F->UnreadPhotos);
    }
}

bool TThreadCard::TState::MeasureAsCard() {
    // One plain message is the card; its photo is read first when it may
    // fail, so that one that cannot be read makes it a thread with the
    // initial's tile.
    const TThreadRequest& r = Request;
    QImage face;
    if (IsPlainCard(r) && r.Messages.front().PhotoMayFail) {
        face =
            TilePicture(r.Messages.front(), r.Font, L.FaceSize, r.Card.CoverAvatar, UnreadPhotos);
        if (UnreadPhotos) Request.Messages.front().InitialTile = true;
    }
    if (!IsPlainCard(r)) return false;
    const TThreadMessage& m = r.Messages.front();
    TPicMSG msg;
    msg.FacePath = m.FacePath;
    msg.Width = r.Width;
    msg.Height = r.Height;
    msg.Nick = m.Nick;
    msg.Sign = m.Sign;
    msg.MSG = m.Text;
    msg.Font = r.Font;
    TCardOptions options = r.Card;
    if (m.Moment) options.Moment = m.Moment;
    options.Face = std::move(face);
    Card = std::make_unique<TPicCard>(msg, r.Size, options);
    CardWidth = Width = Card->Width();
    Height = Card->Height();
    CheckBitmapSize(Width, Height, r.PixelBound);
    Cards = {{0, Height}};
    return true;
}

void TThreadCard::TState::GroupMessages() {
    const TThreadRequest& r = Request;
    const QDateTime now = r.Card.Moment ? *r.Card.Moment : Now();
    // Pictures fill a square of two thirds the width asked, as quote-api's.
    const int32_t side = std::max<int32_t>(64, Clamp32(int64_t(r.Width) * 2 / 3));
    for (const TThreadMessage& m : r.Messages) {
        CheckDeadline();
        const bool bare = m.MediaSticker && !m.MediaPath.isEmpty() && m.Text.isEmpty() && !m.Reply;
        if (Groups.empty() || bare || Groups.back().Bare || !SameSender(*Groups.back().First, m)) {
            TCardGroup g;
            g.First = &m;
            g.Bare = bare;
            // A header of the name alone shows no moment.
            if (r.Head == TCardHead::Full) g.Date = DateTimeToStr(m.Moment ? *m.Moment : now);
            Groups.push_back(std::move(g));
        }
        TBody body;
        if (m.Reply) body.Reply.emplace(*m.Reply, r.Font, U.ReplyPoints);
        if (!m.MediaPath.isEmpty()) {
            TMedia media;
            media.Path = m.MediaPath;
            media.Crop = m.MediaCrop;
            if (media.Fit(side))
                body.Media = std::move(media);
            else
                ++UnreadPhotos;
        }
        if (m.Voice) body.Voice.emplace(m, r.Font, U.ReplyPoints, side);
        body.Text = std::make_unique<TRichText>(m.Text, m.Entities, r.Font, U.MsgPoints);
        Groups.back().Bodies.push_back(std::move(body));
    }
}

int64_t TThreadCard::TState::AdaptiveWidth() {
    const TThreadRequest& r = Request;
    const int32_t margins = U.MsgLeft + U.MsgRight;
    const int32_t wrap = Clamp32(std::max<int64_t>(1, int64_t(r.Width) - margins));
    std::vector<int64_t> heads;
    heads.reserve(Groups.size());
    for (const TCardGroup& g : Groups)
        heads.push_back(g.Bare ? U.HeadLeft + g.Bodies.front().Widest()
                               : HeadWidth(g.First->Nick, Sign(g), g.Date, r.Font, U));
    const int64_t widestHead = *std::max_element(heads.begin(), heads.end());
    // Where no header is wider than the wrap, the bodies are drawn no wider
    // than they are laid out at here, so their heights here are at most
    // their last ones: a thread whose pixels pass the bound already is
    // refused before the rest of it is laid out.
    const bool heightsHold = widestHead <= int64_t(wrap) + margins;
    int64_t width = 0, lowest = 0;
    for (size_t k = 0; k < Groups.size(); ++k) {
        width = std::max(width, heads[k]);
        int64_t h = U.MsgTop;
        for (TBody& b : Groups[k].Bodies) {
            int64_t widest = std::max(b.Text->LayOut(wrap), b.Widest());
            if (b.Reply) widest = std::max<int64_t>(widest, std::min(wrap, b.Reply->Width()));
            width = std::max<int64_t>(width, widest + margins);
            h += b.Text->Height() + b.Above();
        }
        lowest += h + (k ? ThreadCardGap : 0);
        if (heightsHold)
            CheckBitmapSize(L.Scaled(std::max<int64_t>(width, 1)), L.Scaled(lowest), r.PixelBound);
    }
    return width;
}

template <class TVisit>
void TThreadCard::TState::EachBody(const TCardGroup& g, TVisit visit) const {
    int64_t y = int64_t(g.Top) + U.MsgTop;
    for (const TBody& b : g.Bodies) {
        visit(b, Clamp32(y));
        y += b.Height + ThreadMessageGap;
    }
}

int64_t TThreadCard::TState::StackCards(int64_t width) {
    Content1 = Clamp32(std::max<int64_t>(1, width - U.MsgLeft - U.MsgRight));
    int64_t height = 0;
    for (TCardGroup& g : Groups) {
        CheckDeadline();
        int64_t h = U.MsgTop;
        for (size_t i = 0; i < g.Bodies.size(); ++i) {
            TBody& b = g.Bodies[i];
            b.Text->LayOut(Content1);
            b.Height = b.Text->Height() + b.Above();
            h += b.Height + (i ? ThreadMessageGap : 0);
        }
        if (g.Bare) h = g.Bodies.front().Media->Height;
        g.Height = Clamp32(std::max<int64_t>(h, int64_t(U.FaceY) + U.FaceSize + U.FaceY));
        if (&g != &Groups.front()) height += ThreadCardGap;
        g.Top = Clamp32(height);
        height += g.Height;
        // A thread of many messages is refused as soon as it passes the bound.
        CheckBitmapSize(L.Scaled(std::max<int64_t>(width, 1)), L.Scaled(height),
                        Request.PixelBound);
    }
    return height;
}

int64_t TThreadCard::TState::HoldInk(int64_t width) {
    for (int round = 0; round < HoldRounds; ++round) {
        int64_t w = width;
        for (TCardGroup& g : Groups) {
            CheckDeadline();
            if (g.Bare) continue;
            // Each card's ink from its own top, as a card of its own.
            int64_t h = g.Height;
            HoldHeadInk(w, h, g.First->Nick, Sign(g), g.Date, Request.Font, U.Head);
            EachBody(g, [&](const TBody& b, int32_t top) {
                const int32_t y = top - g.Top + b.Above();
                const bool last = &b == &g.Bodies.back();
                const TInkBox ink = b.Text->Ink(U.MsgLeft, y, Content1, U, last);
                HoldBox(w, h, ink, 1);
                if (!NearOutline(ink, w, h)) return;
                for (const int k : WholeScales)
                    HoldBox(w, h, b.Text->Ink(U.MsgLeft, y, Content1, U.AtScale(k), last), k);
            });
            g.Height = Clamp32(h);
        }
        if (w == width) break;
        width = w;
        StackCards(width);
    }
    // Stacked anew at the last width, the cards keep the heights their ink asked.
    int64_t top = 0;
    for (TCardGroup& g : Groups) {
        g.Top = Clamp32(top);
        top += int64_t(g.Height) + ThreadCardGap;
    }
    return width;
}

TThreadCard::~TThreadCard() = default;

int32_t TThreadCard::Width() const {
    return F->Width;
}

int32_t TThreadCard::Height() const {
    return F->Height;
}

int TThreadCard::UnreadPhotos() const {
    return F->UnreadPhotos;
}

void TThreadCard::TState::DrawGroup(TCanvas& c, size_t k, const TTextScale& head) const {
    const TCardPalette& P = Request.Card.Palette;
    const TCardGroup& g = Groups[k];
    const int32_t top = Cards[k].first, height = Cards[k].second;
    const int32_t bottom = Clamp32(int64_t(top) + height);
    // A header of the name alone names its sender in their colour.
    TCardPalette own = P;
    if (L.Head != TCardHead::Full) own.Nick = P.NameColour(g.First->Id);
    DrawMessageCard(c, TRect{0, top, CardWidth, bottom}, g.First->Nick, Sign(g), QString(),
                    Request.Font, g.Date, L, own, &head);
    if (L.HasTile())
        DrawTile(c, L.FaceX, Clamp32(int64_t(top) + L.FaceY), L.FaceSize, g.Face, L, P);
    c.BkMode = TBkMode::Transparent;
    const int32_t left = U.MsgLeft;
    EachBody(g, [&](const TBody& b, int32_t y) {
        int32_t at = y;
        if (b.Reply) {
            b.Reply->Draw(c, left, at, Content1, bottom, L, P);
            at += b.Reply->Height();
        }
        if (b.Media) {
            b.Media->Draw(c, left, at, L, P.BodyAt(int64_t(L.Scaled(at)) - top, height));
            at += b.Media->Height + AttachmentGap;
        }
        if (b.Voice) {
            b.Voice->Draw(c, left, at, bottom, L, P, Request.Font, U.ReplyPoints);
            at += VoiceRows + AttachmentGap;
        }
        b.Text->Draw(c, left, at, Content1, bottom, L, P);
    });
}

void TThreadCard::TState::DrawBareGroups(TBitmap& picture) const {
    for (size_t k = 0; k < Groups.size(); ++k) {
        const TCardGroup& g = Groups[k];
        if (!g.Bare) continue;
        if (L.HasTile())
            DrawTile(picture.Canvas(), L.FaceX, Clamp32(int64_t(Cards[k].first) + L.FaceY),
                     L.FaceSize, g.Face, L, Request.Card.Palette);
        g.Bodies.front().Media->DrawBare(picture.Image(), U.HeadLeft, g.Top, L);
    }
}

std::unique_ptr<TBitmap> TThreadCard::Draw() const {
    const TThreadRequest& r = F->Request;
    const TCardLayout& L = F->L;
    auto picture = std::make_unique<TBitmap>();
    if (F->Card) {
        picture->SetSize(F->Width, F->Height);
        F->Card->DrawRows(*picture, 0);
    } else {
        picture->SetSize(F->Width, F->Height, r.Card.Palette.Corner);
        const TTextScale head = HeadScaleAt(L.Scale, F->Width1, L.Head);
        for (size_t k = 0; k < F->Groups.size(); ++k) {
            CheckDeadline();
            if (!F->Groups[k].Bare) F->DrawGroup(picture->Canvas(), k, head);
        }
    }
    std::vector<std::pair<int32_t, int32_t>> framed; // the cards that have an outline
    for (size_t k = 0; k < F->Cards.size(); ++k)
        if (F->Card || !F->Groups[k].Bare) framed.push_back(F->Cards[k]);
    if (!PlainLook(r.Look))
        PaintOutside(*picture, F->CardWidth, framed, L, r.Look, r.Card.Palette.Corner);
    F->DrawBareGroups(*picture);
    return picture;
}

std::unique_ptr<TBitmap> BuildThread(const TThreadRequest& Request) {
    return TThreadCard(Request).Draw();
}
