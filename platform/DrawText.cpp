#include "DrawText.h"

#include "Fonts.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

// The text's paragraphs; a line break at the very end starts no new line.
std::vector<QStringView> Paragraphs(const QString& text) {
    std::vector<QStringView> out;
    const QStringView all(text);
    qsizetype start = 0;
    const qsizetype n = all.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = all[i];
        if (c != u'\r' && c != u'\n') continue;
        out.push_back(all.mid(start, i - start));
        if (c == u'\r' && i + 1 < n && all[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    if (start < n) out.push_back(all.mid(start));
    return out;
}

// One laid-out paragraph and its lines.
struct TParagraph {
    std::unique_ptr<QTextLayout> Layout;
    int Lines = 0;
};

TParagraph LayOut(const QString& text, const QFont& font, bool wrap, qreal width) {
    TParagraph p;
    p.Layout = std::make_unique<QTextLayout>(text, font);
    QTextOption option;
    option.setWrapMode(wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    option.setUseDesignMetrics(false);
    p.Layout->setTextOption(option);
    p.Layout->setCacheEnabled(true);
    p.Layout->beginLayout();
    for (;;) {
        QTextLine line = p.Layout->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(wrap ? std::max<qreal>(width, 0) : std::numeric_limits<int>::max() / 4);
        ++p.Lines;
    }
    p.Layout->endLayout();
    return p;
}

} // namespace

int DrawTextW(TCanvas& canvas, const QString& text, TRect& rect, unsigned flags) {
    const QFont font = ResolveFont(canvas.Font.Name, canvas.Font.Height());
    const QFontMetrics metrics(font);
    const int cell = metrics.ascent() + metrics.descent();
    const bool wrap = flags & DT_WORDBREAK;
    const bool ellipsis = (flags & DT_WORD_ELLIPSIS) && !wrap;
    const bool measureOnly = flags & DT_CALCRECT;
    const qreal width = qreal(rect.Width());

    QImage& image = canvas.Owner().Image();
    const int64_t clipLeft = std::max<int64_t>(rect.Left, 0);
    const int64_t clipTop = std::max<int64_t>(rect.Top, 0);
    const int64_t clipRight = std::min<int64_t>(rect.Right, image.width());
    const int64_t clipBottom = std::min<int64_t>(rect.Bottom, image.height());
    const bool visible =
        !measureOnly && !image.isNull() && clipLeft < clipRight && clipTop < clipBottom;

    std::unique_ptr<QPainter> painter;
    if (visible) {
        painter = std::make_unique<QPainter>(&image);
        painter->setClipRect(QRect(int(clipLeft), int(clipTop), int(clipRight - clipLeft),
                                   int(clipBottom - clipTop)));
        painter->setFont(font);
        painter->setPen(QColor::fromRgb(canvas.Font.Color));
    }

    int64_t lines = 0;
    qreal widest = 0;
    for (const QStringView paragraph : Paragraphs(text)) {
        TParagraph p = LayOut(paragraph.toString(), font, wrap, width);
        if (ellipsis && p.Lines > 0 && p.Layout->lineAt(0).naturalTextWidth() > width) {
            const QString cut = metrics.elidedText(paragraph.toString(), Qt::ElideRight,
                                                   int(std::max<qreal>(width, 0)));
            p = LayOut(cut, font, false, width);
        }
        for (int i = 0; i < p.Lines; ++i, ++lines) {
            const QTextLine line = p.Layout->lineAt(i);
            widest = std::max(widest, line.naturalTextWidth());
            if (!painter) continue;
            const int64_t top = int64_t(rect.Top) + lines * cell;
            if (top >= clipBottom || top + cell <= clipTop) continue;
            if (canvas.BkMode == TBkMode::Opaque)
                painter->fillRect(QRectF(rect.Left, qreal(top), line.naturalTextWidth(), cell),
                                  QColor::fromRgb(canvas.Brush.Color));
            // Every line sits on the primary font's baseline, whatever
            // fallback fonts it holds.
            const qreal baseline = qreal(top) + metrics.ascent();
            line.draw(painter.get(), QPointF(rect.Left, baseline - line.ascent() - line.y()));
        }
    }

    const int64_t height = lines * cell;
    if (measureOnly) {
        rect.Bottom =
            int32_t(std::clamp<int64_t>(int64_t(rect.Top) + height, INT32_MIN, INT32_MAX));
        if (!wrap)
            rect.Right = int32_t(std::clamp<int64_t>(
                int64_t(rect.Left) + int64_t(std::ceil(widest)), INT32_MIN, INT32_MAX));
    }
    return int(std::min<int64_t>(height, INT32_MAX));
}
