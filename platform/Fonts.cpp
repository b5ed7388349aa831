#include "Fonts.h"

#include <QFontDatabase>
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

const QString EmojiFace = QStringLiteral("Noto Color Emoji");

} // namespace

QString SubstituteFace(const QString& face) {
    const QString name = face.trimmed();
    if (name.isEmpty()) return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    for (const TSubstitute& s : Substitutes)
        if (name.compare(QString::fromUtf16(s.Face), Qt::CaseInsensitive) == 0)
            return QString::fromUtf16(s.Installed);
    return name;
}

QFont ResolveFont(const QString& face, int pixelHeight) {
    QFont font;
    font.setFamilies({SubstituteFace(face), EmojiFace});
    font.setPixelSize(std::max(pixelHeight, 1));
    font.setWeight(QFont::Normal);
    font.setStyle(QFont::StyleNormal);
    font.setUnderline(false);
    font.setStrikeOut(false);
    font.setKerning(true);
    font.setStyleStrategy(QFont::NoSubpixelAntialias);
    return font;
}
