#include "gui/CustomAlert.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace {

QWidget* firstMainWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow*>(widget))
            return widget;
    return nullptr;
}

} // namespace

int CustomAlert::warning(const QString& title, const QString& text, const QString& /*informativeText*/,
                         const QString& button0, const QString& button1, const QString& button2)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, firstMainWindow());
    // The text names songs, clips and files from anywhere: shown as written,
    // never taken for markup (which could load a file of any size).
    box.setTextFormat(Qt::PlainText);
    QPushButton* buttons[3] = {};
    const QString texts[3] = {button0, button1, button2};
    for (int i = 0; i < 3; ++i)
        if (!texts[i].isEmpty())
            buttons[i] = box.addButton(texts[i], QMessageBox::AcceptRole);
    if (buttons[0])
        box.setDefaultButton(buttons[0]);
    // Without a third button Escape and the close button still answer as
    // the third one (clickedButton() stays null).
    if (buttons[2])
        box.setEscapeButton(buttons[2]);
    // A text taller than the screen (a song's long list of what it could
    // not set right) would leave the buttons out of reach: once the box
    // shows at its size, it keeps the text's first paragraph and gives the
    // whole under its details, which scroll.
    QTimer::singleShot(0, &box, [&box, &text] {
        const QScreen* screen = box.screen();
        if (!screen)
            return;
        const QRect room = screen->availableGeometry();
        if (box.frameGeometry().height() <= room.height())
            return;
        box.setText(text.section(QStringLiteral("\n\n"), 0, 0));
        box.setDetailedText(text);
        box.adjustSize();
        QRect placed = box.frameGeometry();
        placed.moveCenter(box.parentWidget() ? box.parentWidget()->frameGeometry().center() : room.center());
        placed.moveTop(std::max(placed.top(), room.top()));
        box.move(placed.topLeft());
    });
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    if (!clicked || clicked == buttons[2])
        return ThirdButton;
    if (clicked == buttons[0])
        return FirstButton;
    if (clicked == buttons[1])
        return SecondButton;
    return SecondButton; // any other outcome
}
