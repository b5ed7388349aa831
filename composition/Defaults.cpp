#include "Defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace Defaults {

QString HomeUrl() {
    return QStringLiteral(MARVOLET_HOME_URL);
}

QString HomePageWithVersion() {
    return HomeUrl() + QStringLiteral("?v=Marvolet1.0");
}

QStringList MessageLines() {
    return {QStringLiteral("欢迎光临"), HomeUrl()};
}

QString AssetFolder() {
    // The executable's own path with links resolved, so a link to it in
    // another folder still finds the assets beside the real file.
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    const QString real =
        exe.canonicalFilePath().isEmpty() ? exe.absoluteFilePath() : exe.canonicalFilePath();
    return QFileInfo(real).absolutePath() + QStringLiteral("/素材/");
}

QString AvatarPath() {
    return AssetFolder() + QStringLiteral("avatar.bmp");
}

} // namespace Defaults
