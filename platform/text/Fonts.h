// Font faces: the Windows names users type or inherit, mapped to installed
// equivalents, with emoji and fallback glyphs from other fonts.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

// The face drawn for a face name: names in the substitution table map to
// their installed equivalents; an empty name, or one no installed font has,
// draws as the default face 宋体 does, as the platform's font mapper falls
// back to its default face.
QString SubstituteFace(const QString& face);

// A face as found: its installed family, the style a name asked for (a
// full name, a legacy family or "family style"), and whether any installed
// font has it. Every family name fontconfig lists for a font, in any
// language, finds it in every locale.
struct TFace {
    QString Family;
    QString Style;
    bool Found = true;
};
TFace FindFace(const QString& face);

// The names asked for since the last call that no installed font has,
// each once; what is drawn for them is the default face.
QStringList TakeMissingFaces();

// A regular font of the face at a character height in pixels.
QFont ResolveFont(const QString& face, int pixelHeight);

// The family fontconfig draws "sans-serif" in: a proportional face of
// many scripts.
QString SansFace();

// The colour emoji font at a character height in pixels.
QFont EmojiFont(int pixelHeight);
