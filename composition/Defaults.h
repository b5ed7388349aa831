// The values a new card starts from, shared by the window and the renderer.
#pragma once

#include <QString>
#include <QStringList>

namespace Defaults {

// Root of the maker's home page, ending in "/"; a build setting.
QString HomeUrl();
// The home page with the program's name and version as its query.
QString HomePageWithVersion();

inline const QString WidthText = QStringLiteral("400");
inline const QString HeightText = QStringLiteral("300");
inline const QString Nick = QStringLiteral("XXXX");
inline const QString Sign = QStringLiteral("人生总是起起伏伏，曲曲折折，但是未来终究是好的！");
inline const QString FontFace = QStringLiteral("宋体");
// The message's lines; each is followed by a line break.
QStringList MessageLines();

// "素材" beside the real executable, ending in a separator.
QString AssetFolder();
// "素材/avatar.bmp" beside the real executable.
QString AvatarPath();

} // namespace Defaults
