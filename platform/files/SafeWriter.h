// The safe writer: a whole file replaces its target only once all of it is
// written, and a target is found as the kernel finds it.
#pragma once

#include "FileDescriptor.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <sys/stat.h>
#include <utility>

// Where a file is to be written: the folder that finally holds it, open,
// and its name there, every symbolic link on the way resolved. The target
// need not exist.
struct TWriteTarget {
    std::shared_ptr<TFd> Folder;
    QByteArray Name;
    QString FullPath; // the real path, for messages
    bool Exists = false;
    struct stat Status {}; // of the existing file
    // An existing file that is not a regular one (a device, FIFO, pipe or
    // socket), opened as a path only.
    std::shared_ptr<TFd> Special;
};

// The target a path names; links are followed as the kernel follows them
// (a relative link from the folder that holds it), and a dangling one names
// the file it would create. EFCreateError when no folder holds it.
TWriteTarget ResolveTarget(const QString& path);

// A folder that outputs are kept beneath: no path below it, through ".."
// or a symbolic link, leads out of it.
class TOutputFolder {
public:
    // Makes the folder when it is missing; EFCreateError otherwise.
    explicit TOutputFolder(const QString& path);
    const QString& Path() const { return FPath; }
    // The target of a relative path beneath the folder, its missing folders
    // made. EFCreateError when the path or a link on it leads outside, or a
    // link names no file.
    TWriteTarget Resolve(const QString& relative) const;

private:
    QString FPath;
    TFd FFolder;
};

// Writes a whole file safely. A regular file is written to an anonymous
// file in its folder (or, where the file system has none, a hidden
// ".marvolet-*.tmp" one, removed on any failure), which replaces it
// atomically once all of it is written, so a failure or a kill never
// truncates it; it keeps its mode, owner and group. Where a replace cannot
// keep them (another owner, a folder the user may not write, other hard
// links), the content is made aside first and then copied into the file in
// place. A device, FIFO or socket is written into, never replaced; write
// then gets a sequential device. A file the user may not write is refused
// as a direct write would be. EFCreateError with the full path and the
// system's reason when the file cannot be made; EWriteError when writing
// fails or write raises it; any other exception of write passes through,
// and nothing is left behind.
// With durable false the data is not forced to the disk before the rename:
// a killed process still leaves the old file or the whole new one, but a
// power cut may not; the caller then syncs many files at once.
void SaveFileSafely(const TWriteTarget& target, const std::function<void(QIODevice& out)>& write,
                    bool durable = true);
void SaveFileSafely(const QString& path, const std::function<void(QIODevice& out)>& write,
                    bool durable = true);
void SaveBytesToFile(const QString& path, const QByteArray& bytes);

namespace Testing {
// Makes the safe writer act as on a file system without anonymous files.
void SetNamedTemporaries(bool named);
} // namespace Testing
