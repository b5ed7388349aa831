#include "TestSupport.h"

#include <QDir>

QString BmpSuiteDir() {
    for (const char* candidate : {MARVOLET_BMPSUITE_DIR, "/work/shared/bmpsuite"}) {
        const QString dir = QString::fromUtf8(candidate);
        if (QDir(dir).exists(QStringLiteral("INDEX.md"))) return QDir(dir).absolutePath();
    }
    return {};
}
