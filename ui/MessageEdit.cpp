#include "MessageEdit.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

// Two block format properties, for a join of pieces between two blocks:
// the first block's end joins the next, and the next continues the first.
// Formats, not block data, so that undo and redo bring them back. Both are
// kept because a merge of two blocks keeps one block's format whole: the
// first one's when the removal starts inside it, else the second one's; the
// neighbours' facing flags, untouched, then say what the merged block's are.
constexpr int JoinsNext = QTextFormat::UserProperty + 1;
constexpr int ContinuesPrevious = QTextFormat::UserProperty + 2;

bool EndsInJoin(const QTextBlock& block) {
    return block.isValid() && block.next().isValid() && block.blockFormat().boolProperty(JoinsNext);
}

// Sets a block's flags where they differ, so that nothing else is written.
void SetFlags(const QTextBlock& block, bool continues, bool joins) {
    QTextBlockFormat format = block.blockFormat();
    if (format.boolProperty(ContinuesPrevious) == continues &&
        format.boolProperty(JoinsNext) == joins)
        return;
    const auto set = [&](int property, bool on) {
        if (on)
            format.setProperty(property, true);
        else
            format.clearProperty(property);
    };
    set(ContinuesPrevious, continues);
    set(JoinsNext, joins);
    QTextCursor(block).setBlockFormat(format);
}

// A block's flags made those its neighbours say, after an edit changed it.
void Mend(const QTextBlock& block) {
    if (!block.isValid()) return;
    const QTextBlock before = block.previous(), after = block.next();
    SetFlags(block, before.isValid() && before.blockFormat().boolProperty(JoinsNext),
             after.isValid() && after.blockFormat().boolProperty(ContinuesPrevious));
}

// Ends the cursor's block with a new separator, a join or a line break; the
// block after it ends as the old block did.
void Split(QTextCursor& cursor, bool join) {
    const QTextBlockFormat format = cursor.blockFormat();
    cursor.insertBlock(format);
    SetFlags(cursor.block().previous(), format.boolProperty(ContinuesPrevious), join);
    SetFlags(cursor.block(), join, format.boolProperty(JoinsNext));
}

// What toPlainText() makes of a block's characters.
QString AsPlainText(QString text) {
    for (QChar& c : text) {
        if (c == QChar::Nbsp)
            c = u' ';
        else if (c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u'\n';
    }
    return text;
}

// Where to cut a piece off the start of a paragraph's text: after the last
// space in the piece's second half, or else at the first grapheme boundary
// from a piece on, so that no character or cluster is split.
int CutAt(const QString& text, int piece) {
    for (int i = piece; i > piece / 2; --i)
        if (text.at(i - 1).isSpace()) return i;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(piece);
    if (graphemes.isAtBoundary()) return piece;
    const qsizetype next = graphemes.toNextBoundary();
    return next > 0 ? int(next) : piece;
}

} // namespace

TMessageEdit::TMessageEdit(QWidget* parent) : QPlainTextEdit(parent) {
    connect(document(), &QTextDocument::contentsChange, this, [this](int from, int, int) {
        FChangedAt = FChangedAt < 0 ? from : std::min(FChangedAt, from);
    });
}

QString TMessageEdit::Text() const {
    return TextBetween(0, document()->characterCount() - 1);
}

void TMessageEdit::SetText(const QString& text) {
    setPlainText(QString());
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    InsertText(cursor, text);
    cursor.endEditBlock();
    document()->clearUndoRedoStacks();
    setTextCursor(QTextCursor(document()));
}

QString TMessageEdit::TextBetween(int from, int to) const {
    QString text;
    for (QTextBlock b = document()->findBlock(from); b.isValid() && b.position() <= to;
         b = b.next()) {
        if (b.position() > from && !EndsInJoin(b.previous())) text += u'\n';
        const int start = std::max(from, b.position()) - b.position();
        const int end = std::min(to, b.position() + b.length() - 1) - b.position();
        if (end > start) text += b.text().mid(start, end - start);
    }
    return AsPlainText(text);
}

void TMessageEdit::InsertText(QTextCursor& cursor, const QString& text) {
    static const QRegularExpression breaks(QStringLiteral("\r\n|[\r\n\u2029]"));
    const QStringList paragraphs = text.split(breaks);
    const int first = cursor.blockNumber();
    for (qsizetype i = 0; i < paragraphs.size(); ++i) {
        if (i > 0) Split(cursor, false);
        const QString& paragraph = paragraphs[i];
        qsizetype at = 0;
        while (paragraph.size() - at > 2 * Piece) {
            const int cut = CutAt(paragraph.mid(at, 2 * Piece), Piece);
            cursor.insertText(paragraph.mid(at, cut));
            Split(cursor, true);
            at += cut;
        }
        cursor.insertText(paragraph.mid(at));
    }
    // The text the cursor stood in may have grown past two pieces.
    CutLongBlocks(first, cursor.blockNumber());
}

void TMessageEdit::CutLongBlocks(int firstBlock, int lastBlock) {
    for (QTextBlock b = document()->findBlockByNumber(firstBlock);
         b.isValid() && b.blockNumber() <= lastBlock; b = b.next())
        while (b.length() - 1 > 2 * Piece) {
            const int cut = CutAt(b.text().left(2 * Piece), Piece);
            QTextCursor cursor(b);
            cursor.setPosition(b.position() + cut);
            Split(cursor, true);
            b = cursor.block();
            ++lastBlock;
        }
}

void TMessageEdit::keyPressEvent(QKeyEvent* event) {
    QTextCursor cursor = textCursor();
    if (event->matches(QKeySequence::InsertParagraphSeparator) && !isReadOnly()) {
        // Qt's own takes an empty block with a format of its own out of that
        // format instead of breaking the line, and copies the format on.
        cursor.beginEditBlock();
        cursor.removeSelectedText();
        Mend(cursor.block());
        Split(cursor, false);
        cursor.endEditBlock();
        setTextCursor(cursor);
        ensureCursorVisible();
        return;
    }
    // A character is deleted, never only the join of two pieces.
    const bool none = !cursor.hasSelection();
    if (none && event->key() == Qt::Key_Backspace) {
        while (cursor.atBlockStart() && EndsInJoin(cursor.block().previous()))
            cursor.movePosition(QTextCursor::PreviousCharacter);
        setTextCursor(cursor);
    } else if (none && event->key() == Qt::Key_Delete) {
        while (cursor.atBlockEnd() && EndsInJoin(cursor.block()))
            cursor.movePosition(QTextCursor::NextCharacter);
        setTextCursor(cursor);
    }
    FChangedAt = -1;
    QPlainTextEdit::keyPressEvent(event);
    if (event->matches(QKeySequence::Undo) || event->matches(QKeySequence::Redo)) return;
    cursor = textCursor();
    cursor.joinPreviousEditBlock();
    MendChanged();
    if (cursor.block().length() - 1 > 2 * Piece)
        CutLongBlocks(cursor.blockNumber(), cursor.blockNumber());
    cursor.endEditBlock();
}

void TMessageEdit::MendChanged() {
    if (FChangedAt >= 0) Mend(document()->findBlock(FChangedAt));
    FChangedAt = -1;
}

void TMessageEdit::MendLastEdit() {
    QTextCursor cursor(document());
    cursor.joinPreviousEditBlock();
    MendChanged();
    cursor.endEditBlock();
}

void TMessageEdit::contextMenuEvent(QContextMenuEvent* event) {
    FChangedAt = -1;
    QPlainTextEdit::contextMenuEvent(event); // its cut and delete remove a selection
    MendLastEdit();
}

void TMessageEdit::dropEvent(QDropEvent* event) {
    FChangedAt = -1;
    QPlainTextEdit::dropEvent(event); // a move removes the dragged text
    MendLastEdit();
}

void TMessageEdit::insertFromMimeData(const QMimeData* source) {
    if (!source || !source->hasText() || isReadOnly()) return;
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    Mend(cursor.block());
    InsertText(cursor, source->text());
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
}

QMimeData* TMessageEdit::createMimeDataFromSelection() const {
    const QTextCursor cursor = textCursor();
    auto* data = new QMimeData;
    data->setText(TextBetween(cursor.selectionStart(), cursor.selectionEnd()));
    return data;
}
