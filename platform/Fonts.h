// Font faces: the Windows names users type or inherit, mapped to installed
// equivalents, with emoji and fallback glyphs from other fonts.
#pragma once

#include <QFont>
#include <QString>

// The face drawn for a face name: names in the substitution table map to
// their installed equivalents; an empty name, or one no installed font has,
// draws as the default face 宋体 does, as the platform's font mapper falls
// back to its default face.
QString SubstituteFace(const QString& face);

// A regular font of the face at a character height in pixels.
QFont ResolveFont(const QString& face, int pixelHeight);

// The colour emoji font at a character height in pixels.
QFont EmojiFont(int pixelHeight);
