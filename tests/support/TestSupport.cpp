#include "TestSupport.h"

#include <QDir>

QString BmpSuiteDir() {
    // The corpus is named by the environment, or found beside the source tree.
    const QByteArray named = qgetenv("MARVOLET_BMPSUITE_DIR");
    const QString dir =
        named.isEmpty() ? QStringLiteral(MARVOLET_BMPSUITE_DIR) : QString::fromLocal8Bit(named);
    return QDir(dir).exists(QStringLiteral("INDEX.md")) ? QDir(dir).absolutePath() : QString();
}
