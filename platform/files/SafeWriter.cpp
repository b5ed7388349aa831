#include "SafeWriter.h"

#include "Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> NamedTemporaries{false};

QByteArray Native(const QString& path) {
    return QFile::encodeName(path);
}

// The path a descriptor's file has now.
QString RealPathOf(int fd) {
    char real[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(self.constData(), real, sizeof real - 1);
    return n > 0 ? QFile::decodeName(QByteArray(real, int(n))) : QString();
}

QString JoinPath(const QString& folder, const QByteArray& name) {
    return (folder.endsWith(u'/') ? folder : folder + u'/') + QFile::decodeName(name);
}

// A path split at its last slash: the folder ("" for none) and the name.
std::pair<QByteArray, QByteArray> SplitLast(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) return {QByteArray(), path};
    return {slash == 0 ? QByteArray("/") : path.left(slash), path.mid(slash + 1)};
}

bool IsPlainName(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

TFd OpenFolder(int at, const QByteArray& path) {
    return TFd(
        ::openat(at, path.isEmpty() ? "." : path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The target of a name in a folder; shown by its real path once a link led
// there, otherwise as it was named.
TWriteTarget MakeTarget(TFd folder, const QByteArray& name, const QString& shownPath,
                        bool followed) {
    TWriteTarget target;
    const QString real = followed ? RealPathOf(folder.Get()) : QString();
    target.FullPath = real.isEmpty() ? shownPath : JoinPath(real, name);
    if (!IsPlainName(name)) throw FileCreateError(target.FullPath, SysErrorMessage(EISDIR));
    if (::fstatat(folder.Get(), name.constData(), &target.Status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(target.Status.st_mode))
            throw FileCreateError(target.FullPath, SysErrorMessage(EISDIR));
        target.Exists = true;
        if (!S_ISREG(target.Status.st_mode) && !S_ISLNK(target.Status.st_mode))
            target.Special = std::make_shared<TFd>(
                ::openat(folder.Get(), name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    } else if (errno != ENOENT) {
        throw FileCreateError(target.FullPath, SysErrorMessage(errno));
    }
    target.Folder = std::make_shared<TFd>(std::move(folder));
    target.Name = name;
    return target;
}

// openat2 with RESOLVE_BENEATH where the kernel has it; elsewhere a walk
// that follows no link at all.
int OpenBeneath(int root, const QByteArray& relative, int flags) {
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, relative.constData(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    TFd at(::dup(root));
    const QList<QByteArray> parts = relative.split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (!IsPlainName(parts[i])) return errno = EXDEV, -1;
        const bool last = i + 1 == parts.size();
        TFd next(::openat(at.Get(), parts[i].constData(),
                          (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return errno == ELOOP ? (errno = EXDEV, -1) : -1;
        at = std::move(next);
    }
    return ::dup(at.Get());
}

} // namespace

TWriteTarget ResolveTarget(const QString& path) {
    const QString shown = QFileInfo(path).absoluteFilePath();
    {
        // What the kernel finds there, magic links (/dev/stdout) included.
        auto special = std::make_shared<TFd>(::open(Native(shown).constData(), O_PATH | O_CLOEXEC));
        struct stat st {};
        if (*special && ::fstat(special->Get(), &st) == 0 && !S_ISREG(st.st_mode) &&
            !S_ISDIR(st.st_mode)) {
            TWriteTarget target;
            target.FullPath = shown;
            target.Exists = true;
            target.Status = st;
            target.Special = std::move(special);
            return target;
        }
    }
    auto [folderPath, name] = SplitLast(Native(shown));
    TFd folder = OpenFolder(AT_FDCWD, folderPath);
    if (!folder) throw FileCreateError(shown, SysErrorMessage(errno));
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (!IsPlainName(name) ||
            ::fstatat(folder.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode))
            return MakeTarget(std::move(folder), name, shown, hops > 0);
        if (hops == 40) throw FileCreateError(shown, SysErrorMessage(ELOOP));
        char link[PATH_MAX];
        const ssize_t n = ::readlinkat(folder.Get(), name.constData(), link, sizeof link - 1);
        if (n <= 0) throw FileCreateError(shown, SysErrorMessage(n < 0 ? errno : ENOENT));
        // The link is read from the folder that holds it, as the kernel reads it.
        auto [linkFolder, linkName] = SplitLast(QByteArray(link, int(n)));
        if (!linkFolder.isEmpty()) {
            TFd next = OpenFolder(folder.Get(), linkFolder);
            if (!next) throw FileCreateError(shown, SysErrorMessage(errno));
            folder = std::move(next);
        }
        name = linkName;
    }
}

TOutputFolder::TOutputFolder(const QString& path) : FPath(QFileInfo(path).absoluteFilePath()) {
    errno = 0;
    if (!QDir().mkpath(FPath))
        throw FileCreateError(FPath, SysErrorMessage(errno ? errno : EACCES));
    FFolder = OpenFolder(AT_FDCWD, Native(FPath));
    if (!FFolder) throw FileCreateError(FPath, SysErrorMessage(errno));
}

TWriteTarget TOutputFolder::Resolve(const QString& relative) const {
    const QByteArray path = Native(relative);
    const QString shown = JoinPath(FPath, path);
    auto outside = [&] {
        return EConvertError(
            QStringLiteral("the output '%1' leads outside the output folder").arg(relative));
    };
    auto fail = [&](int error) {
        if (error == EXDEV || error == ELOOP) throw outside();
        throw FileCreateError(shown, SysErrorMessage(error));
    };
    const QList<QByteArray> parts = path.split('/');
    for (const QByteArray& part : parts)
        if (!IsPlainName(part)) throw outside();
    // Each folder on the way, made where it is missing.
    TFd folder(::dup(FFolder.Get()));
    QByteArray prefix;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        prefix += (prefix.isEmpty() ? "" : "/") + parts[i];
        TFd next(OpenBeneath(FFolder.Get(), prefix, O_PATH | O_DIRECTORY));
        if (!next && errno == ENOENT) {
            if (::mkdirat(folder.Get(), parts[i].constData(), 0777) != 0 && errno != EEXIST)
                fail(errno);
            next = TFd(OpenBeneath(FFolder.Get(), prefix, O_PATH | O_DIRECTORY));
        }
        if (!next) fail(errno);
        folder = std::move(next);
    }
    // A batch writes only its own pictures: a name that is another file's
    // too (a hard link, perhaps to one outside) or a device, FIFO or socket
    // is refused, never written through.
    const auto own = [&](TWriteTarget target) {
        if (target.Exists && !S_ISREG(target.Status.st_mode))
            throw EConvertError(
                QStringLiteral("the output '%1' is not a regular file").arg(relative));
        if (target.Exists && target.Status.st_nlink > 1)
            throw EConvertError(
                QStringLiteral("the output '%1' is a hard link to another file").arg(relative));
        return target;
    };
    struct stat st {};
    if (::fstatat(folder.Get(), parts.last().constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
        return own(MakeTarget(std::move(folder), parts.last(), shown, false));
    // A link is followed only while it stays beneath, and only to a file.
    const TFd file(OpenBeneath(FFolder.Get(), path, O_PATH));
    if (!file && errno == ENOENT)
        throw EConvertError(
            QStringLiteral("the output '%1' is a symbolic link to no file").arg(relative));
    if (!file) fail(errno);
    auto [realFolder, realName] = SplitLast(Native(RealPathOf(file.Get())));
    TFd holder = OpenFolder(AT_FDCWD, realFolder);
    if (!holder) fail(errno);
    return own(MakeTarget(std::move(holder), realName, shown, true));
}

namespace {

// Where the content is made before it reaches the target: removed when it
// is not committed, whatever ends the write.
class TTemporary {
public:
    // Beside the target, to replace it by a rename.
    TTemporary(int folder, const QString& fullPath) : FFolder(folder) {
        if (!NamedTemporaries)
            FFd = TFd(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (FFd) return;
        if (!NamedTemporaries && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw FileCreateError(fullPath, SysErrorMessage(errno));
        for (int attempt = 0; !FFd; ++attempt) {
            FName = HiddenName();
            FFd = TFd(
                ::openat(folder, FName.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!FFd) {
                FName.clear();
                if (errno != EEXIST || attempt > 16)
                    throw FileCreateError(fullPath, SysErrorMessage(errno));
            }
        }
    }
    // Apart from it, for a copy into it in place.
    explicit TTemporary(const QString& fullPath) {
        FFd =
            TFd(::open(Native(QDir::tempPath()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!FFd) FFd = TFd(::memfd_create("marvolet-card", MFD_CLOEXEC));
        if (!FFd) throw FileCreateError(fullPath, SysErrorMessage(errno));
    }
    ~TTemporary() {
        if (!FName.isEmpty()) ::unlinkat(FFolder, FName.constData(), 0);
    }
    TTemporary(const TTemporary&) = delete;
    TTemporary& operator=(const TTemporary&) = delete;

    int Fd() const { return FFd.Get(); }

    // Gives the file the target's name, replacing what is there.
    void Commit(const QByteArray& name, bool replaces, const QString& fullPath) {
        if (FName.isEmpty()) {
            // An anonymous file: the target's own name when there is none
            // yet, otherwise a hidden one that then replaces the target.
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(FFd.Get());
            if (!replaces && ::linkat(AT_FDCWD, self.constData(), FFolder, name.constData(),
                                      AT_SYMLINK_FOLLOW) == 0)
                return;
            for (int attempt = 0; FName.isEmpty(); ++attempt) {
                const QByteArray hidden = HiddenName();
                if (::linkat(AT_FDCWD, self.constData(), FFolder, hidden.constData(),
                             AT_SYMLINK_FOLLOW) == 0)
                    FName = hidden;
                else if (errno != EEXIST || attempt > 16)
                    throw StreamWriteError(PathReason(fullPath, errno));
            }
        }
        if (::renameat(FFolder, FName.constData(), FFolder, name.constData()) != 0)
            throw StreamWriteError(PathReason(fullPath, errno));
        FName.clear();
    }

private:
    // A hidden name that fits any file system's name limit.
    static QByteArray HiddenName() {
        return ".marvolet-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36) +
               ".tmp";
    }

    int FFolder = AT_FDCWD;
    TFd FFd;
    QByteArray FName; // the temporary's name; none while it is anonymous
};

bool InMyGroups(gid_t gid) {
    if (gid == ::getegid()) return true;
    gid_t groups[NGROUPS_MAX];
    const int n = ::getgroups(NGROUPS_MAX, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == gid) return true;
    return false;
}

// Whether a new file renamed over the existing one keeps all it had: its
// owner and group, and the other names it has; and the folder lets us.
bool ReplaceKeepsAll(int folder, const struct stat& st) {
    const bool root = ::geteuid() == 0;
    return st.st_nlink == 1 && (root || (st.st_uid == ::geteuid() && InMyGroups(st.st_gid))) &&
           ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

// Runs the write onto a descriptor, flushed, with the file's path in errors.
void WriteOnto(int fd, const QString& fullPath, const std::function<void(QIODevice& out)>& write) {
    QFile out;
    out.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
    errno = 0;
    try {
        write(out);
    } catch (const EWriteError&) {
        throw StreamWriteError(PathReason(fullPath, errno ? errno : EIO));
    }
    if (!out.flush() || out.error() != QFileDevice::NoError)
        throw StreamWriteError(PathReason(fullPath, errno ? errno : EIO));
}

void CopyInPlace(int from, const TWriteTarget& target, bool durable) {
    const TFd to(
        ::openat(target.Folder->Get(), target.Name.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) throw FileCreateError(target.FullPath, SysErrorMessage(errno));
    const off_t size = ::lseek(from, 0, SEEK_END);
    if (size < 0 || ::lseek(from, 0, SEEK_SET) != 0)
        throw StreamWriteError(PathReason(target.FullPath, errno));
    char buffer[1 << 16];
    for (off_t done = 0; done < size;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) throw StreamWriteError(PathReason(target.FullPath, n < 0 ? errno : EIO));
        for (ssize_t put = 0; put < n;) {
            const ssize_t m = ::write(to.Get(), buffer + put, size_t(n - put));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) throw StreamWriteError(PathReason(target.FullPath, m < 0 ? errno : EIO));
            put += m;
        }
        done += n;
    }
    if (::ftruncate(to.Get(), size) != 0 || (durable && ::fsync(to.Get()) != 0))
        throw StreamWriteError(PathReason(target.FullPath, errno));
}

} // namespace

void SaveFileSafely(const TWriteTarget& target, const std::function<void(QIODevice& out)>& write,
                    bool durable) {
    const QString& fullPath = target.FullPath;
    if (target.Special) {
        // A device, FIFO or pipe is written into, as cp writes into it.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(target.Special->Get());
        const TFd fd(*target.Special ? ::open(self.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC)
                                     : -1);
        if (!fd) throw FileCreateError(fullPath, SysErrorMessage(errno));
        WriteOnto(fd.Get(), fullPath, write);
        return;
    }
    const int folder = target.Folder->Get();
    // Renaming needs only the folder's permission; the file's own decides.
    if (target.Exists && ::faccessat(folder, target.Name.constData(), W_OK, AT_EACCESS) != 0)
        throw FileCreateError(fullPath, SysErrorMessage(errno));
    if (target.Exists && !ReplaceKeepsAll(folder, target.Status)) {
        TTemporary aside(fullPath);
        WriteOnto(aside.Fd(), fullPath, write);
        CopyInPlace(aside.Fd(), target, durable);
        return;
    }

    TTemporary file(folder, fullPath);
    if (target.Exists) {
        if (::fchown(file.Fd(), target.Status.st_uid, target.Status.st_gid) != 0 ||
            ::fchmod(file.Fd(), target.Status.st_mode & 07777) != 0)
            throw StreamWriteError(PathReason(fullPath, errno));
    }
    WriteOnto(file.Fd(), fullPath, write);
    if (durable && ::fsync(file.Fd()) != 0) throw StreamWriteError(PathReason(fullPath, errno));
    file.Commit(target.Name, target.Exists, fullPath);
    if (!durable) return;
    const TFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.Get());
}

void SaveFileSafely(const QString& path, const std::function<void(QIODevice& out)>& write,
                    bool durable) {
    SaveFileSafely(ResolveTarget(path), write, durable);
}

void SaveBytesToFile(const QString& path, const QByteArray& bytes) {
    SaveFileSafely(path, [&](QIODevice& out) {
        if (out.write(bytes) != bytes.size()) throw StreamWriteError();
    });
}

void Testing::SetNamedTemporaries(bool named) {
    NamedTemporaries = named;
}
