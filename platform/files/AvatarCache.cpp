#include "AvatarCache.h"

#include <QFile>
#include <QHash>
#include <QMutex>

#include <sys/stat.h>

QImage LoadAvatarPicture(const QString& path, TSampling sampling) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return LoadPictureFile(path, sampling); // raises the file's own error
    // A file no name leads to (an upload held in memory) never recurs: kept,
    // it would only push out the avatars that do.
    if (st.st_nlink == 0) return LoadPictureFile(path, sampling);
    const QString key = QStringLiteral("%1|%2|%3|%4|%5.%6|%7x%8")
                            .arg(path)
                            .arg(st.st_dev)
                            .arg(st.st_ino)
                            .arg(st.st_size)
                            .arg(st.st_mtim.tv_sec)
                            .arg(st.st_mtim.tv_nsec)
                            .arg(sampling.Width)
                            .arg(sampling.Height);
    static QMutex lock;
    static QHash<QString, QImage> known;
    {
        const QMutexLocker locker(&lock);
        const auto it = known.constFind(key);
        if (it != known.constEnd()) return *it;
    }
    QImage image = LoadPictureFile(path, sampling);
    const QMutexLocker locker(&lock);
    if (known.size() >= 64) known.clear();
    known.insert(key, image);
    return image;
}
