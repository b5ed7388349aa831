#include "AvatarCache.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QMutex>

#include <sys/stat.h>

#include <algorithm>

QImage LoadCoveredPicture(const QString& path, int32_t side) {
    // Sampled to the square's side across the shorter side (a very long
    // picture no longer than 16 squares), then its middle square taken. A
    // file whose headers do not say its size, or say another than its
    // pixels have, still gives a square: the middle of what was read.
    const QSize whole = PictureFileSize(path);
    TSampling sampling{side, side};
    if (!whole.isEmpty()) {
        const int64_t shorter = std::min(whole.width(), whole.height());
        const auto across = [&](int64_t length) {
            return int32_t(
                std::min<int64_t>(16 * int64_t(side), (length * side + shorter - 1) / shorter));
        };
        sampling = {across(whole.width()), across(whole.height())};
    }
    const QImage sampled = LoadPictureFile(path, sampling);
    const int square = std::min(sampled.width(), sampled.height());
    if (sampled.width() == sampled.height()) return sampled;
    return sampled.copy((sampled.width() - square) / 2, (sampled.height() - square) / 2, square,
                        square);
}

namespace {

// Uploads up to this size are known by a hash of their bytes.
constexpr off_t MaxKeyedUploadBytes = 256 << 10;

} // namespace

QImage LoadAvatarPicture(const QString& path, TSampling sampling, bool cover) {
    const auto load = [&] {
        return cover ? LoadCoveredPicture(path, sampling.Width) : LoadPictureFile(path, sampling);
    };
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return load(); // raises the file's own error
    const QString sampled = QStringLiteral("|%1x%2%3")
                                .arg(sampling.Width)
                                .arg(sampling.Height)
                                .arg(cover ? QStringLiteral("|cover") : QString());
    QString key;
    if (st.st_nlink == 0) {
        // A file no name leads to (an upload held in memory) is known by its
        // bytes: a bot sends its users' same photos again and again. A large
        // one is not read twice to be known.
        if (st.st_size > MaxKeyedUploadBytes) return load();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return load();
        key = QStringLiteral("bytes|") +
              QString::fromLatin1(
                  QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()) +
              sampled;
    } else {
        key = QStringLiteral("%1|%2|%3|%4|%5.%6")
                  .arg(path)
                  .arg(st.st_dev)
                  .arg(st.st_ino)
                  .arg(st.st_size)
                  .arg(st.st_mtim.tv_sec)
                  .arg(st.st_mtim.tv_nsec) +
              sampled;
    }
    static QMutex lock;
    static QHash<QString, QImage> known;
    {
        const QMutexLocker locker(&lock);
        const auto it = known.constFind(key);
        if (it != known.constEnd()) return *it;
    }
    QImage image = load();
    const QMutexLocker locker(&lock);
    if (known.size() >= 64) known.clear();
    known.insert(key, image);
    return image;
}
