#include "Thread.h"

#include "AvatarCache.h"
#include "DateTime.h"
#include "Deadline.h"
#include "Errors.h"
#include "Fonts.h"
#include "Recent.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace {

constexpr int MsgPoints = 10;
constexpr int ReplyPoints = 9;

// Measures at 1x, scaled with the card's layout.
constexpr int32_t ReplyBar = 3;     // the reply's and a quote's bar
constexpr int32_t ReplyIndent = 8;  // its texts from the bar's left
constexpr int32_t ReplyGap = 4;     // under the reply
constexpr int32_t BlockPadding = 4; // around a pre block's text
constexpr int32_t QuoteIndent = 10; // a quote's text from the body's left
constexpr int32_t CardBottom = 4;   // under a card's last message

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

// A character's styles, one bit for each inline kind.
enum TStyle : uint32_t {
    SBold = 1,
    SItalic = 2,
    SUnderline = 4,
    SStrike = 8,
    SSpoiler = 16,
    SCode = 32,
    SLink = 64,
};

enum class TBlockKind { Plain, Pre, Quote };

uint32_t StyleOf(TEntity::TKind kind) {
    switch (kind) {
    case TEntity::Bold:
        return SBold;
    case TEntity::Italic:
        return SItalic;
    case TEntity::Underline:
        return SUnderline;
    case TEntity::Strikethrough:
        return SStrike;
    case TEntity::Spoiler:
        return SSpoiler;
    case TEntity::Code:
    case TEntity::Pre:
        return SCode;
    case TEntity::Url:
    case TEntity::TextLink:
    case TEntity::Mention:
    case TEntity::TextMention:
    case TEntity::Hashtag:
    case TEntity::Cashtag:
    case TEntity::Email:
    case TEntity::PhoneNumber:
    case TEntity::BotCommand:
        return SLink;
    case TEntity::Blockquote:
    case TEntity::CustomEmoji:
        return 0; // a quote is a block; an emoji its fallback
    }
    return 0;
}

// The monospace face for code beside a text face, a little smaller, as code
// faces run large.
QFont MonospaceBeside(const QFont& face) {
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::TypeWriter);
    mono.setFamily(QFontInfo(mono).family());
    mono.setPixelSize(std::max(1, int(std::lround(face.pixelSize() * 0.9))));
    return mono;
}

// A text face and the monospace one beside it. A QFont made afresh has Qt
// search its font database again: each thread keeps its last ones.
std::pair<QFont, QFont> FacesOf(const QString& face, int pixels) {
    struct TKept {
        QString Face;
        int Pixels;
        QFont Text, Mono;
    };
    thread_local TRecent<TKept, 8> kept;
    if (const TKept* k =
            kept.Find([&](const TKept& k) { return k.Pixels == pixels && k.Face == face; }))
        return {k->Text, k->Mono};
    QFont text = ResolveFont(face, pixels);
    QFont mono = MonospaceBeside(text);
    // Emoji in colour, as the card draws them: the emoji face next after each
    // face, before any fallback Qt would choose.
    const QString emoji = QFontInfo(EmojiFont(pixels)).family();
    text.setFamilies({text.family(), emoji});
    mono.setFamilies({mono.family(), emoji});
    if (face.size() > 256) return {text, mono}; // a name no face has is not kept
    const TKept& k = kept.Add({face, pixels, std::move(text), std::move(mono)});
    return {k.Text, k.Mono};
}

// Line breaks as a layout takes them, one code unit for one, so that the
// entities' offsets stay those of the text.
QString ForLayout(QString text) {
    for (QChar& c : text)
        if (c == u'\n')
            c = QChar::LineSeparator;
        else if (c == u'\r')
            c = QChar(0x200B);
    return text;
}

// Each character's styles and block from the entities over it, in one sweep
// of their edges: linear in the text and the entities together, however
// many overlap (nested and overlapping styles combine; pre wins over quote).
void StylesOf(const std::vector<TEntity>& entities, std::vector<uint32_t>& style,
              std::vector<TBlockKind>& block) {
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
        uint32_t bits = 0;
        for (size_t kind = 0; kind < open.size(); ++kind)
            if (open[kind] > 0) bits |= StyleOf(TEntity::TKind(kind));
        const TBlockKind kind = open[TEntity::Pre] > 0          ? TBlockKind::Pre
                                : open[TEntity::Blockquote] > 0 ? TBlockKind::Quote
                                                                : TBlockKind::Plain;
        const int64_t end = k < edges.size() ? edges[k].At : n;
        std::fill(style.begin() + at, style.begin() + end, bits);
        std::fill(block.begin() + at, block.begin() + end, kind);
    }
}

// One block of a message: its text laid out in its styles.
struct TBlock {
    TBlockKind Kind = TBlockKind::Plain;
    qsizetype Start = 0; // in the message's text
    std::unique_ptr<QTextLayout> Layout;
    std::vector<std::pair<qsizetype, qsizetype>> Spoilers; // in the block's text
    qreal Widest = 0;
    qreal Height = 0;
};

// A message's text in its entities' styles, split into plain, pre and quote
// blocks, laid out for a width.
class TRichText {
public:
    TRichText(const QString& text, const std::vector<TEntity>& entities, const QString& face,
              const TCardLayout& L, const TCardPalette& P)
        : FL(L), FP(P) {
        const qsizetype n = text.size();
        std::vector<uint32_t> style(size_t(n), 0);
        std::vector<TBlockKind> block(size_t(n), TBlockKind::Plain);
        StylesOf(entities, style, block);
        TFont font;
        font.Name = face;
        font.Size = MsgPoints;
        font.Scale = L.Scale;
        std::tie(FFont, FMono) = FacesOf(face, font.Height());
        const QString laid = ForLayout(text);
        for (qsizetype start = 0; start < n || (n == 0 && FBlocks.empty());) {
            qsizetype end = start;
            while (end < n && block[size_t(end)] == block[size_t(start)])
                ++end;
            const qsizetype next = end;
            // The line break beside a pre or quote block is the blocks' own edge.
            if (n && block[size_t(start)] == TBlockKind::Plain) {
                if (start > 0 && text[start] == u'\n') ++start;
                if (end < n && end > start && text[end - 1] == u'\n') --end;
                if (start >= end) {
                    start = next;
                    continue;
                }
            }
            TBlock b;
            b.Kind = n ? block[size_t(start)] : TBlockKind::Plain;
            b.Start = start;
            QString part = laid.mid(start, end - start);
            // A block's own line breaks at its ends belong to the blocks' gaps.
            b.Layout =
                std::make_unique<QTextLayout>(part, b.Kind == TBlockKind::Pre ? FMono : FFont);
            QList<QTextLayout::FormatRange> formats;
            for (qsizetype i = start; i < end;) {
                qsizetype j = i;
                while (j < end && style[size_t(j)] == style[size_t(i)])
                    ++j;
                const uint32_t s =
                    style[size_t(i)] | (b.Kind == TBlockKind::Pre ? uint32_t(SCode) : 0u);
                if (s) {
                    QTextCharFormat f;
                    if (s & SCode) f.setFont(FMono);
                    if (s & SBold) f.setFontWeight(QFont::Bold);
                    if (s & SItalic) f.setFontItalic(true);
                    if (s & SUnderline) f.setFontUnderline(true);
                    if (s & SStrike) f.setFontStrikeOut(true);
                    if ((s & SCode) && b.Kind != TBlockKind::Pre) f.setBackground(Colour(P.Code));
                    if (s & SLink) f.setForeground(Colour(P.Link));
                    formats.append({int(i - start), int(j - i), f});
                }
                if (s & SSpoiler) b.Spoilers.emplace_back(i - start, j - start);
                i = j;
            }
            b.Layout->setFormats(formats);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            // A right-to-left paragraph sits against the right edge, as chat apps draw it.
            if (part.isRightToLeft()) {
                FRightToLeft = true;
                option.setTextDirection(Qt::RightToLeft);
                option.setAlignment(Qt::AlignRight | Qt::AlignAbsolute);
            }
            b.Layout->setTextOption(option);
            FBlocks.push_back(std::move(b));
            start = next;
            if (n == 0) break;
        }
    }

    // Lays every block out for the body's width; returns the widest line's
    // width with the block's own margins. Greedy wrapping gives the same
    // lines at every width from the widest line's to the width laid out at,
    // so a left-to-right text laid out wider is kept.
    qreal LayOut(qreal width) {
        if (FLaidAt > 0 && width <= FLaidAt && width >= FWidest && !FRightToLeft) return FWidest;
        FLaidAt = width;
        qreal widest = 0;
        FHeight = 0;
        for (TBlock& b : FBlocks) {
            const qreal inset = Inset(b.Kind);
            QTextLayout& layout = *b.Layout;
            layout.clearLayout();
            layout.beginLayout();
            qreal y = 0;
            b.Widest = 0;
            // Lines keep the block face's pitch, their baselines on its grid,
            // whatever taller face (code, a fallback) a line holds.
            const QFontMetricsF face(layout.font());
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                CheckDeadline();
                line.setLineWidth(std::max<qreal>(1, width - 2 * inset));
                line.setPosition(QPointF(0, y + face.ascent() - line.ascent()));
                y += face.ascent() + face.descent();
                b.Widest = std::max(b.Widest, line.naturalTextWidth());
            }
            layout.endLayout();
            b.Height = std::ceil(y) + (b.Kind == TBlockKind::Pre ? 2 * Scaled(BlockPadding) : 0);
            widest = std::max(widest, b.Widest + 2 * inset);
            FHeight += b.Height;
        }
        return FWidest = widest;
    }

    int32_t Height() const { return Clamp32(int64_t(std::ceil(FHeight))); }

    // Draws the blocks from (x, y), the body's width wide.
    void Draw(QPainter& p, qreal x, qreal y, qreal width) const {
        for (const TBlock& b : FBlocks) {
            const qreal inset = Inset(b.Kind);
            qreal top = y;
            if (b.Kind == TBlockKind::Pre) {
                p.fillRect(QRectF(x, y, width, b.Height), Colour(FP.Code));
                top += Scaled(BlockPadding);
            } else if (b.Kind == TBlockKind::Quote) {
                p.fillRect(QRectF(x, y, Scaled(ReplyBar), b.Height), Colour(FP.Tile));
            }
            p.setPen(Colour(b.Kind == TBlockKind::Quote ? FP.Quoted : FP.Text));
            b.Layout->draw(&p, QPointF(x + inset, top));
            for (const auto& [from, to] : b.Spoilers)
                for (int i = 0; i < b.Layout->lineCount(); ++i) {
                    const QTextLine line = b.Layout->lineAt(i);
                    const qsizetype s = std::max<qsizetype>(from, line.textStart());
                    const qsizetype e =
                        std::min<qsizetype>(to, line.textStart() + line.textLength());
                    if (s >= e) continue;
                    const qreal x0 = line.cursorToX(int(s)), x1 = line.cursorToX(int(e));
                    p.fillRect(QRectF(x + inset + std::min(x0, x1), top + line.y(),
                                      std::abs(x1 - x0), line.height()),
                               Colour(FP.Spoiler));
                }
            y += b.Height;
        }
    }

private:
    qreal Scaled(int32_t v) const { return FL.Scaled(v); }
    qreal Inset(TBlockKind kind) const {
        return kind == TBlockKind::Quote ? Scaled(QuoteIndent)
               : kind == TBlockKind::Pre ? Scaled(BlockPadding)
                                         : 0;
    }

    TCardLayout FL;
    TCardPalette FP;
    QFont FFont;
    QFont FMono;
    std::vector<TBlock> FBlocks;
    qreal FHeight = 0;
    qreal FLaidAt = 0, FWidest = 0; // the width laid out at, and its widest line's
    bool FRightToLeft = false;      // a block sits against the right edge
};

// The replied message over a body: a bar, the sender's name, one line of
// the text cut with an ellipsis.
class TReplyLines {
public:
    TReplyLines(const TReplyTo& reply, const QString& face, const TCardLayout& L,
                const TCardPalette& P)
        : FL(L), FP(P), FNick(reply.Nick), FText(reply.Text) {
        TFont font;
        font.Size = ReplyPoints;
        font.Scale = L.Scale;
        FFont = FacesOf(face, font.Height()).first;
        FBold = FFont;
        FBold.setBold(true);
        for (QChar& c : FText)
            if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator) c = u' ';
    }

    qreal Width() const {
        return L(ReplyIndent) + std::max(QFontMetricsF(FBold).horizontalAdvance(FNick),
                                         QFontMetricsF(FFont).horizontalAdvance(FText));
    }
    int32_t Height() const {
        return Clamp32(
            int64_t(std::ceil(QFontMetricsF(FBold).height() + QFontMetricsF(FFont).height())) +
            L(ReplyGap));
    }

    void Draw(QPainter& p, qreal x, qreal y, qreal width) const {
        const QFontMetricsF bold(FBold), plain(FFont);
        p.fillRect(QRectF(x, y, L(ReplyBar), bold.height() + plain.height()), Colour(FP.Tile));
        const qreal room = std::max<qreal>(0, width - L(ReplyIndent));
        p.setPen(Colour(FP.Link));
        p.setFont(FBold);
        p.drawText(QPointF(x + L(ReplyIndent), y + bold.ascent()),
                   bold.elidedText(FNick, Qt::ElideRight, room));
        p.setPen(Colour(FP.Lines));
        p.setFont(FFont);
        p.drawText(QPointF(x + L(ReplyIndent), y + bold.height() + plain.ascent()),
                   plain.elidedText(FText, Qt::ElideRight, room));
    }

private:
    qreal L(int32_t v) const { return FL.Scaled(v); }
    TCardLayout FL;
    TCardPalette FP;
    QString FNick, FText;
    QFont FFont, FBold;
};

// One message's body: its reply and its text.
struct TBody {
    std::optional<TReplyLines> Reply;
    std::unique_ptr<TRichText> Text;
    int32_t Height = 0;
};

// Consecutive messages of one sender, drawn as one card.
struct TCardGroup {
    const TThreadMessage* First = nullptr;
    std::vector<TBody> Bodies;
    QString Date;
    QImage Face;
    int32_t Height = 0;
};

bool SameSender(const TThreadMessage& a, const TThreadMessage& b) {
    if (!a.Id.isEmpty() || !b.Id.isEmpty()) return a.Id == b.Id;
    return a.Nick == b.Nick && a.FacePath == b.FacePath && a.InitialTile == b.InitialTile;
}

bool IsPlainCard(const TThreadRequest& r) {
    if (r.Messages.size() != 1) return false;
    const TThreadMessage& m = r.Messages.front();
    return m.Entities.empty() && !m.Reply && !m.InitialTile;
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
void PaintOutside(TBitmap& picture, const std::vector<std::pair<int32_t, int32_t>>& cards,
                  const TCardLayout& L, const TThreadLook& look, TColor corner) {
    TBitmap mask;
    mask.SetSize(picture.Width(), picture.Height());
    TCanvas& m = mask.Canvas();
    m.Brush.Color = clBlack;
    m.FillRect(TRect{0, 0, picture.Width(), picture.Height()});
    m.Brush.Color = clWhite;
    m.Pen.Color = clWhite;
    m.Pen.Width = L.Pen;
    for (const auto& [top, height] : cards)
        m.RoundRect(0, top, picture.Width(), Clamp32(int64_t(top) + height), L.CardEllipse,
                    L.CardEllipse);
    QImage& image = picture.Image();
    if (look.Transparent) image = image.convertToFormat(QImage::Format_ARGB32);
    Q_ASSERT(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32);
    Q_ASSERT(mask.Image().format() == QImage::Format_RGB32);
    const TColor background = look.Background.value_or(corner);
    const QImage& shape = mask.Image();
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        const auto* inside = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((inside[x] & 0xFFFFFF) == 0) row[x] = look.Transparent ? 0 : background;
    }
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
    TCardLayout L;
    std::unique_ptr<TPicCard> Card; // a plain one-message thread
    std::vector<TCardGroup> Groups;
    std::vector<std::pair<int32_t, int32_t>> Cards; // each card's top and height
    qreal Content = 0;                              // the bodies' width
    int32_t Width = 0, Height = 0;
    int UnreadPhotos = 0;

    // Measures a plain one-message thread as the card it is; false for any other.
    bool MeasureAsCard();
    // Consecutive messages of one sender as one card each, their bodies made.
    void GroupMessages();
    // The widest card's width, its messages wrapped to the width asked.
    int64_t AdaptiveWidth();
    // Lays the bodies out at the content's width and stacks the cards; the height.
    int64_t StackCards(int64_t width);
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

} // namespace

TThreadCard::TThreadCard(TThreadRequest Request) : F(std::make_unique<TState>()) {
    if (Request.Messages.empty()) throw EConvertError(QStringLiteral("the thread has no message"));
    F->Request = std::move(Request);
    const TThreadRequest& r = F->Request;
    F->L = TCardLayout::At(r.Card.Scale);
    if (F->MeasureAsCard()) return;
    F->GroupMessages();
    // The width: the widest card's, its messages wrapped to the width asked,
    // or the fixed width.
    const int64_t width = r.Fixed ? int64_t(F->L.Scaled(r.Width)) : F->AdaptiveWidth();
    F->Content = qreal(std::max<int64_t>(1, width - 2 * int64_t(F->L.MsgLeft)));
    int64_t height = F->StackCards(width);
    if (r.Fixed) height = F->L.Scaled(r.Height);
    CheckBitmapSize(width, height, r.PixelBound);
    F->Width = Clamp32(width);
    F->Height = Clamp32(height);
    // Every avatar is read before anything is drawn.
    for (TCardGroup& g : F->Groups) {
        CheckDeadline();
        g.Face = TilePicture(*g.First, r.Font, F->L.FaceSize, true, F->UnreadPhotos);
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
    Card = std::make_unique<TPicCard>(msg, !r.Fixed, options);
    Width = Card->Width();
    Height = Card->Height();
    CheckBitmapSize(Width, Height, r.PixelBound);
    Cards = {{0, Height}};
    return true;
}

void TThreadCard::TState::GroupMessages() {
    const TThreadRequest& r = Request;
    const QDateTime now = r.Card.Moment ? *r.Card.Moment : Now();
    for (const TThreadMessage& m : r.Messages) {
        CheckDeadline();
        if (Groups.empty() || !SameSender(*Groups.back().First, m)) {
            TCardGroup g;
            g.First = &m;
            g.Date = DateTimeToStr(m.Moment ? *m.Moment : now);
            Groups.push_back(std::move(g));
        }
        TBody body;
        if (m.Reply) body.Reply.emplace(*m.Reply, r.Font, L, r.Card.Palette);
        body.Text = std::make_unique<TRichText>(m.Text, m.Entities, r.Font, L, r.Card.Palette);
        Groups.back().Bodies.push_back(std::move(body));
    }
}

int64_t TThreadCard::TState::AdaptiveWidth() {
    const TThreadRequest& r = Request;
    const qreal wrap =
        qreal(std::max<int64_t>(1, int64_t(L.Scaled(r.Width)) - 2 * int64_t(L.MsgLeft)));
    std::vector<int64_t> heads;
    heads.reserve(Groups.size());
    for (const TCardGroup& g : Groups)
        heads.push_back(HeadWidth(g.First->Nick, g.First->Sign, g.Date, r.Font, L));
    const int64_t widestHead = *std::max_element(heads.begin(), heads.end());
    // Where no header is wider than the wrap, the bodies are drawn no wider
    // than they are laid out at here, so their heights here are at most
    // their last ones: a thread whose pixels pass the bound already is
    // refused before the rest of it is laid out.
    const bool heightsHold = widestHead <= int64_t(wrap) + 2 * L.MsgLeft;
    int64_t width = 0, lowest = 0;
    for (size_t k = 0; k < Groups.size(); ++k) {
        width = std::max(width, heads[k]);
        int64_t h = L.MsgTop + L.Scaled(CardBottom);
        for (TBody& b : Groups[k].Bodies) {
            qreal widest = b.Text->LayOut(wrap);
            if (b.Reply) widest = std::max(widest, std::min(wrap, b.Reply->Width()));
            width = std::max<int64_t>(width, int64_t(std::ceil(widest)) + 2 * L.MsgLeft);
            h += b.Text->Height() + (b.Reply ? b.Reply->Height() : 0);
        }
        lowest += h + (k ? L.Scaled(ThreadCardGap) : 0);
        if (heightsHold) CheckBitmapSize(std::max<int64_t>(width, 1), lowest, r.PixelBound);
    }
    return width;
}

int64_t TThreadCard::TState::StackCards(int64_t width) {
    int64_t height = 0;
    for (TCardGroup& g : Groups) {
        CheckDeadline();
        int64_t h = L.MsgTop;
        for (size_t i = 0; i < g.Bodies.size(); ++i) {
            TBody& b = g.Bodies[i];
            b.Text->LayOut(Content);
            b.Height = b.Text->Height() + (b.Reply ? b.Reply->Height() : 0);
            h += b.Height + (i ? L.Scaled(ThreadMessageGap) : 0);
        }
        h += L.Scaled(CardBottom);
        g.Height = Clamp32(std::max<int64_t>(h, int64_t(L.FaceY) + L.FaceSize + L.FaceY));
        if (!Cards.empty()) height += L.Scaled(ThreadCardGap);
        Cards.emplace_back(Clamp32(height), g.Height);
        height += g.Height;
        // A thread of many messages is refused as soon as it passes the bound.
        CheckBitmapSize(std::max<int64_t>(width, 1), height, Request.PixelBound);
    }
    return height;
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

std::unique_ptr<TBitmap> TThreadCard::Draw() const {
    const TThreadRequest& r = F->Request;
    const TCardLayout& L = F->L;
    const TCardPalette& P = r.Card.Palette;
    auto picture = std::make_unique<TBitmap>();
    if (F->Card) {
        picture->SetSize(F->Width, F->Height);
        F->Card->DrawRows(*picture, 0);
    } else {
        picture->SetSize(F->Width, F->Height, P.Corner);
        TCanvas& c = picture->Canvas();
        for (size_t k = 0; k < F->Groups.size(); ++k) {
            CheckDeadline();
            const TCardGroup& g = F->Groups[k];
            const int32_t top = F->Cards[k].first;
            DrawMessageCard(c, TRect{0, top, F->Width, Clamp32(int64_t(top) + g.Height)},
                            g.First->Nick, g.First->Sign, QString(), r.Font, g.Date, L, P);
            DrawTile(c, L.FaceX, Clamp32(int64_t(top) + L.FaceY), L.FaceSize, g.Face, L, P);
            QPainter p(&picture->Image());
            p.setClipRect(QRect(0, top, F->Width, g.Height));
            qreal y = top + L.MsgTop;
            for (const TBody& b : g.Bodies) {
                if (b.Reply) {
                    b.Reply->Draw(p, L.MsgLeft, y, F->Content);
                    y += b.Reply->Height();
                }
                b.Text->Draw(p, L.MsgLeft, y, F->Content);
                y += b.Text->Height() + L.Scaled(ThreadMessageGap);
            }
        }
    }
    if (!PlainLook(r.Look)) PaintOutside(*picture, F->Cards, L, r.Look, P.Corner);
    return picture;
}

std::unique_ptr<TBitmap> BuildThread(const TThreadRequest& Request) {
    return TThreadCard(Request).Draw();
}
