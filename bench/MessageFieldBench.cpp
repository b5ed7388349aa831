// What a keystroke costs in the message field with a long paragraph, beside
// Qt's plain editor in the same run: the median of a key typed in the
// middle of the text and the field painted, for each text.
#include "MessageEdit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

double MedianKeyMs(QPlainTextEdit& edit, int keys) {
    std::vector<double> times;
    for (int i = 0; i < keys; ++i) {
        QElapsedTimer clock;
        clock.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QApplication::sendEvent(&edit, &press);
        edit.viewport()->repaint();
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Qt's editor lays a word out in time that grows with its square: with
    // a million letters it takes minutes to show, so it is left out there.
    const struct {
        const char* Name;
        QString Text;
        bool Peer;
    } texts[] = {
        {"1 MB of one word", QString(1'000'000, u'a'), false},
        {"200 KB of one word", QString(200'000, u'a'), true},
        {"70,000 CJK characters", QString(70'000, u'字'), true},
        {"200 KB of words", QStringLiteral("word ").repeated(40'000), true},
    };
    for (const auto& t : texts)
        for (const bool pieces : {true, false}) {
            if (!pieces && !t.Peer) continue;
            // Qt's own editor is given few keys: each may take seconds.
            const int keys = pieces ? 30 : 3;
            std::unique_ptr<QPlainTextEdit> edit;
            QElapsedTimer clock;
            clock.start();
            if (pieces) {
                auto field = std::make_unique<TMessageEdit>();
                field->SetText(t.Text);
                edit = std::move(field);
            } else {
                edit = std::make_unique<QPlainTextEdit>();
                edit->setPlainText(t.Text);
            }
            edit->resize(219, 193);
            edit->show();
            QTextCursor cursor = edit->textCursor();
            cursor.setPosition(edit->document()->characterCount() / 2);
            edit->setTextCursor(cursor);
            edit->viewport()->repaint();
            const double set = double(clock.nsecsElapsed()) / 1e6;
            std::printf("%-24s %-15s set and shown %8.1f ms, a key %8.2f ms\n", t.Name,
                        pieces ? "message field" : "QPlainTextEdit", set, MedianKeyMs(*edit, keys));
            std::fflush(stdout);
        }
}
