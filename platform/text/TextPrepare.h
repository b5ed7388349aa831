// A text made ready for layout: cut into paragraphs, silent controls
// removed, lone surrogates replaced, and each emoji sequence replaced by one
// stand-in character that the emoji is drawn in place of.
#pragma once

#include "TextStyle.h"

#include <QString>
#include <QStringView>

#include <utility>
#include <vector>

// The text's paragraphs; a line break at the very end starts no new line.
std::vector<QStringView> Paragraphs(const QString& text);

// A paragraph ready for layout: silent controls removed, lone surrogates
// replaced, and every emoji sequence replaced by one stand-in character.
// Laying out the emoji font's glyphs makes Qt decode their bitmaps again and
// again; a stand-in of the sequence's width breaks lines as an emoji does
// (both are ideographic for line breaking), and the sequence is drawn in
// its place.
struct TPrepared {
    QString Text;
    std::vector<QString> Sequences;               // the distinct emoji sequences
    std::vector<std::pair<qsizetype, int>> Emoji; // stand-in position, sequence
    bool RightToLeft = false;                     // the paragraph's direction
    std::vector<TStyleSpan> Styles;               // the styled spans, in order
};

// The character that stands for an emoji sequence in a laid-out paragraph.
constexpr char16_t StandIn = u'\u4E00';

// With styles (one set for each code unit of the paragraph), the spans of
// the prepared text they style: a stand-in takes its sequence's first unit's.
TPrepared Prepare(QStringView paragraph, const uint16_t* styles = nullptr);
