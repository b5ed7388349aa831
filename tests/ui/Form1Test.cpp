/*
 * Drives the application's one window through its own controls with Qt Test and checks what a user
 * would see: the preview picture, the field texts, the reported errors and the files written.
 * Around each test function or data row a new form is made and later deleted, so a test starts
 * from the default fields and a freshly drawn card. Static hooks answer the file and font dialogs
 * and collect error messages, and a fixed clock decides the time drawn on the card, which lets
 * tests compare pictures exactly. Avatars load asynchronously, so a test that picks one waits
 * until AvatarLoading() turns false before it looks at the result. The program's main function
 * prepares an offscreen application and then runs the whole set.
 */
#include "Application.h"
#include "BmpCodec.h"
#include "DateTime.h"
#include "Defaults.h"
#include "DrawPicMessage.h"
#include "Errors.h"
#include "PictureFiles.h"
#include "PictureReaders.h"
#include "Unit1.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

// Receives what the "?" button asks the desktop to open.
class TUrlCatcher : public QObject {
    Q_OBJECT
public:
    // Kept in order of arrival, so comparing the whole list also shows that nothing was opened
    // twice.
    QList<QUrl> Urls;
public Q_SLOTS:
    // QDesktopServices finds this by its name, given as the string "Open", so it has to stay a
    // slot of a Q_OBJECT class; renaming it means changing the strings passed to setUrlHandler as
    // well.
    void Open(const QUrl& url) { Urls << url; }
};

// Qt Test runs the private slots as tests, takes the ones ending in _data as their tables, and
// treats init and cleanup specially. Helpers therefore stay outside the slots section, or they
// would be run as tests themselves. One object serves the whole run, so its members carry over
// between tests unless init resets them.
class Form1Test : public QObject {
    Q_OBJECT

    TForm1* Form = nullptr;
    // Filled by the hook that init installs. Tests compare the whole list, which checks the number
    // and order of the reports along with their words.
    QStringList Errors;
    // Lives as long as the test object, so files put here stay for the rest of the run. Most tests
    // that write files make a local directory instead and can then check its complete contents.
    QTemporaryDir Dir;

    // Freezes the clock at 10:00 and the given second on a fixed day. The second must be 0 to 59,
    // as QTime is invalid otherwise. Two draws at different moments give different pictures, so
    // tests change the moment to find out whether a redraw took place.
    void SetMoment(int second) {
        SetClock([second] { return QDateTime(QDate(2026, 12, 16), QTime(10, 0, second)); });
    }
    // QImage shares its data until one side is written to, so a picture taken here before a click
    // can still be compared with the preview after it.
    QImage Preview() const { return Form->Image1->Picture().Image(); }
    void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    QString AvatarPath() const { return Defaults::AvatarPath(); }
    // Shown and holding the keyboard, for shortcuts.
    void ShowActive() {
        Form->show();
        // Activation needs a window that is already on screen, and its result arrives through the
        // event loop, hence the two waits. A failed check returns from this helper only: the
        // failure is recorded, but the calling test goes on.
        QVERIFY(QTest::qWaitForWindowExposed(Form));
        Form->activateWindow();
        QTRY_VERIFY(Form->isActiveWindow());
    }

private Q_SLOTS:
    // Runs before each test function and each data row. The hooks are static and may still hold
    // lambdas that refer to a finished test's local variables, so they are cleared before anything
    // can call them. The error hook and the clock must be set before CreateForm, because making
    // the form already draws a card and can already report an error.
    void init() {
        Errors.clear();
        TApplication::ErrorReportHook = [this](const QString& text) { Errors << text; };
        TOpenDialog::Answer = nullptr;
        TSaveDialog::Answer = nullptr;
        TFontDialog::Answer = nullptr;
        TForm1::ConfirmReplace = nullptr;
        SetMoment(1);
        Form = Application->CreateForm<TForm1>();
    }
    // Runs after a test even if it failed part-way. Form is set to null so that a second call
    // deletes nothing; the missing-avatar test calls this by hand and may stop before it has made
    // another form.
    void cleanup() {
        delete Form;
        Form = nullptr;
        SetClock({});
    }

    void firstPictureIsDrawnBeforeTheWindowShows() {
        QVERIFY(!Form->isVisible());
        QVERIFY(Errors.isEmpty());
        QVERIFY(!Preview().isNull());
        // The image control takes the size of its picture, and the position (8, 8) is the starting
        // point that the drag test's numbers build on.
        QCOMPARE(Form->Image1->size(), Preview().size());
        QCOMPARE(Form->Image1->pos(), QPoint(8, 8));
        QVERIFY(Preview().width() != 400); // adaptive, not the entered size
    }

    void fieldsStartWithTheirDefaults() {
        QCOMPARE(Form->Edit1->text(), AvatarPath());
        QVERIFY(Form->Edit1->text().endsWith(QStringLiteral("/素材/avatar.bmp")));
        QCOMPARE(Form->Edit2->text(), QStringLiteral("400"));
        QCOMPARE(Form->Edit5->text(), QStringLiteral("300"));
        QCOMPARE(Form->Edit3->text(), QStringLiteral("XXXX"));
        QCOMPARE(Form->Edit4->text(),
                 QStringLiteral("人生总是起起伏伏，曲曲折折，但是未来终究是好的！"));
        QCOMPARE(Form->Edit6->text(), QStringLiteral("宋体"));
        QCOMPARE(Form->Memo1->Text(), QStringLiteral("欢迎光临\n%1\n").arg(Defaults::HomeUrl()));
        // The help button's address is this one with "?v=" added directly, so the slash at the end
        // is part of what that test expects.
        QVERIFY(Defaults::HomeUrl().endsWith(u'/'));
        QVERIFY(Form->CheckBox1->isChecked());
        // These two fields are filled in by dialogs, not typed into. setText still works on a
        // disabled field, which is how other tests change the avatar path directly. Being disabled
        // also keeps both out of the tab order.
        QVERIFY(!Form->Edit1->isEnabled());
        QVERIFY(!Form->Edit6->isEnabled());
    }

    void windowIsFixedAndTitled() {
        QCOMPARE(Form->windowTitle(), QStringLiteral("Marvolet1.0"));
        QCOMPARE(Form->size(), QSize(700, 378));
        // Equal minimum and maximum sizes are what stop the window from being resized.
        QCOMPARE(Form->minimumSize(), Form->maximumSize());
        QVERIFY(!(Form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(Form->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(Form->windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(Form->font().pixelSize(), 12);
        // QFontInfo gives the family that was really matched, not the one asked for, so this check
        // depends on the fonts installed on the machine that runs the tests.
        QCOMPARE(QFontInfo(Form->font()).family(), QStringLiteral("AR PL UMing CN"));
        QCOMPARE(Application->Title, QStringLiteral("Marvolet"));
    }

    // The names are the controls' object names, and the rectangles are relative to the form. A row
    // without a caption is for a control whose text is not compared here.
    void controlsArePlacedAsDesigned_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        const struct {
            const char* Name;
            QRect Geometry;
            const char16_t* Caption;
        } rows[] = {
            {"Label1", {7, 13, 60, 12}, u"头像图片："},
            {"Edit1", {66, 11, 161, 20}, nullptr},
            {"Label2", {8, 42, 60, 12}, u"图像宽度："},
            {"Edit2", {66, 40, 161, 20}, nullptr},
            {"Label6", {8, 66, 60, 12}, u"图像高度："},
            {"Edit5", {66, 64, 161, 20}, nullptr},
            {"Label3", {18, 91, 36, 12}, u"昵称："},
            {"Edit3", {66, 88, 161, 20}, nullptr},
            {"Label4", {18, 115, 36, 12}, u"签名："},
            {"Edit4", {66, 112, 161, 20}, nullptr},
            {"Button4", {8, 133, 53, 25}, u"字体"},
            {"Edit6", {66, 136, 161, 20}, nullptr},
            {"Label5", {8, 160, 60, 12}, u"文本内容："},
            {"Memo1", {8, 176, 219, 193}, nullptr},
            {"Button1", {233, 8, 89, 25}, u"打开头像图片"},
            {"Button2", {330, 8, 75, 25}, u"绘制"},
            {"CheckBox1", {408, 12, 81, 17}, u"宽高自适应"},
            {"Button3", {490, 8, 75, 25}, u"保存图片"},
            {"Button5", {568, 8, 89, 25}, u"复制到剪切板"},
            {"Button6", {660, 8, 25, 25}, u"?"},
            {"Panel1", {234, 40, 448, 329}, nullptr},
        };
        for (const auto& r : rows)
            QTest::newRow(r.Name) << QString::fromLatin1(r.Name) << r.Geometry
                                  << (r.Caption ? QString::fromUtf16(r.Caption) : QString());
    }
    void controlsArePlacedAsDesigned() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        auto* control = Form->findChild<QWidget*>(name);
        QVERIFY(control);
        // findChild searches nested widgets too, and geometry() is relative to the direct parent.
        // Without this check a control moved into a panel could match its rectangle and still
        // appear somewhere else.
        QCOMPARE(control->parentWidget(), static_cast<QWidget*>(Form));
        QCOMPARE(control->geometry(), geometry);
        if (auto* label = qobject_cast<QLabel*>(control)) QCOMPARE(label->text(), caption);
        // A check box is a QAbstractButton as well, so this branch covers CheckBox1 along with the
        // push buttons.
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            QCOMPARE(button->text(), caption);
    }

    // Walks through the twelve names with real Tab presses. Edit1 and Edit6 are absent because
    // disabled widgets cannot take the focus.
    void tabOrderFollowsTheDesign() {
        const char* order[] = {"Edit2",   "Edit5",   "Edit3",     "Edit4",   "Button4", "Memo1",
                               "Button1", "Button2", "CheckBox1", "Button3", "Button5", "Button6"};
        Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form));
        Form->Edit2->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(Form->Edit2));
        for (size_t i = 1; i < std::size(order); ++i) {
            // The key goes to whichever widget has the focus now, so the walk follows the real
            // chain. The step from Memo1 to Button1 also requires the memo to pass Tab on instead
            // of typing it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(order[i]));
        }
        QVERIFY(!(Form->Panel1->focusPolicy() & Qt::TabFocus)); // clicked, not tabbed to
    }

    // With both fields bad only the height's message is expected, so the height is converted first
    // and its error ends the draw before the width is looked at. The other rows have a good height
    // of 300 and so reach the width.
    void badNumbersAreReportedHeightFirstAndThePreviewStays_data() {
        QTest::addColumn<QString>("width");
        QTest::addColumn<QString>("height");
        QTest::addColumn<QString>("message");
        QTest::newRow("both bad") << "4oo"
                                  << "three"
                                  << "'three' is not a valid integer value.";
        QTest::newRow("width bad") << "400 "
                                   << "300"
                                   << "'400 ' is not a valid integer value.";
        QTest::newRow("empty width") << ""
                                     << "300"
                                     << "'' is not a valid integer value.";
        // A leading tab is an error although a leading space is accepted, as the " $190" of the
        // next test shows. The "400 " row above shows that a space after the digits is refused
        // too.
        QTest::newRow("tab") << "\t400"
                             << "300"
                             << "'\t400' is not a valid integer value.";
    }
    void badNumbersAreReportedHeightFirstAndThePreviewStays() {
        QFETCH(QString, width);
        QFETCH(QString, height);
        QFETCH(QString, message);
        const QImage before = Preview();
        Form->Edit2->setText(width);
        Form->Edit5->setText(height);
        // Moves the clock on so that a redraw would change the date-time line. Without this, an
        // unwanted redraw could give the same picture and the last comparison would still pass.
        SetMoment(30);
        Click(Form->Button2);
        QCOMPARE(Errors, QStringList{message});
        QCOMPARE(Preview(), before);
    }

    void hexAndSpacedNumbersDraw() {
        // Only a fixed size shows the entered numbers directly in the picture. "$190" is
        // hexadecimal for 256 + 9 * 16 = 400, and "0x64" is 6 * 16 + 4 = 100, which gives the
        // expected 400 by 100.
        Form->CheckBox1->setChecked(false);
        Form->Edit2->setText(QStringLiteral(" $190"));
        Form->Edit5->setText(QStringLiteral("0x64"));
        Click(Form->Button2);
        QVERIFY(Errors.isEmpty());
        QCOMPARE(Preview().size(), QSize(400, 100));
    }

    void uncheckingGivesExactlyTheEnteredSize() {
        // Clicks near the left edge, on the box itself, so the toggle goes through the real mouse
        // handling. The control is 17 pixels high, which makes 8 its middle row.
        QTest::mouseClick(Form->CheckBox1, Qt::LeftButton, {}, QPoint(5, 8));
        QVERIFY(!Form->CheckBox1->isChecked());
        Form->Edit2->setText(QStringLiteral("321"));
        Form->Edit5->setText(QStringLiteral("123"));
        Click(Form->Button2);
        QCOMPARE(Preview().size(), QSize(321, 123));
        QCOMPARE(Form->Image1->size(), QSize(321, 123));
        // Changing the height matters only in fixed size.
        QTest::mouseClick(Form->CheckBox1, Qt::LeftButton, {}, QPoint(5, 8));
        Click(Form->Button2);
        const QSize adaptive = Preview().size();
        Form->Edit5->setText(QStringLiteral("999"));
        Click(Form->Button2);
        QCOMPARE(Preview().size(), adaptive);
    }

    // Returning false from the hook stands for Cancel. The path stays as it was, but the card is
    // drawn again: the moment goes from second 1 to 42, so the pictures must differ while their
    // size stays the same.
    void cancelledAvatarDialogStillRedraws() {
        QString initialDir;
        TOpenDialog::Answer = [&](TOpenDialog& d) {
            initialDir = d.InitialDir;
            return false;
        };
        const QImage before = Preview();
        SetMoment(42);
        Click(Form->Button1);
        QTRY_VERIFY(!Form->AvatarLoading());
        QCOMPARE(initialDir, Defaults::AssetFolder());
        QVERIFY(initialDir.endsWith(QStringLiteral("/素材/")));
        QCOMPARE(Form->Edit1->text(), AvatarPath());
        QVERIFY(Preview() != before); // the date-time line moved on
        QCOMPARE(Preview().size(), before.size());
    }

    // The path goes into the field even though the file is no bitmap. One report comes from the
    // draw that follows the choice and one from the click on Button2, hence two equal entries, and
    // neither draw touches the preview.
    void aChosenInvalidAvatarIsReportedOnEveryDraw() {
        const QString bad = Dir.filePath(QStringLiteral("bad avatar.bmp"));
        WriteBytes(bad, "GIF89a: not a bitmap, though long enough for its header");
        TOpenDialog::Answer = [&](TOpenDialog& d) {
            d.FileName = bad;
            return true;
        };
        const QImage before = Preview();
        Click(Form->Button1);
        QTRY_VERIFY(!Form->AvatarLoading());
        QCOMPARE(Form->Edit1->text(), bad);
        Click(Form->Button2);
        QCOMPARE(Errors, QStringList(2, QStringLiteral("Bitmap image is not valid.")));
        QCOMPARE(Preview(), before);
    }

    void fontDialogFillsTheFontFieldWithoutRedrawing() {
        QFont shown;
        TFontDialog::Answer = [&](TFontDialog& d) {
            // Keeps the font the dialog was opened with before replacing it by the answer. On the
            // second click this shows that the form hands back the font confirmed last.
            shown = d.Font;
            d.Font = QFont(QStringLiteral("WenQuanYi Zen Hei"));
            return true;
        };
        const QImage before = Preview();
        SetMoment(50);
        Click(Form->Button4);
        QCOMPARE(QFontInfo(shown).family(), QStringLiteral("DejaVu Sans")); // MS Sans Serif
        QCOMPARE(shown.pixelSize(), 11);
        QCOMPARE(Form->Edit6->text(), QStringLiteral("WenQuanYi Zen Hei"));
        // The clock has moved to second 50, so an unchanged picture proves that choosing a font
        // does not draw.
        QCOMPARE(Preview(), before);
        Click(Form->Button4); // the last confirmed font comes back
        QCOMPARE(shown.family(), QStringLiteral("WenQuanYi Zen Hei"));
        TFontDialog::Answer = [](TFontDialog&) { return false; };
        Click(Form->Button4);
        QCOMPARE(Form->Edit6->text(), QStringLiteral("WenQuanYi Zen Hei"));
    }

    // The avatar is valid when picked, and then its file is changed twice without choosing again.
    // The two different errors require each draw to notice the file's present state instead of
    // relying on the earlier load. The quotes, spaces and Chinese characters in the name check
    // that the path reaches the message unaltered.
    void avatarThatVanishesOrIsReplacedAfterPickingIsReported() {
        QTemporaryDir dir;
        const QString picked = dir.filePath(QStringLiteral("我的 \"头像\" 'a'.bmp"));
        QVERIFY(QFile::copy(AvatarPath(), picked));
        TOpenDialog::Answer = [&](TOpenDialog& d) {
            d.FileName = picked;
            return true;
        };
        Click(Form->Button1);
        QTRY_VERIFY(!Form->AvatarLoading());
        QVERIFY(Errors.isEmpty());
        // The signature is right but the 40 bytes after it are all 0x7f, so the file passes a look
        // at its first two letters and has to be refused for the rest of its contents.
        WriteBytes(picked, QByteArray("BM") + QByteArray(40, '\x7f'));
        Click(Form->Button2);
        QVERIFY(QFile::remove(picked));
        Click(Form->Button2);
        QCOMPARE(Errors, (QStringList{QStringLiteral("Bitmap image is not valid."),
                                      QStringLiteral("Cannot open file \"%1\". No such file or "
                                                     "directory.")
                                          .arg(picked)}));
    }

    void aHundredDrawsOfGoodAndBadInputsHoldUp() {
        QTemporaryDir dir;
        const QString invalid = dir.filePath(QStringLiteral("invalid.bmp"));
        WriteBytes(invalid, QByteArray(100, 'x'));
        // The second field of statm is the resident size in pages, and multiplying by 4 gives
        // kilobytes for pages of 4 KB. If the file cannot be opened the result is 0.
        auto residentKb = [] {
            QFile statm(QStringLiteral("/proc/self/statm"));
            if (!statm.open(QIODevice::ReadOnly)) return 0LL;
            return statm.readAll().split(' ').value(1).toLongLong() * 4;
        };
        const std::function<void()> bad[] = {
            [&] { Form->Edit2->setText(QStringLiteral("4oo")); },
            [&] { Form->Edit1->setText(dir.filePath(QStringLiteral("missing.bmp"))); },
            [&] { Form->Edit1->setText(invalid); },
        };
        long long before = 0;
        for (int i = 0; i < 100; ++i) {
            // Taken after draws 0 to 9, so the growth covers the remaining 90.
            if (i == 10) before = residentKb(); // after caches have warmed up
            // Both fields are put right first, so each bad input is alone in its draw and causes
            // exactly one error.
            Form->Edit1->setText(AvatarPath());
            Form->Edit2->setText(QStringLiteral("400"));
            // Odd rounds are the bad ones and take turns: i = 1, 3, 5 give cases 0, 1, 2, and i =
            // 7 starts again at 0. That makes 50 bad draws out of 100, the number of errors
            // expected below.
            if (i % 2) bad[(i / 2) % 3]();
            Click(Form->Button2);
        }
        QCOMPARE(Errors.size(), 50);
        const long long growth = residentKb() - before;
        qInfo("resident memory growth over 90 draws: %lld KB", growth);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's quarantine keeps freed blocks resident; leaks are its
        // own check there.
        Q_UNUSED(growth);
#else
        QVERIFY2(growth < 8 * 1024, qPrintable(QString::number(growth)));
#endif
    }

    void missingDefaultAvatarIsReportedAtStartAndTheWindowOpens() {
        // init has already made a form with the avatar in place. It is removed here so that the
        // next one is made while the file is away. This also clears the clock and leaves Errors
        // alone, which is why both are set again below.
        cleanup();
        const QString avatar = AvatarPath();
        const QString away = avatar + QStringLiteral(".away");
        QVERIFY(QFile::rename(avatar, away));
        Errors.clear();
        SetMoment(1);
        Form = Application->CreateForm<TForm1>();
        // The file goes back before the first check. A failing QCOMPARE leaves the function at
        // once, and the later tests would then find the default avatar missing.
        QFile::rename(away, avatar);
        QCOMPARE(Errors, QStringList{QStringLiteral("Cannot open file \"%1\". No such file or "
                                                    "directory.")
                                         .arg(avatar)});
        QVERIFY(Preview().isNull());
        QVERIFY(!Form->Button3->isEnabled()); // nothing to save or copy yet
        Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form));
        Click(Form->Button2); // the avatar is back: drawing works again
        QVERIFY(!Preview().isNull());
        QVERIFY(Form->Button3->isEnabled());
    }

    void errorReportIsAModalBoxTitledWithTheApplication() {
        // Without the hook the application shows its real message box.
        TApplication::ErrorReportHook = nullptr;
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        // The box is modal and holds up the click until it is closed, so the code that inspects it
        // has to be queued beforehand. It runs inside the box's own event loop, copies what it
        // needs, and accepts the box so that the click can return. The values are compared
        // outside, where a failed check ends the test and not just this lambda.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            box->accept();
        });
        Form->Edit5->setText(QStringLiteral("x"));
        Click(Form->Button2);
        QCOMPARE(title, QStringLiteral("Marvolet"));
        QCOMPARE(text, QStringLiteral("'x' is not a valid integer value."));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void styleIsFoundByNameWithoutRegardToCase() {
        QStringList notFound;
        TStyleManager::NotFoundHook = [&](const QString& t) { notFound << t; };
        QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("light")));
        QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("LIGHT")));
        QVERIFY(!TStyleManager::TrySetStyle(QStringLiteral("Carbon")));
        QCOMPARE(notFound, QStringList{QStringLiteral("Style 'Carbon' not found")});
        // init does not reset this hook, and the lambda refers to a local list, so it has to be
        // removed before the test returns.
        TStyleManager::NotFoundHook = nullptr;
    }

    void fileDialogsShowBmpFilesOfAnyCase() {
        // The filter text has the form "name|pattern", which Qt's dialog wants as "name
        // (pattern)".
        QCOMPARE(QtNameFilter(QStringLiteral("BMP 图片|*.BMP")),
                 QStringLiteral("BMP 图片 (*.BMP)"));
        QTemporaryDir dir;
        for (const char* name : {"a.bmp", "b.BMP", "c.Bmp", "d.png"}) {
            QFile f(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // Files the filter does not match are listed greyed out, if at all.
        QStringList shown;
        // Queued first because Execute below blocks while the dialog is open; init has cleared the
        // Answer hook, so a real dialog appears. Rejecting it at the end lets Execute return
        // false.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
            // Counts only enabled rows, since a file that does not match may still be listed
            // greyed out. Three of the four files should qualify, and d.png should not.
            auto enabled = [&] {
                QStringList names;
                const QAbstractItemModel* model = view->model();
                for (int i = 0; i < model->rowCount(view->rootIndex()); ++i) {
                    const QModelIndex index = model->index(i, 0, view->rootIndex());
                    if (model->flags(index) & Qt::ItemIsEnabled) names << index.data().toString();
                }
                return names;
            };
            // The listing fills in and is filtered while the dialog runs.
            if (view) (void)QTest::qWaitFor([&] { return enabled().size() == 3; }, 5000);
            if (view) shown = enabled();
            dialog->reject();
        });
        TOpenDialog open;
        open.Filter = QStringLiteral("BMP 图片|*.BMP");
        open.InitialDir = dir.path();
        QVERIFY(!open.Execute(Form));
        shown.sort();
        QCOMPARE(shown, (QStringList{QStringLiteral("a.bmp"), QStringLiteral("b.BMP"),
                                     QStringLiteral("c.Bmp")}));
    }

    // Saving, copying, the home page and dragging.

    void saveWritesThePreviewAsBmp_data() {
        // A suffix that stands for a format the program writes is kept just as typed, upper case
        // included. Anything else gets ".bmp" added at the end, so "card.gif" becomes
        // "card.gif.bmp" and does not turn into a GIF.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("written");
        QTest::newRow("no suffix") << "card"
                                   << "card.bmp";
        QTest::newRow("suffix") << "card.bmp"
                                << "card.bmp";
        QTest::newRow("upper-case suffix") << "card.BMP"
                                           << "card.BMP";
        QTest::newRow("other suffix") << "card.gif"
                                      << "card.gif.bmp";
        QTest::newRow("png suffix") << "card.png"
                                    << "card.png";
        QTest::newRow("chinese, spaces, quotes") << "我的 \"卡片\""
                                                 << "我的 \"卡片\".bmp";
    }
    void saveWritesThePreviewAsBmp() {
        QFETCH(QString, typed);
        QFETCH(QString, written);
        QTemporaryDir dir;
        TSaveDialog::Answer = [&](TSaveDialog& d) {
            d.FileName = dir.filePath(typed);
            return true;
        };
        Click(Form->Button3);
        QVERIFY(Errors.isEmpty());
        // Lists the whole folder, so a leftover temporary file would fail this as surely as a
        // wrong name.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{written});
        QCOMPARE(LoadPictureFile(dir.filePath(written)).convertToFormat(QImage::Format_RGB32),
                 Preview());
        // Holds in both directions: the bytes must begin with "BM" for the bitmap rows and must
        // not for the PNG row, so the suffix decides the real contents and not just the name.
        QCOMPARE(ReadFileHead(dir.filePath(written)).startsWith("BM"), !written.endsWith(u"png"));
    }

    // The dialog offers a name from the nickname and the moment of drawing,
    // opens where the last save went, and PNG as its second type.
    void saveOffersANameAFolderAndPng() {
        QTemporaryDir dir;
        // The slash and the colon cannot stay in the offered file name and both become
        // underscores. With the moment at 10:00:30 the name expected below is
        // "张_三_-20261216-100030.bmp".
        Form->Edit3->setText(QStringLiteral("张/三:"));
        SetMoment(30);
        Click(Form->Button2);
        TSaveDialog offered;
        TSaveDialog::Answer = [&](TSaveDialog& d) {
            // Copied before the answer overwrites the fields, so it holds what the form offered,
            // not what the user chose.
            offered = d;
            d.FileName = dir.filePath(QStringLiteral("card"));
            // Filter types count from 1, so 2 is PNG. The name has no suffix, and it is the chosen
            // type that makes the file card.png.
            d.FilterIndex = 2;
            return true;
        };
        Click(Form->Button3);
        QVERIFY(Errors.isEmpty());
        QCOMPARE(offered.FileName, QStringLiteral("张_三_-20261216-100030.bmp"));
        QVERIFY(offered.InitialDir != QFileInfo(AvatarPath()).absolutePath());
        QCOMPARE(offered.Filter,
                 QStringLiteral("BMP 图片|*.BMP|PNG 图片|*.PNG|JPEG 图片|*.JPG;*.JPEG|"
                                "WebP 图片|*.WEBP"));
        QCOMPARE(offered.Scale, 1);
        QVERIFY(ReadFileHead(dir.filePath(QStringLiteral("card.png"))).startsWith("\x89PNG"));
        // The second save meets the card.png written by the first, so the question about replacing
        // it needs an answer here.
        TForm1::ConfirmReplace = [](const QString&) { return true; };
        Click(Form->Button3);
        QCOMPARE(offered.InitialDir, dir.path());
        QVERIFY(offered.FileName.endsWith(QStringLiteral(".png"))); // the type chosen last
    }

    // Every format the renderer writes, at 1, 2 or 3 times the preview's
    // scale: the card drawn again at that scale at the same moment; the
    // choice is offered again at the next save.
    void saveWritesEveryFormatAtAnyScale_data() {
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("scale");
        QTest::addColumn<QByteArray>("head");
        // The columns are the filter type counted from 1, the scale, and the first bytes that
        // identify the format in the written file.
        QTest::newRow("BMP 2x") << 1 << 2 << QByteArray("BM");
        QTest::newRow("PNG 3x") << 2 << 3 << QByteArray("\x89PNG");
        QTest::newRow("JPEG 1x") << 3 << 1 << QByteArray("\xFF\xD8\xFF");
        QTest::newRow("WebP 2x") << 4 << 2 << QByteArray("RIFF");
    }
    void saveWritesEveryFormatAtAnyScale() {
        QFETCH(int, filter);
        QFETCH(int, scale);
        QFETCH(QByteArray, head);
        QTemporaryDir dir;
        SetMoment(30);
        Click(Form->Button2);
        SetMoment(45); // the saved card keeps the preview's moment
        TSaveDialog offered;
        TSaveDialog::Answer = [&](TSaveDialog& d) {
            offered = d;
            d.FileName = dir.filePath(QStringLiteral("card"));
            d.FilterIndex = filter;
            d.Scale = scale;
            return true;
        };
        Click(Form->Button3);
        QVERIFY(Errors.isEmpty());
        const QStringList files = QDir(dir.path()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString written = dir.filePath(files.constFirst());
        QVERIFY(ReadFileHead(written).startsWith(head));
        // Builds the expected card straight from the field values, without the window. The
        // nickname, text and sizes must match what the form passes on, down to the \r\n line ends,
        // or the pixel comparison fails.
        TPicMSG request;
        request.FacePath = Form->Edit1->text();
        request.Width = 400;
        request.Height = 300;
        request.Nick = Form->Edit3->text();
        request.Sign = Form->Edit4->text();
        request.MSG = Form->Memo1->Text().replace(u'\n', QStringLiteral("\r\n"));
        request.Font = Form->Edit6->text();
        TCardOptions options;
        options.Scale = scale;
        // Second 30, when the preview was drawn, and not 45, when it was saved.
        options.Moment = QDateTime(QDate(2026, 12, 16), QTime(10, 0, 30));
        const QImage expected = BuildPicMessage(request, true, options)->Image();
        const QImage saved = LoadPictureFile(written).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(saved.size(), expected.size());
        // JPEG and WebP may change pixels when they compress, so for types 3 and 4 only the size
        // and the first bytes are checked.
        if (filter <= 2) QCOMPARE(saved, expected); // the lossless ones, pixel for pixel
        TForm1::ConfirmReplace = [](const QString&) { return true; };
        Click(Form->Button3);
        QCOMPARE(offered.Scale, scale);
        QCOMPARE(offered.FilterIndex, filter);
    }

    // A big avatar is read off the window's thread with a busy cursor, and
    // the window draws once it is read; a second choice made meanwhile wins.
    void anAvatarLoadsWhileTheWindowStaysResponsive() {
        QTemporaryDir dir;
        const QString big = dir.filePath(QStringLiteral("big.png"));
        // Large enough that the load is still under way when the next lines look at it, while the
        // red picture below is tiny and loads quickly.
        QImage blue(3000, 3000, QImage::Format_RGB32);
        blue.fill(qRgb(0, 0, 210));
        QVERIFY(blue.save(big, "png", 0));
        const QString small = dir.filePath(QStringLiteral("small.png"));
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(qRgb(200, 0, 0));
        QVERIFY(red.save(small));
        const QImage before = Preview();
        Form->ChooseAvatar(big);
        QVERIFY(Form->AvatarLoading()); // handed back to the event loop at once
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
        QCOMPARE(Preview(), before);
        Form->ChooseAvatar(small);
        QTRY_VERIFY(!Form->AvatarLoading());
        QVERIFY(!QGuiApplication::overrideCursor());
        QCOMPARE(Form->Edit1->text(), small);
        // Looks at a point 20 pixels in from (5, 5), that is (25, 25). The red picture is only 8
        // by 8, so placed there unscaled it would end at 12; red at this point means it was
        // enlarged.
        QCOMPARE(Preview().pixel(5 + 20, 5 + 20), qRgb(200, 0, 0));
        QTest::qWait(50); // the first choice's end draws nothing more
        QCOMPARE(Preview().pixel(5 + 20, 5 + 20), qRgb(200, 0, 0));
        QVERIFY(Errors.isEmpty());
        Form->ChooseAvatar(big); // closed while it loads: the cursor comes back
        delete Form;
        // The old pointer is no longer valid after the delete, and cleanup will delete Form again,
        // so it must point to a live form by then.
        Form = Application->CreateForm<TForm1>();
        QVERIFY(!QGuiApplication::overrideCursor());
    }

    void dropSetsTheAvatarAndRefusesOtherThings() {
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("dropped.png"));
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(qRgb(200, 0, 0));
        QVERIFY(red.save(png));
        // The name says PNG but the contents are plain text, so refusing it requires looking into
        // the file and not only at the suffix.
        const QString text = dir.filePath(QStringLiteral("notes.png"));
        WriteBytes(text, "not a picture");
        // Follows the order of a real drag: the drop event is sent only if the enter event was
        // accepted. The returned value is therefore the form's decision at enter time, before a
        // button is released.
        auto drop = [&](QMimeData* data) {
            QDragEnterEvent enter(QPoint(300, 200), Qt::CopyAction, data, Qt::LeftButton,
                                  Qt::NoModifier);
            QApplication::sendEvent(Form, &enter);
            if (!enter.isAccepted()) return false;
            QDropEvent event(QPointF(300, 200), Qt::CopyAction, data, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(Form, &event);
            return true;
        };
        QMimeData words, other, picture;
        words.setText(QStringLiteral("hello"));
        other.setUrls({QUrl::fromLocalFile(text)});
        picture.setUrls({QUrl::fromLocalFile(png)});
        QVERIFY(!drop(&words));
        QVERIFY(!drop(&other));
        QCOMPARE(Form->Edit1->text(), AvatarPath());
        QVERIFY(drop(&picture));
        QTRY_VERIFY(!Form->AvatarLoading());
        QCOMPARE(Form->Edit1->text(), png);
        QCOMPARE(Preview().pixel(5 + 20, 5 + 20), qRgb(200, 0, 0));
        QVERIFY(Errors.isEmpty());
        // What the window shows after the drop, for a person to look at.
        const QString shots = qEnvironmentVariable("MARVOLET_SCREENSHOT_DIR");
        if (!shots.isEmpty()) Form->grab().save(shots + QStringLiteral("/after-drop.png"));
    }

    void fieldsAreNamedByTheirLabels() {
        // The expected names are the label texts without their colons; Edit6 takes the caption of
        // Button4, as it has no label of its own.
        const std::pair<QWidget*, QString> names[] = {
            {Form->Edit1, QStringLiteral("头像图片")}, {Form->Edit2, QStringLiteral("图像宽度")},
            {Form->Edit5, QStringLiteral("图像高度")}, {Form->Edit3, QStringLiteral("昵称")},
            {Form->Edit4, QStringLiteral("签名")},     {Form->Edit6, QStringLiteral("字体")},
            {Form->Memo1, QStringLiteral("文本内容")},
        };
        for (const auto& [field, name] : names)
            QCOMPARE(field->accessibleName(), name);
        QCOMPARE(Form->Label1->buddy(), Form->Edit1);
        QVERIFY(!Form->Image1->accessibleName().isEmpty());
        QVERIFY(Form->Image1->accessibleDescription().contains(
            QStringLiteral("%1 × %2").arg(Preview().width()).arg(Preview().height())));
        for (QPushButton* b : {Form->Button1, Form->Button2, Form->Button3, Form->Button4,
                               Form->Button5, Form->Button6})
            QVERIFY(
                b->toolTip().contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))));
    }

    void cancelledSaveWritesNothing() {
        QTemporaryDir dir;
        TSaveDialog::Answer = [](TSaveDialog&) { return false; };
        Click(Form->Button3);
        QVERIFY(QDir(dir.path()).isEmpty());
        QVERIFY(Errors.isEmpty());
    }

    void replacingAnExistingFileIsAskedFirst() {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("card.bmp"));
        WriteBytes(target, "the first card");
        TSaveDialog::Answer = [&](TSaveDialog& d) {
            d.FileName = dir.filePath(QStringLiteral("card"));
            return true;
        };
        QStringList asked;
        // The question must name the final path, suffix included: the user typed "card", but the
        // file at risk is card.bmp. Answering false has to leave the old bytes as they were, and
        // the second click with true replaces them.
        TForm1::ConfirmReplace = [&](const QString& path) {
            asked << path;
            return false;
        };
        Click(Form->Button3);
        QCOMPARE(asked, QStringList{target});
        QCOMPARE(LoadFileBytes(target), QByteArray("the first card"));
        TForm1::ConfirmReplace = [](const QString&) { return true; };
        Click(Form->Button3);
        QCOMPARE(LoadBmpFile(target).convertToFormat(QImage::Format_RGB32), Preview());
    }

    void saveAfterAFailedDrawWritesTheLastGoodPicture() {
        const QImage good = Preview();
        // The field still says "wide" when the save happens, so the save must use the picture
        // already drawn and cannot depend on the fields being valid.
        Form->Edit2->setText(QStringLiteral("wide"));
        Click(Form->Button2);
        QCOMPARE(Errors.size(), 1);
        QTemporaryDir dir;
        TSaveDialog::Answer = [&](TSaveDialog& d) {
            d.FileName = dir.filePath(QStringLiteral("last"));
            return true;
        };
        Click(Form->Button3);
        QCOMPARE(LoadBmpFile(dir.filePath(QStringLiteral("last.bmp")))
                     .convertToFormat(QImage::Format_RGB32),
                 good);
    }

    void saveIntoAnUnwritableFolderIsReportedAndLeavesNothing() {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("missing/card.bmp"));
        TSaveDialog::Answer = [&](TSaveDialog& d) {
            d.FileName = dir.filePath(QStringLiteral("missing/card"));
            return true;
        };
        Click(Form->Button3);
        QCOMPARE(Errors, QStringList{QStringLiteral("Cannot create file \"%1\". No such file or "
                                                    "directory.")
                                         .arg(target)});
        // Neither the missing folder nor a partly written file may appear.
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    void copyPutsThePictureOnTheClipboard() {
        // Puts text there first, so that finding none afterwards proves the copy replaced the
        // clipboard's contents instead of adding to them.
        QGuiApplication::clipboard()->setText(QStringLiteral("something earlier"));
        Click(Form->Button5);
        QVERIFY(Errors.isEmpty());
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QVERIFY(data && data->hasImage());
        QVERIFY(!data->hasText());
        QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32),
                 Preview());
    }

    void helpButtonOpensTheHomePageWithTheVersion() {
        TUrlCatcher catcher;
        // Both schemes are caught because the test does not fix which one the home address uses.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "Open");
        Click(Form->Button6);
        // The handlers are removed before the comparison. A failed QCOMPARE returns immediately,
        // which would leave them registered for a catcher that no longer exists.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(catcher.Urls,
                 QList<QUrl>{QUrl(Defaults::HomeUrl() + QStringLiteral("?v=Marvolet1.0"))});
        QVERIFY(Errors.isEmpty());
    }

    void helpButtonWithoutABrowserReportsNothing() {
        // No handler and no desktop service here: the address goes nowhere.
        Click(Form->Button6);
        QVERIFY(Errors.isEmpty());
    }

    // Ctrl+V on the preview sets the clipboard's picture as the avatar, as a
    // drop does: its pixels, or a copied picture file; a text field's own
    // Ctrl+V still pastes text, and text on the clipboard is no avatar.
    void pasteSetsTheAvatarFromTheClipboard() {
        ShowActive();
        // The focus decides who gets Ctrl+V: here the preview panel, later Edit3, where the same
        // keys must paste text.
        Form->Panel1->setFocus();
        QImage green(6, 6, QImage::Format_RGB32);
        green.fill(qRgb(0, 190, 0));
        QGuiApplication::clipboard()->setImage(green);
        QTest::keyClick(Form->Panel1, Qt::Key_V, Qt::ControlModifier);
        QTRY_VERIFY(!Form->AvatarLoading());
        QVERIFY(Errors.isEmpty());
        // Pasted pixels have no file of their own, yet the field ends up with a path. Loading that
        // path must give the pasted picture back exactly.
        QVERIFY(Form->Edit1->text() != AvatarPath());
        QCOMPARE(LoadPictureFile(Form->Edit1->text()).convertToFormat(QImage::Format_RGB32), green);
        QCOMPARE(Preview().pixel(5 + 20, 5 + 20), qRgb(0, 190, 0));

        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("copied.png"));
        QImage red(8, 8, QImage::Format_RGB32);
        red.fill(qRgb(200, 0, 0));
        QVERIFY(red.save(png));
        // Made with new because the clipboard takes ownership and deletes it; an object on the
        // stack would be destroyed twice.
        auto* file = new QMimeData;
        file->setUrls({QUrl::fromLocalFile(png)});
        QGuiApplication::clipboard()->setMimeData(file);
        QTest::keyClick(Form->Panel1, Qt::Key_V, Qt::ControlModifier);
        QTRY_VERIFY(!Form->AvatarLoading());
        QCOMPARE(Form->Edit1->text(), png);
        QCOMPARE(Preview().pixel(5 + 20, 5 + 20), qRgb(200, 0, 0));

        QGuiApplication::clipboard()->setText(QStringLiteral("昵称"));
        // The false result says there was no picture to take, and the avatar chosen before stays
        // in place.
        QVERIFY(!Form->PasteAvatar());
        QCOMPARE(Form->Edit1->text(), png);
        Form->Edit3->clear();
        Form->Edit3->setFocus();
        QTest::keyClick(Form->Edit3, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(Form->Edit3->text(), QStringLiteral("昵称"));
        QCOMPARE(Form->Edit1->text(), png);
        QVERIFY(Errors.isEmpty());
    }

    // A face nobody has is drawn as 宋体, and the font field says so.
    void aFaceNotFoundIsShownAsItIsDrawn() {
        QVERIFY(Form->Edit6->toolTip().isEmpty());
        TFontDialog::Answer = [](TFontDialog& d) {
            d.Font.setFamily(QStringLiteral("No Such Face 17"));
            return true;
        };
        Click(Form->Button4);
        Click(Form->Button2);
        QVERIFY(Errors.isEmpty());
        // The tip has to name both the face asked for, in quotes, and the one used in its place.
        // The same text goes into the accessible description.
        QVERIFY(Form->Edit6->toolTip().contains(QStringLiteral("“No Such Face 17”")));
        QVERIFY(Form->Edit6->toolTip().contains(QStringLiteral("宋体")));
        QCOMPARE(Form->Edit6->accessibleDescription(), Form->Edit6->toolTip());
        Click(Form->Button2); // said at every draw, not once
        QVERIFY(!Form->Edit6->toolTip().isEmpty());
        TFontDialog::Answer = [](TFontDialog& d) {
            d.Font.setFamily(QStringLiteral("宋体"));
            return true;
        };
        // Choosing a face that exists and drawing again must clear the tip, so the note describes
        // the latest draw and does not linger.
        Click(Form->Button4);
        Click(Form->Button2);
        QVERIFY(Form->Edit6->toolTip().isEmpty());
    }

    void shortcutsClickTheButtons() {
        ShowActive();
        // Keys are sent to a text field on purpose: the shortcuts have to work while the user is
        // typing.
        Form->Edit3->setFocus();
        int opened = 0, saved = 0;
        // The comma counts the call and then returns false, so the dialog is noted as opened and
        // cancelled at once.
        TOpenDialog::Answer = [&](TOpenDialog&) { return ++opened, false; };
        TSaveDialog::Answer = [&](TSaveDialog&) { return ++saved, false; };
        QTest::keyClick(Form->Edit3, Qt::Key_O, Qt::ControlModifier);
        QTest::keyClick(Form->Edit3, Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(opened, 1);
        QCOMPARE(saved, 1);
        const QImage before = Preview();
        // F5 must draw at a new moment, or a working shortcut would produce the same picture as
        // before.
        SetMoment(33);
        QTest::keyClick(Form->Edit3, Qt::Key_F5);
        QVERIFY(Preview() != before);
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(Form->Edit3, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(QGuiApplication::clipboard()->image().size(), Preview().size());
        QVERIFY(!Form->Button3->toolTip().isEmpty());
        for (const QKeySequence& keys :
             {QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
            // The window is shown again in each round because the first key sequence has closed
            // it. Closing only hides the form, so the same object can be reused.
            Form->show();
            QVERIFY(QTest::qWaitForWindowExposed(Form));
            Form->activateWindow();
            QTRY_VERIFY(Form->isActiveWindow());
            QTest::keySequence(Form, keys);
            QTRY_VERIFY(!Form->isVisible());
        }
    }

    void dragMovesThePreviewByThePointersTravel_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::newRow("left") << Qt::LeftButton;
        QTest::newRow("right") << Qt::RightButton;
        QTest::newRow("middle") << Qt::MiddleButton;
    }
    void dragMovesThePreviewByThePointersTravel() {
        QFETCH(Qt::MouseButton, button);
        Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(Form));
        TImage* image = Form->Image1;
        // Mouse positions are relative to the image, which moves with the drag. From (8, 8), a
        // grab at (10, 10) and a move to (30, 25) is a travel of (20, 15), giving (28, 23). After
        // that the pointer is again at (10, 10) within the image, so the next move adds nothing.
        QTest::mousePress(image, button, {}, QPoint(10, 10));
        QTest::mouseMove(image, QPoint(30, 25));
        QCOMPARE(image->pos(), QPoint(28, 23));
        QTest::mouseMove(image, QPoint(10, 10)); // the grabbed point is under the pointer
        QCOMPARE(image->pos(), QPoint(28, 23));
        // The travel is (-50, -70) from the grabbed point, so (28, 23) becomes (-22, -47), partly
        // outside the panel.
        QTest::mouseMove(image, QPoint(-40, -60)); // no limit
        QCOMPARE(image->pos(), QPoint(-22, -47));
        QTest::mouseRelease(image, button, {}, QPoint(10, 10));
        QTest::mouseMove(image, QPoint(50, 50)); // released: moves do nothing
        QCOMPARE(image->pos(), QPoint(-22, -47));
        Form->CheckBox1->setChecked(false);
        Click(Form->Button2); // a redraw keeps the place, changes the size
        QCOMPARE(image->pos(), QPoint(-22, -47));
        QCOMPARE(image->size(), QSize(400, 300));
    }

private:
    // The checks return from this helper only, so a failed write is recorded but the calling test
    // carries on. Truncate makes the bytes the whole file when an existing one is overwritten.
    static void WriteBytes(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // A file that cannot be opened gives an empty array, so comparisons with expected contents
    // fail without a separate check.
    static QByteArray LoadFileBytes(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QByteArray ReadFileHead(const QString& path) {
        // Eight bytes are enough, as the longest signature the tests compare has four. A shorter
        // file is returned whole.
        return LoadFileBytes(path).left(8);
    }
};

int main(int argc, char** argv) {
    // Qt chooses its platform while the application object is being constructed, so this has to
    // come first. It replaces a value set outside, and the tests then need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Marvolet"));
    TStyleManager::TrySetStyle(QStringLiteral("Light"));
    // Declared after the application, so it is destroyed before it. The exit code is the number of
    // failed tests, with 0 for success.
    Form1Test test;
    return QTest::qExec(&test, argc, argv);
}

#include "Form1Test.moc"
