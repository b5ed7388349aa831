/*
 * Builds the main window and turns its fields into a message card that can be dragged about, saved
 * and copied. The constructor creates and wires the controls; FormCreate() then fills the fields
 * and clicks the draw button for the first card. An avatar from the file dialog, a paste or a drop
 * goes through ChooseAvatar(), which reads it on a worker thread and draws when the reading ends.
 * A successful draw records its request, moment and width choice, and larger saves are drawn again
 * from that record rather than from the fields.
 */
#include "Unit1.h"
#include "AvatarCache.h"
#include "PictureReaders.h"
#include "PictureWords.h"

#include "Application.h"
#include "DateTime.h"
#include "Defaults.h"
#include "DrawPicMessage.h"
#include "Errors.h"
#include "Fonts.h"
#include "PictureFiles.h"
#include "StrToInt.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QtConcurrent>

TForm1* Form1 = nullptr;

// The preview's drag state, shared by the three mouse handlers of Image1.
static bool Dragging = false;
// The point where the button went down, in the picture view's own coordinates; Image1MouseMove()
// keeps it under the pointer.
static int DragStartX = 0;
static int DragStartY = 0;

namespace {

// Returns the control in its own type, so that creating, naming and placing it fit in one
// expression.
template <class TControl>
TControl* Place(TControl* control, const char* name, int left, int top, int width, int height) {
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(left, top, width, height);
    return control;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char16_t* caption, int left, int top,
                  int width) {
    return Place(new QLabel(QString::fromUtf16(caption), parent), name, left, top, width, 12);
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top) {
    return Place(new QLineEdit(parent), name, left, top, 161, 20);
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char16_t* caption, int left,
                        int top, int width, const char16_t* tip) {
    auto* button =
        Place(new QPushButton(QString::fromUtf16(caption), parent), name, left, top, width, 25);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAutoDefault(false);
    button->setToolTip(QString::fromUtf16(tip));
    return button;
}

// Runs a handler through the application's error report.
void Dispatch(const std::function<void()>& handler) {
    // Without an application object the handler runs bare, and what it throws reaches the caller.
    if (Application)
        Application->Guarded(handler);
    else
        handler();
}

// Shows a field's text from its start, as a fresh edit does.
void SetEditText(QLineEdit* edit, const QString& text) {
    // setText() leaves the cursor at the end, which would show the tail of a long path.
    edit->setText(text);
    edit->setCursorPosition(0);
}

} // namespace

TForm1::TForm1() : QWidget(nullptr) {
    Form1 = this;
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Marvolet1.0"));
    // CustomizeWindowHint turns off the default title bar set, so the hints listed here decide it:
    // there is no maximize button, in keeping with the fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(700, 378);
    setFont(ResolveFont(QStringLiteral("宋体"), 12));
    CreateControls();
    OpenDialog1.Filter = QStringLiteral(
        "图片文件（BMP、PNG、JPEG、WebP、HEIC、AVIF、GIF、TIFF、ICO）|*.bmp;*.png;*.jpg;*.jpeg;"
        "*.webp;*.heic;*.heif;*.avif;*.gif;*.tif;*.tiff;*.ico|BMP 图片|*.BMP");
    SaveDialog1.Filter =
        QStringLiteral("BMP 图片|*.BMP|PNG 图片|*.PNG|JPEG 图片|*.JPG;*.JPEG|WebP 图片|*.WEBP");
    setAcceptDrops(true);
}

// The cursor override belongs to the whole application and outlives the form. The watcher is a
// child of the form and goes with it, so its finished handler can no longer undo the override.
TForm1::~TForm1() {
    // A window closed while an avatar loads gives the cursor back.
    if (FAvatarLoading) QGuiApplication::restoreOverrideCursor();
}

// The controls must exist first, as the two later steps use their pointers.
void TForm1::CreateControls() {
    PlaceControls();
    WireHandlers();
    NameForAccessibility();
}

void TForm1::PlaceControls() {
    Label1 = MakeLabel(this, "Label1", u"头像图片：", 7, 13, 60);
    Edit1 = MakeEdit(this, "Edit1", 66, 11);
    Label2 = MakeLabel(this, "Label2", u"图像宽度：", 8, 42, 60);
    Edit2 = MakeEdit(this, "Edit2", 66, 40);
    Label6 = MakeLabel(this, "Label6", u"图像高度：", 8, 66, 60);
    Edit5 = MakeEdit(this, "Edit5", 66, 64);
    Label3 = MakeLabel(this, "Label3", u"昵称：", 18, 91, 36);
    Edit3 = MakeEdit(this, "Edit3", 66, 88);
    Label4 = MakeLabel(this, "Label4", u"签名：", 18, 115, 36);
    Edit4 = MakeEdit(this, "Edit4", 66, 112);
    Button4 = MakeButton(this, "Button4", u"字体", 8, 133, 53, u"选择字体");
    Edit6 = MakeEdit(this, "Edit6", 66, 136);
    Label5 = MakeLabel(this, "Label5", u"文本内容：", 8, 160, 60);
    Memo1 = Place(new TMessageEdit(this), "Memo1", 8, 176, 219, 193);
    Button1 = MakeButton(this, "Button1", u"打开头像图片", 233, 8, 89, u"打开头像图片（Ctrl+O）");
    Button2 = MakeButton(this, "Button2", u"绘制", 330, 8, 75, u"绘制图片（F5）");
    CheckBox1 =
        Place(new QCheckBox(QStringLiteral("宽高自适应"), this), "CheckBox1", 408, 12, 81, 17);
    Button3 = MakeButton(this, "Button3", u"保存图片", 490, 8, 75,
                         u"保存图片为 BMP、PNG、JPEG 或 WebP，1 至 3 倍（Ctrl+S）");
    Button5 = MakeButton(this, "Button5", u"复制到剪切板", 568, 8, 89,
                         u"复制图片到剪切板（Ctrl+Shift+C）");
    Button6 = MakeButton(this, "Button6", u"?", 660, 8, 25, u"打开 Marvolet 主页");
    Panel1 = Place(new QFrame(this), "Panel1", 234, 40, 448, 329);
    // As a child of Panel1 the view is clipped to the panel, however large the card is or wherever
    // it is dragged.
    Image1 = Place(new TImage(Panel1), "Image1", 8, 8, 369, 313);

    // These two are for display: the avatar path and the font face are set from code, through the
    // choosers, and cannot be typed.
    Edit1->setEnabled(false);
    Edit6->setEnabled(false);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves on to the next control instead of putting a tab character into the message.
    Memo1->setTabChangesFocus(true);
    CheckBox1->setChecked(true);
    CheckBox1->setFocusPolicy(Qt::StrongFocus);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    // Clicked, the preview takes the keyboard, so that Ctrl+V pastes an avatar there.
    Panel1->setFocusPolicy(Qt::ClickFocus);
    Image1->setFocusProxy(Panel1);
    // Saving and copying need a picture; none exists until a draw succeeds.
    Button3->setEnabled(false);
    Button5->setEnabled(false);

    QWidget* order[] = {Edit1, Edit2,   Edit5,   Edit3,     Edit4,   Button4, Edit6,
                        Memo1, Button1, Button2, CheckBox1, Button3, Button5, Button6};
    // Neighbours are linked in pairs, so the 14 controls need 13 links and the loop stops one
    // short of the end.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);
}

void TForm1::WireHandlers() {
    // Every handler runs through the application's dispatch, which reports
    // what it raises before the error can cross Qt's own frames.
    auto wire = [this](QPushButton* button, void (TForm1::*handler)(QObject*)) {
        // The outer lambda copies button and handler, which are gone by the time of a click. The
        // inner one may use references because Dispatch() runs it before returning.
        connect(button, &QPushButton::clicked, this,
                [this, button, handler] { Dispatch([&] { (this->*handler)(button); }); });
    };
    wire(Button1, &TForm1::Button1Click);
    wire(Button2, &TForm1::Button2Click);
    wire(Button3, &TForm1::Button3Click);
    wire(Button4, &TForm1::Button4Click);
    wire(Button5, &TForm1::Button5Click);
    wire(Button6, &TForm1::Button6Click);
    connect(Image1, &TImage::MouseDown, this,
            [this](Qt::MouseButton b, Qt::KeyboardModifiers s, int x, int y) {
                Dispatch([&] { Image1MouseDown(Image1, b, s, x, y); });
            });
    connect(Image1, &TImage::MouseMove, this, [this](Qt::KeyboardModifiers s, int x, int y) {
        Dispatch([&] { Image1MouseMove(Image1, s, x, y); });
    });
    connect(Image1, &TImage::MouseUp, this,
            [this](Qt::MouseButton b, Qt::KeyboardModifiers s, int x, int y) {
                Dispatch([&] { Image1MouseUp(Image1, b, s, x, y); });
            });

    // Keyboard shortcuts click the buttons, so they run the same handlers.
    const std::pair<QKeySequence, QPushButton*> shortcuts[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_O), Button1},
        {QKeySequence(Qt::Key_F5), Button2},
        {QKeySequence(Qt::CTRL | Qt::Key_S), Button3},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), Button5},
    };
    // click() does nothing on a disabled button, so Ctrl+S and Ctrl+Shift+C have no effect until a
    // card has been drawn.
    for (const auto& [keys, button] : shortcuts)
        connect(new QShortcut(keys, this), &QShortcut::activated, button, &QPushButton::click);
    // Ctrl+V pastes an avatar wherever a text field does not take it itself,
    // and the preview's menu offers the same.
    const auto paste = [this] { Dispatch([&] { PasteAvatar(); }); };
    connect(new QShortcut(QKeySequence::Paste, this), &QShortcut::activated, this, paste);
    Image1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Image1, &QWidget::customContextMenuRequested, this, [this, paste](QPoint at) {
        QMenu menu(this);
        QAction* action = menu.addAction(QStringLiteral("粘贴头像"), paste);
        action->setShortcut(QKeySequence::Paste);
        // The menu is built anew for each request, so this reflects what the clipboard holds at
        // that moment.
        action->setEnabled(!PastedAvatar().isEmpty() || HasPastedPicture());
        menu.exec(Image1->mapToGlobal(at));
    });
    // Ctrl+Q and Ctrl+W close the window, with whatever the desktop binds to
    // quitting and closing.
    QList<QKeySequence> closing = {QKeySequence(Qt::CTRL | Qt::Key_Q),
                                   QKeySequence(Qt::CTRL | Qt::Key_W)};
    // The desktop's bindings may repeat Ctrl+Q or Ctrl+W. Two shortcuts on the same keys in one
    // window are ambiguous to Qt and neither would be activated, so duplicates are left out.
    for (const QKeySequence::StandardKey key : {QKeySequence::Quit, QKeySequence::Close})
        for (const QKeySequence& keys : QKeySequence::keyBindings(key))
            if (!closing.contains(keys)) closing << keys;
    for (const QKeySequence& keys : closing)
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
}

// Each field is named by its label, for screen readers.
void TForm1::NameForAccessibility() {
    const std::pair<QLabel*, QWidget*> pairs[] = {{Label1, Edit1}, {Label2, Edit2},
                                                  {Label6, Edit5}, {Label3, Edit3},
                                                  {Label4, Edit4}, {Label5, Memo1}};
    for (const auto& [label, field] : pairs) {
        label->setBuddy(field);
        // text() returns a copy, so the colon is removed from the spoken name while the label on
        // screen keeps it.
        field->setAccessibleName(label->text().remove(u'：'));
    }
    // This field has no label of its own, so it borrows the caption of the font button beside it.
    Edit6->setAccessibleName(Button4->text());
    Panel1->setAccessibleName(QStringLiteral("预览区域"));
}

void TForm1::showEvent(QShowEvent* event) {
    // Centring happens at the first showing; a window hidden and shown again stays where the user
    // put it. The frame is centred, not the client area, because move() places the frame.
    if (!FShown) {
        FShown = true;
        if (const QScreen* s = screen()) {
            QRect frame = frameGeometry();
            frame.moveCenter(s->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    QWidget::showEvent(event);
}

// Fills the fields with the defaults, then draws. The fields must be set first, since the draw
// reads them all.
void TForm1::FormCreate(QObject*) {
    SetEditText(Edit1, Defaults::AvatarPath());
    SetEditText(Edit2, Defaults::WidthText);
    SetEditText(Edit5, Defaults::HeightText);
    SetEditText(Edit3, Defaults::Nick);
    SetEditText(Edit4, Defaults::Sign);
    SetEditText(Edit6, Defaults::FontFace);
    Memo1->SetText(Defaults::MessageLines().join(u'\n') + u'\n');
    // Clicking rather than calling the handler sends the draw through Dispatch(), so a failure is
    // reported there and the form stays usable.
    Button2->click();
}

// Cancelling still redraws the card, from the fields as they now stand.
void TForm1::Button1Click(QObject*) {
    OpenDialog1.InitialDir = Defaults::AssetFolder();
    if (OpenDialog1.Execute(this))
        ChooseAvatar(OpenDialog1.FileName);
    else
        Button2->click();
}

// Puts the path in the field at once, reads the picture in the background and draws when the
// latest reading is done. The window stays responsive meanwhile, under a busy cursor.
void TForm1::ChooseAvatar(const QString& path) {
    SetEditText(Edit1, path);
    // Numbers the choices so that a stale reading can be told apart. If A is choice 1 and B is
    // chosen before A is read, A finishes with 1 against 2 and does nothing; B finishes with 2,
    // restores the cursor and draws.
    const uint64_t choice = ++FAvatarChoice;
    // Override cursors stack, so overlapping choices push one between them, matching the single
    // restore by the last to finish.
    if (!FAvatarLoading) QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    FAvatarLoading = true;
    // The tile's reading is remembered, so the draw that follows finds it
    // read; what goes wrong is reported by that draw, as for any draw.
    const TSampling tile{TCardLayout().FaceSize, TCardLayout().FaceSize};
    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, choice] {
        watcher->deleteLater();
        if (choice != FAvatarChoice) return; // a later choice is on its way
        FAvatarLoading = false;
        QGuiApplication::restoreOverrideCursor();
        Button2->click();
    });
    // Set after connect(), so that a reading which ends at once is not missed. The task holds
    // copies of path and tile and touches no member of the form, so it can still be running when
    // the form is gone.
    watcher->setFuture(QtConcurrent::run([path, tile] {
        try {
            LoadAvatarPicture(path, tile);
        } catch (const std::exception&) {
        }
    }));
}

// Collects the fields into a request, builds the card and then updates the form. Until
// BuildPicMessage() has returned no member is changed, so a draw that throws leaves the earlier
// picture, its record and the button states as they were.
void TForm1::Button2Click(QObject*) {
    TPicMSG msg;
    msg.FacePath = Edit1->text();
    msg.Height = StrToInt(Edit5->text());
    msg.Width = StrToInt(Edit2->text());
    msg.Nick = Edit3->text();
    msg.Sign = Edit4->text();
    // The request carries line breaks as CR LF: "a\nb" from the field is passed on as "a\r\nb".
    msg.MSG = Memo1->Text().replace(u'\n', QStringLiteral("\r\n"));
    msg.Font = Edit6->text();
    // The clock is read once, so the card, the suggested file name and a later larger copy share
    // one moment.
    const QDateTime moment = Now();
    TCardOptions options;
    options.Moment = moment;
    const std::unique_ptr<TBitmap> p = BuildPicMessage(msg, CheckBox1->isChecked(), options);
    FDrawnAt = moment;
    // Kept whole, so that editing the fields after a draw does not change what a larger save
    // contains.
    FDrawn = msg;
    FDrawnAdaptive = CheckBox1->isChecked();
    ShowWhetherTheFaceIsFound(msg.Font);
    Image1->SetPicture(*p);
    Button3->setEnabled(!Image1->Picture().Empty());
    Button5->setEnabled(!Image1->Picture().Empty());
}

void TForm1::Button3Click(QObject*) {
    if (Image1->Picture().Empty()) return; // nothing drawn yet: nothing to save
    // A name from the nickname and the moment of drawing, in the last
    // folder saved to.
    QString stem = Edit3->text().trimmed();
    // Characters that file systems refuse or treat as separators become underscores: "a/b:c" gives
    // "a_b_c".
    for (QChar& c : stem)
        if (c.category() == QChar::Other_Control || QStringLiteral("/\\:*?\"<>|").contains(c))
            c = u'_';
    // An empty nickname gives "card", and ".x" gives "card.x", which keeps the file from being
    // hidden by a leading dot.
    if (stem.isEmpty() || stem.startsWith(u'.')) stem.prepend(QStringLiteral("card"));
    // The order must match the filters of SaveDialog1, because FilterIndex, which counts from 1,
    // selects from this array. Index 2 is offered[1], PNG, and an index of 0 is clamped to 1, BMP.
    const TPictureFormat offered[] = {TPictureFormat::Bmp, TPictureFormat::Png,
                                      TPictureFormat::Jpeg, TPictureFormat::Webp};
    const int count = int(std::size(offered));
    const int index = std::clamp(SaveDialog1.FilterIndex, 1, count);
    SaveDialog1.InitialDir = SaveFolder();
    SaveDialog1.FileName = QStringLiteral("%1-%2.%3")
                               .arg(stem, FDrawnAt.toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                    PictureSuffix(offered[index - 1]));
    if (!SaveDialog1.Execute(this)) return;
    QString name = SaveDialog1.FileName;
    // A name keeps an offered suffix it has; otherwise it gets the chosen type's.
    const auto named = PictureFormatOfName(name);
    TPictureFormat format = offered[std::clamp(SaveDialog1.FilterIndex, 1, count) - 1];
    // A format recognised in the name wins over the chosen filter if it is among those offered.
    // Otherwise the suffix is appended, not exchanged, so "a.b" saved as PNG keeps its "a.b" in
    // front.
    if (named && std::find(std::begin(offered), std::end(offered), *named) != std::end(offered))
        format = *named;
    else
        name += u'.' + PictureSuffix(format);
    // Asked here because the dialog does not ask, and because the suffix added above may have
    // changed which file would be replaced.
    if (QFileInfo::exists(name)) {
        const bool replace =
            ConfirmReplace
                ? ConfirmReplace(name)
                : QMessageBox::question(this, Application ? Application->Title : QString(),
                                        QStringLiteral("“%1”已存在。\n要替换它吗？")
                                            .arg(QFileInfo(name).absoluteFilePath())) ==
                      QMessageBox::Yes;
        if (!replace) return;
    }
    // The preview is the 1x card; a larger one is drawn again from the same
    // request at the same moment.
    const int scale = std::clamp(SaveDialog1.Scale, 1, 3);
    TPictureOptions written;
    written.Scale = scale;
    if (scale == 1) {
        SavePicture(Image1->Picture().Image(), name, format, written);
    } else {
        TCardOptions options;
        options.Scale = scale;
        options.Moment = FDrawnAt;
        SavePicture(BuildPicMessage(FDrawn, FDrawnAdaptive, options)->Image(), name, format,
                    written);
    }
    // Reached when the save has not thrown, so a folder that could not be written to is not
    // remembered.
    FSavedFolder = QFileInfo(name).absolutePath();
}

// A face no installed font has is drawn as 宋体; the font field says so,
// in red and in its tooltip, for as long as that face is chosen.
void TForm1::ShowWhetherTheFaceIsFound(const QString& face) {
    const bool found = FindFace(face).Found;
    const QString note = found ? QString()
                               : QStringLiteral("没有安装字体“%1”，以宋体（%2）绘制")
                                     .arg(face.trimmed(), SubstituteFace(QString()));
    Edit6->setToolTip(note);
    Edit6->setAccessibleDescription(note);
    QPalette palette = Edit6->palette();
    // Edit6 stays disabled, so its text is painted from the Disabled group. When the face is
    // found, the form's own colour is put back and clears an earlier red.
    palette.setColor(QPalette::Disabled, QPalette::Text,
                     found ? this->palette().color(QPalette::Disabled, QPalette::Text)
                           : QColor(200, 0, 0));
    Edit6->setPalette(palette);
}

QString TForm1::SaveFolder() const {
    // The folder is checked again at each call, as it may have been removed since the last save.
    // The fallbacks are the user's pictures folder and then the home folder.
    if (!FSavedFolder.isEmpty() && QFileInfo(FSavedFolder).isDir()) return FSavedFolder;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return !pictures.isEmpty() && QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
}

// Gives the path when the data holds exactly one URL and it names a local, existing picture file.
// In other cases the result is empty, which the drag, drop and paste code reads as nothing to
// take.
QString TForm1::DroppedAvatar(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().size() != 1) return {};
    const QUrl url = data->urls().constFirst();
    if (!url.isLocalFile()) return {};
    const QString path = url.toLocalFile();
    return QFileInfo(path).isFile() && IsPictureFile(path) ? path : QString();
}

namespace {

// The clipboard owns the data and may replace it at its next change, so callers use the pointer at
// once and do not keep it. It may be null.
const QMimeData* ClipboardData() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->mimeData() : nullptr;
}

} // namespace

QString TForm1::PastedAvatar() {
    return DroppedAvatar(ClipboardData());
}

bool TForm1::HasPastedPicture() {
    const QMimeData* data = ClipboardData();
    return data && data->hasImage();
}

// Prefers a copied picture file over picture data, as the file can be used where it lies. Picture
// data is first written to a temporary PNG, because ChooseAvatar() takes a path. Returns false
// when there is nothing to paste.
bool TForm1::PasteAvatar() {
    QString path = PastedAvatar();
    if (path.isEmpty() && HasPastedPicture()) {
        const QImage image = QGuiApplication::clipboard()->image();
        if (image.isNull()) return false;
        if (!FPasted) FPasted = std::make_unique<QTemporaryDir>();
        // The count rises with each paste: pasted-1.png, then pasted-2.png. A new paste therefore
        // never overwrites a file that a background reading may still have open.
        path = FPasted->filePath(QStringLiteral("pasted-%1.png").arg(++FPastedCount));
        // Alpha is kept where the image has it, so transparent parts survive the way through the
        // file.
        SavePicture(image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                  : QImage::Format_RGB32),
                    path, TPictureFormat::Png);
    }
    if (path.isEmpty()) return false;
    ChooseAvatar(path);
    return true;
}

// Qt sends moves and the drop to a widget that accepted the enter event, so other data is turned
// away here.
void TForm1::dragEnterEvent(QDragEnterEvent* event) {
    if (!DroppedAvatar(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
    if (!DroppedAvatar(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

// A dropped picture does what choosing it in the avatar dialog does.
void TForm1::dropEvent(QDropEvent* event) {
    // Looked up again rather than remembered from the drag, since the file may have gone in
    // between.
    const QString path = DroppedAvatar(event->mimeData());
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    Dispatch([&] { ChooseAvatar(path); });
}

// Takes the family name alone; the size and style picked in the dialog do not reach the card.
// Nothing is redrawn here, so the new face and its not-found note appear with the next draw.
void TForm1::Button4Click(QObject*) {
    if (FontDialog1.Execute(this)) SetEditText(Edit6, FontDialog1.Font.family());
}

void TForm1::Button5Click(QObject*) {
    if (Image1->Picture().Empty()) return; // nothing drawn yet: nothing to copy
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw EClipboardException(QStringLiteral("Cannot open clipboard: no clipboard"));
    clipboard->clear();
    // RGB32 has no alpha channel, so programs that paste the card get plain opaque pixels.
    clipboard->setImage(Image1->Picture().Image().convertToFormat(QImage::Format_RGB32));
    // setImage() reports no result, so the clipboard is read back to find out whether the picture
    // arrived.
    const QMimeData* taken = clipboard->mimeData();
    if (!taken || !taken->hasImage())
        throw EClipboardException(
            QStringLiteral("Cannot open clipboard: another program holds the clipboard"));
}

void TForm1::Button6Click(QObject*) {
    // Opened by the desktop's browser on its own; the outcome is not checked.
    QDesktopServices::openUrl(QUrl(Defaults::HomePageWithVersion()));
}

void TForm1::Image1MouseDown(QObject*, Qt::MouseButton, Qt::KeyboardModifiers, int X, int Y) {
    Dragging = true;
    DragStartX = X;
    DragStartY = Y;
}

void TForm1::Image1MouseMove(QObject*, Qt::KeyboardModifiers, int X, int Y) {
    // The view reports moves without a button held too, so the flag is what tells a drag from mere
    // hovering.
    if (!Dragging) return;
    // With the view at x = 8, pressed at 50 and now at 60, it moves to 8 + 60 - 50 = 18. The
    // pointer is then at 50 in the view again, so the start point needs no update during the drag.
    Image1->move(Image1->x() + X - DragStartX, Image1->y());
    Image1->move(Image1->x(), Image1->y() + Y - DragStartY);
}

void TForm1::Image1MouseUp(QObject*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
    Dragging = false;
}
