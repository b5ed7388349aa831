#include "TestSupport.h"

#include <QDir>

namespace {

// A corpus named by the environment, or found beside the source tree.
QString SuiteDir(const char* variable, const QString& fallback) {
    const QByteArray named = qgetenv(variable);
    const QString dir = named.isEmpty() ? fallback : QString::fromLocal8Bit(named);
    return QDir(dir).exists(QStringLiteral("INDEX.md")) ? QDir(dir).absolutePath() : QString();
}

} // namespace

QString BmpSuiteDir() {
    return SuiteDir("MARVOLET_BMPSUITE_DIR", QStringLiteral(MARVOLET_BMPSUITE_DIR));
}

QString PngSuiteDir() {
    return SuiteDir("MARVOLET_PNGSUITE_DIR", QStringLiteral(MARVOLET_PNGSUITE_DIR));
}
