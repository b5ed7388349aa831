#include "AvatarCache.h"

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

QImage LoadAvatarPicture(const QString& path, TSampling sampling, bool cover) {
    const auto load = [&] {
        return cover ? LoadCoveredPicture(path, sampling.Width) : LoadPictureFile(path, sampling);
    };
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return load(); // raises the file's own error
    // A file no name leads to (an upload held in memory) never recurs: kept,
    // it would only push out the avatars that do.
    if (st.st_nlink == 0) return load();
    const QString key = QStringLiteral("%1|%2|%3|%4|%5.%6|%7x%8%9")
                            .arg(path)
                            .arg(st.st_dev)
                            .arg(st.st_ino)
                            .arg(st.st_size)
                            .arg(st.st_mtim.tv_sec)
                            .arg(st.st_mtim.tv_nsec)
                            .arg(sampling.Width)
                            .arg(sampling.Height)
                            .arg(cover ? QStringLiteral("|cover") : QString());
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
