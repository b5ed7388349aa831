/*
 * Turns a face name and a pixel height into the QFont that text is drawn with. A name goes through
 * the substitution table first, then the font database, and ends at one default face when neither
 * knows it. Both public font makers end in PlainFont, so text and emoji share weight, kerning and
 * anti-aliasing settings.
 */
#include "Fonts.h"

#include <QFontDatabase>
#include <QHash>
#include <QMutex>
#include <QStringList>

#include <array>

namespace {

struct TSubstitute {
    const char16_t* Face;
    const char16_t* Installed;
};

// Windows faces and the Debian faces whose metrics and look are closest.
constexpr std::array<TSubstitute, 9> Substitutes{{
    {u"宋体", u"AR PL UMing CN"},
    {u"SimSun", u"AR PL UMing CN"},
    {u"新宋体", u"AR PL UMing CN"},
    {u"NSimSun", u"AR PL UMing CN"},
    {u"黑体", u"WenQuanYi Zen Hei"},
    {u"SimHei", u"WenQuanYi Zen Hei"},
    {u"微软雅黑", u"WenQuanYi Zen Hei"},
    {u"Microsoft YaHei", u"WenQuanYi Zen Hei"},
    {u"MS Sans Serif", u"DejaVu Sans"},
}};

const QString DefaultInstalledFace = QStringLiteral("AR PL UMing CN");
const QString EmojiFace = QStringLiteral("Noto Color Emoji");

QString FromTable(const QString& name) {
    for (const TSubstitute& s : Substitutes)
        if (name.compare(QString::fromUtf16(s.Face), Qt::CaseInsensitive) == 0)
            return QString::fromUtf16(s.Installed);
    return {};
}

} // namespace

QString SubstituteFace(const QString& face) {
    const QString name = face.trimmed();
    if (name.isEmpty()) return DefaultInstalledFace;
    const QString mapped = FromTable(name);
    if (!mapped.isEmpty()) return mapped;
    // Asking the font database is costly; every thread shares the answers.
    static QMutex lock;
    static QHash<QString, QString> known;
    // Held across the database query as well, so two threads asking for the same new name query it
    // once.
    const QMutexLocker locker(&lock);
    const auto it = known.constFind(name);
    if (it != known.constEnd()) return *it;
    // A missing face is remembered too, as the default; names differing only in case get entries
    // of their own.
    const QString installed = QFontDatabase::hasFamily(name) ? name : DefaultInstalledFace;
    known.insert(name, installed);
    return installed;
}

namespace {

QFont PlainFont(const QStringList& families, int pixelHeight) {
    QFont font;
    font.setFamilies(families);
    // Qt ignores a pixel size of zero or less, so such heights become 1.
    font.setPixelSize(std::max(pixelHeight, 1));
    font.setWeight(QFont::Normal);
    font.setStyle(QFont::StyleNormal);
    font.setUnderline(false);
    font.setStrikeOut(false);
    font.setKerning(true);
    font.setStyleStrategy(QFont::NoSubpixelAntialias);
    return font;
}

} // namespace

QFont ResolveFont(const QString& face, int pixelHeight) {
    return PlainFont({SubstituteFace(face)}, pixelHeight);
}

QFont EmojiFont(int pixelHeight) {
    return PlainFont({EmojiFace}, pixelHeight);
}
