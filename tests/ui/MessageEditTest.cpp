#include "MessageEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTextBlock>
#include <QtTest>

#include <memory>

class MessageEditTest : public QObject {
    Q_OBJECT

    // Whether a block is a piece that continues the one before it.
    static bool Continues(const QTextBlock& b) {
        return b.isValid() && b.previous().isValid() &&
               b.previous().blockFormat().boolProperty(QTextFormat::UserProperty + 1);
    }

    // The document position of a place in the text: pieces' joins are in the
    // document only, so a place at one is either side of it.
    static int DocumentPosition(const TMessageEdit& edit, int place, bool afterJoin) {
        for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next()) {
            if (b != edit.document()->begin() && !Continues(b))
                --place; // the line break before a paragraph
            const int length = b.length() - 1;
            if (place < length || (place == length && !(afterJoin && Continues(b.next()))))
                return b.position() + std::max(place, 0);
            place -= length;
        }
        return edit.document()->characterCount() - 1;
    }

    // The places in the text where pieces join.
    static QList<int> Joins(const TMessageEdit& edit) {
        QList<int> joins;
        int place = 0;
        for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next()) {
            if (b != edit.document()->begin()) {
                if (Continues(b))
                    joins << place;
                else
                    ++place;
            }
            place += b.length() - 1;
        }
        return joins;
    }

    // Each character typed as a key.
    static void Type(TMessageEdit& edit, const QString& text) {
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(&edit, &press);
        }
    }

    // No block is longer than two pieces, and the field's text is the model.
    static bool Holds(const TMessageEdit& edit, const QString& model) {
        for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next())
            if (b.length() - 1 > 2 * TMessageEdit::Piece + 1) return false;
        return edit.Text() == model;
    }

private Q_SLOTS:
    // Any mix of typing, line breaks, deleting, selecting, pasting and
    // copying, anywhere and across the joins of pieces, keeps the text
    // exactly what a plain editor would hold; undoing it all gives the first
    // text back and redoing it the last.
    void theTextIsExactlyWhatWasTyped() {
        TMessageEdit edit;
        edit.resize(219, 193);
        edit.show();
        const QString first = QString(5000, u'w') + QStringLiteral(" tail\n") +
                              QString(3000, u'字') + QStringLiteral("\n\nend");
        edit.SetText(first);
        QString model = first;
        QVERIFY(Holds(edit, model));
        QVERIFY(edit.document()->blockCount() > 8);
        QRandomGenerator random(7);
        const QString pastes[] = {QString(2500, u'x') + u'\n' + QString(10, u'y'),
                                  QStringLiteral("12\r\n34"), QStringLiteral("z")};
        for (int step = 0; step < 400; ++step) {
            // Half the time at a join of pieces, on one side of it or the other.
            const QList<int> joins = Joins(edit);
            const int place = joins.isEmpty() || random.bounded(2)
                                  ? int(random.bounded(model.size() + 1))
                                  : joins[random.bounded(int(joins.size()))];
            const bool afterJoin = random.bounded(2);
            QTextCursor cursor = edit.textCursor();
            cursor.setPosition(DocumentPosition(edit, place, afterJoin));
            edit.setTextCursor(cursor);
            switch (random.bounded(8)) {
            case 0:
                Type(edit, QStringLiteral("a 你"));
                model.insert(place, QStringLiteral("a 你"));
                break;
            case 1:
                QTest::keyClick(&edit, Qt::Key_Return);
                model.insert(place, u'\n');
                break;
            case 2:
                QTest::keyClick(&edit, Qt::Key_Backspace);
                if (place > 0) model.remove(place - 1, 1);
                break;
            case 3:
                QTest::keyClick(&edit, Qt::Key_Delete);
                if (place < model.size()) model.remove(place, 1);
                break;
            case 4: {
                const QString text = pastes[random.bounded(3)];
                QApplication::clipboard()->setText(text);
                edit.paste();
                model.insert(place,
                             QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
                break;
            }
            default: { // a selection, copied, then deleted, typed or pasted over
                const int end = std::min(int(model.size()), place + 1 + int(random.bounded(3000)));
                if (end == place) break;
                cursor.setPosition(DocumentPosition(edit, end, afterJoin), QTextCursor::KeepAnchor);
                edit.setTextCursor(cursor);
                edit.copy();
                QCOMPARE(QApplication::clipboard()->text(), model.mid(place, end - place));
                switch (random.bounded(4)) {
                case 0:
                    QTest::keyClick(&edit, Qt::Key_Backspace);
                    model.remove(place, end - place);
                    break;
                case 1:
                    Type(edit, QStringLiteral("b"));
                    model.replace(place, end - place, QStringLiteral("b"));
                    break;
                case 2:
                    QTest::keyClick(&edit, Qt::Key_Return);
                    model.replace(place, end - place, QStringLiteral("\n"));
                    break;
                default:
                    QApplication::clipboard()->setText(QStringLiteral("12\r\n34"));
                    edit.paste();
                    model.replace(place, end - place, QStringLiteral("12\n34"));
                }
            }
            }
            if (!Holds(edit, model)) QFAIL(qPrintable(QStringLiteral("step %1").arg(step)));
        }
        while (edit.document()->isUndoAvailable())
            edit.undo();
        QCOMPARE(edit.Text(), first);
        while (edit.document()->isRedoAvailable())
            edit.redo();
        QCOMPARE(edit.Text(), model);
    }

    // A million letters without a space are held in pieces, so a keystroke
    // lays out one piece, not the paragraph.
    void aLongWordIsHeldInPieces() {
        TMessageEdit edit;
        const QString word(1'000'000, u'a');
        edit.SetText(word + QStringLiteral("👨‍👩‍👧") + word);
        QVERIFY(Holds(edit, word + QStringLiteral("👨‍👩‍👧") + word));
        QVERIFY(edit.document()->blockCount() >= 2000);
        // No piece ends inside the family's cluster.
        for (QTextBlock b = edit.document()->begin(); b.isValid(); b = b.next())
            QVERIFY(!b.text().endsWith(QChar(0x200D)) && !b.text().back().isHighSurrogate());
    }
};

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MessageEditTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MessageEditTest.moc"
