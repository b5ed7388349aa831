// Without libFuzzer: runs the target once for every file in the folders or
// files named on the command line.
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool Replay(const QString& path, int& count) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        return false;
    }
    const QByteArray bytes = file.readAll();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.constData()),
                           size_t(bytes.size()));
    ++count;
    return true;
}

} // namespace

// Fails when anything named cannot be read, and when nothing was replayed,
// so a moved or empty folder never passes silently.
int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    int count = 0;
    bool ok = argc > 1;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (QFileInfo(arg).isDir()) {
            QDirIterator it(arg, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                ok = Replay(it.next(), count) && ok;
        } else {
            ok = Replay(arg, count) && ok;
        }
    }
    std::printf("replayed %d inputs\n", count);
    if (count == 0) std::fprintf(stderr, "nothing was replayed\n");
    return ok && count > 0 ? 0 : 1;
}
