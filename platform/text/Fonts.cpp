#include "Fonts.h"

#include <QFontInfo>

#include <QFontDatabase>
#include <QHash>
#include <QMutex>
#include <QStringList>

#include <array>
#include <cstdlib>
#include <fontconfig/fontconfig.h>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

namespace {

// The fonts fontconfig lists for a name of one kind (FC_FAMILY or
// FC_FULLNAME), in any of its languages.
struct TListed {
    std::vector<QStringList> Families; // each font's family names
    std::vector<QString> Styles;       // and its first style name
    std::vector<int> Distance;         // from a regular upright face
};

TListed ListFonts(const char* kind, const QString& name) {
    TListed listed;
    FcPattern* pattern = FcPatternCreate();
    const QByteArray utf8 = name.toUtf8();
    FcPatternAddString(pattern, kind, reinterpret_cast<const FcChar8*>(utf8.constData()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_WEIGHT, FC_SLANT, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        QStringList families;
        FcChar8* value = nullptr;
        for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &value) == FcResultMatch;
             ++k)
            families << QString::fromUtf8(reinterpret_cast<const char*>(value));
        QString style;
        if (FcPatternGetString(fonts->fonts[i], FC_STYLE, 0, &value) == FcResultMatch)
            style = QString::fromUtf8(reinterpret_cast<const char*>(value));
        int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
        FcPatternGetInteger(fonts->fonts[i], FC_WEIGHT, 0, &weight);
        FcPatternGetInteger(fonts->fonts[i], FC_SLANT, 0, &slant);
        listed.Families.push_back(families);
        listed.Styles.push_back(style);
        listed.Distance.push_back(std::abs(weight - FC_WEIGHT_REGULAR) + 4 * slant);
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return listed;
}

// No installed family or style name is longer than these; a longer name is
// looked up no further.
constexpr qsizetype MaxFaceChars = 256;
constexpr qsizetype MaxStyleChars = 64;
// Names kept, and missing ones waiting to be reported, at most.
constexpr qsizetype MaxKnownFaces = 256;
constexpr qsizetype MaxMissingFaces = 16;

// The installed face a name gives: a family name in any language, a legacy
// family (which also names a style), a full name, or a family and a style.
std::optional<TFace> FindInstalled(const QString& name) {
    if (QFontDatabase::hasFamily(name)) return TFace{name, {}, true};
    for (const char* kind : {FC_FAMILY, FC_FULLNAME}) {
        const TListed listed = ListFonts(kind, name);
        if (listed.Families.empty()) continue;
        // The most regular face of those named.
        size_t best = 0;
        for (size_t i = 1; i < listed.Distance.size(); ++i)
            if (listed.Distance[i] < listed.Distance[best]) best = i;
        for (const QString& family : listed.Families[best]) {
            if (!QFontDatabase::hasFamily(family)) continue;
            // A name that picks only some of its family's faces names a style too.
            const bool some = kind == std::string_view(FC_FULLNAME) ||
                              ListFonts(FC_FAMILY, family).Families.size() > listed.Families.size();
            return TFace{family, some ? listed.Styles[best] : QString(), true};
        }
    }
    // A family followed by one of its styles; a style is a few words, so
    // only the last spaces are tried.
    for (qsizetype space = name.lastIndexOf(u' ');
         space > 0 && name.size() - space <= MaxStyleChars;
         space = name.lastIndexOf(u' ', space - 1)) {
        const QString family = name.left(space).trimmed(), style = name.mid(space + 1).trimmed();
        if (!QFontDatabase::hasFamily(family)) continue;
        for (const QString& known : QFontDatabase::styles(family))
            if (known.compare(style, Qt::CaseInsensitive) == 0) return TFace{family, known, true};
    }
    return std::nullopt;
}

QMutex FacesLock;
QStringList NewlyMissing;

} // namespace

TFace FindFace(const QString& face) {
    QString name = face.trimmed();
    if (name.isEmpty()) return {DefaultInstalledFace, {}, true};
    const QString mapped = FromTable(name);
    if (!mapped.isEmpty()) return {mapped, {}, true};
    // Longer names are no installed face's: known and reported by their start.
    if (name.size() > MaxFaceChars) name = name.left(MaxFaceChars) + u'…';
    // Asking the font database is costly; every thread shares the answers.
    // The search itself holds no lock: another card need not wait for it.
    static QHash<QString, TFace> known;
    {
        const QMutexLocker locker(&FacesLock);
        const auto it = known.constFind(name);
        if (it != known.constEnd()) return *it;
    }
    TFace found = FindInstalled(name).value_or(TFace{DefaultInstalledFace, {}, false});
    const QMutexLocker locker(&FacesLock);
    if (known.contains(name)) return found; // another thread asked at the same time
    if (known.size() >= MaxKnownFaces) known.clear();
    known.insert(name, found);
    if (!found.Found && NewlyMissing.size() < MaxMissingFaces) NewlyMissing << name;
    return found;
}

QString SubstituteFace(const QString& face) {
    return FindFace(face).Family;
}

QStringList TakeMissingFaces() {
    const QMutexLocker locker(&FacesLock);
    return std::exchange(NewlyMissing, {});
}

namespace {

QFont PlainFont(const QStringList& families, int pixelHeight) {
    QFont font;
    font.setFamilies(families);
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
    const TFace found = FindFace(face);
    QFont font = PlainFont({found.Family}, pixelHeight);
    if (!found.Style.isEmpty()) font.setStyleName(found.Style);
    return font;
}

QString SansFace() {
    static const QString family = [] {
        QFont sans(QStringLiteral("sans-serif"));
        sans.setStyleHint(QFont::SansSerif);
        return QFontInfo(sans).family();
    }();
    return family;
}

QFont EmojiFont(int pixelHeight) {
    return PlainFont({EmojiFace}, pixelHeight);
}
