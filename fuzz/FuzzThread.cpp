// Any bytes as a thread's messages: read or refused within the bounds, every
// entity kept lies inside its text, and a thread read is measured and drawn
// (under a small picture bound) without fault.
#include "Errors.h"
#include "RecordReader.h"
#include "ThreadJob.h"

#include <QGuiApplication>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const QByteArray json(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (JsonShapeFault(json)) return 0;
    TRequestBounds bounds;
    bounds.Messages = 8;
    bounds.MessageChars = 512;
    bounds.Entities = 64;
    bounds.FieldChars = 64;
    TThreadRequest request;
    try {
        request.Messages = MessagesOfJson(
            QJsonDocument::fromJson(json).array(),
            [](const QJsonObject&, TThreadMessage& m) { m.InitialTile = true; }, bounds);
    } catch (const Exception&) {
        return 0;
    }
    for (const TThreadMessage& m : request.Messages) {
        // A plain text's line breaks become CR LF, as the card takes them.
        if (m.Text.size() > 2 * bounds.MessageChars || m.Entities.size() > size_t(bounds.Entities))
            std::abort();
        for (const TEntity& e : m.Entities)
            if (e.Offset < 0 || e.Length <= 0 || e.Offset > m.Text.size() - e.Length) std::abort();
    }
    request.Width = 40 + data[0];
    request.Card.Scale = data[0] & 1 ? 2 : 1;
    request.Look.Transparent = data[0] & 2;
    request.PixelBound = 1 << 20;
    try {
        const TThreadCard thread(std::move(request));
        if (int64_t(thread.Width()) * thread.Height() > request.PixelBound) std::abort();
        thread.Draw();
    } catch (const Exception&) {
    }
    return 0;
}
