// The message field: a plain text editor that holds a very long paragraph
// as display blocks of about a thousand characters, since Qt lays a whole
// block out again at every keystroke (a million letters without a space
// took a second a key). A block whose end only joins it to the next piece
// is marked so in its format; Text() joins such blocks without a line break,
// so the text is always exactly what was typed, pasted or set.
#pragma once

#include <QPlainTextEdit>

class TMessageEdit : public QPlainTextEdit {
public:
    explicit TMessageEdit(QWidget* parent = nullptr);

    // A paragraph longer than twice this is held in pieces of about this.
    static constexpr int Piece = 1000;

    // The text as toPlainText() gives it, the pieces of a paragraph joined.
    QString Text() const;
    // Sets the text, as setPlainText() does (the undo history starts anew).
    void SetText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    QMimeData* createMimeDataFromSelection() const override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Mends the flags of the block an edit changed first.
    void MendChanged();
    // The same, as part of the undo step of the edit Qt's own code just made.
    void MendLastEdit();
    // Inserts text at the cursor: its line breaks as paragraphs, never
    // continuing pieces, and long paragraphs cut into pieces.
    void InsertText(QTextCursor& cursor, const QString& text);
    // Cuts every block from first to last that is longer than twice a piece.
    void CutLongBlocks(int firstBlock, int lastBlock);
    // The text between two positions of the document, pieces joined.
    QString TextBetween(int from, int to) const;

    int FChangedAt = -1; // where the document first changed in this edit
};
