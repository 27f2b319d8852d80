#include "gui/CustomAlert.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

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
