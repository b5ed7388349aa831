// Font faces: the Windows names users type or inherit, mapped to installed
// equivalents, with emoji and fallback glyphs from other fonts.
#pragma once

#include <QFont>
#include <QString>

// The installed face that stands in for a face name; names not in the table
// are returned as they are, an empty name gives the default face.
QString SubstituteFace(const QString& face);

// A regular font of the face at a character height in pixels.
QFont ResolveFont(const QString& face, int pixelHeight);
