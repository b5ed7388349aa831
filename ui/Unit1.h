// The main window: the picture request's fields, the avatar and font
// choosers, the draw action and its preview, saving and copying.
#pragma once

#include "Dialogs.h"
#include "DrawPicMessage.h"
#include "Image.h"
#include "MessageEdit.h"

#include <QDateTime>
#include <QWidget>
#include <memory>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    TForm1();
    ~TForm1() override;

    QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6;
    QLineEdit *Edit1, *Edit2, *Edit3, *Edit4, *Edit5, *Edit6;
    TMessageEdit* Memo1;
    QPushButton *Button1, *Button2, *Button3, *Button4, *Button5, *Button6;
    QCheckBox* CheckBox1;
    QFrame* Panel1;
    TImage* Image1;

    TOpenDialog OpenDialog1;
    TSaveDialog SaveDialog1;
    TFontDialog FontDialog1;

    void FormCreate(QObject* Sender);
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Button4Click(QObject* Sender);
    void Button5Click(QObject* Sender);
    void Button6Click(QObject* Sender);
    void Image1MouseDown(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                         int X, int Y);
    void Image1MouseMove(QObject* Sender, Qt::KeyboardModifiers Shift, int X, int Y);
    void Image1MouseUp(QObject* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X,
                       int Y);

    // Asks before an existing file is replaced; a seam like the dialogs'.
    static inline std::function<bool(const QString& path)> ConfirmReplace;

    // The file a drop would set as the avatar: one local picture file.
    static QString DroppedAvatar(const class QMimeData* data);

    // Sets the clipboard's picture as the avatar, as a drop does: a copied
    // picture file, or a picture's pixels, kept as a PNG file while the
    // window is open. False when the clipboard holds neither.
    bool PasteAvatar();

    // Sets the avatar and draws once it is read, which happens off the
    // window's thread with a busy cursor; a later choice made meanwhile wins.
    void ChooseAvatar(const QString& path);
    bool AvatarLoading() const { return FAvatarLoading; }

protected:
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void CreateControls();
    void PlaceControls();
    void WireHandlers();
    void NameForAccessibility();
    QString SaveFolder() const;
    void ShowWhetherTheFaceIsFound(const QString& face);
    static QString PastedAvatar();
    static bool HasPastedPicture();
    bool FShown = false;
    QDateTime FDrawnAt; // the moment of the last successful draw
    TPicMSG FDrawn;     // and its request, to draw it again at a larger scale
    bool FDrawnAdaptive = true;
    QString FSavedFolder;                         // where the last save went
    std::unique_ptr<class QTemporaryDir> FPasted; // pictures pasted as avatars
    int FPastedCount = 0;
    uint64_t FAvatarChoice = 0; // the latest choice's number
    bool FAvatarLoading = false;
};

extern TForm1* Form1;
