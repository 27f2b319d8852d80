/*
 * Shows each hint in a heap-allocated message box and returns at once; the box's finished signal
 * later turns the clicked button into the answer. A box deletes itself when closed, while m_box
 * tracks the latest one so that the destructor can remove it if it is still open.
 */
#include "controller/Tactilink/MidiLearnHintBox.h"

#include "gui/QelWebView.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

MidiLearnHintBox::~MidiLearnHintBox()
{
    // The QPointer is null once the box has deleted itself, so nothing is deleted twice.
    delete m_box.data();
}

void MidiLearnHintBox::show(const QString& title, const QString& text, const QString& dontShowAgain,
                            const QString& ok, Answer answer)
{
    auto* box = new QMessageBox(QMessageBox::Question, title, text);
    box->setObjectName(QStringLiteral("midiLearnHint"));
    box->setTextFormat(Qt::RichText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    QPushButton* dontShow = box->addButton(dontShowAgain, QMessageBox::AcceptRole);
    box->addButton(ok, QMessageBox::RejectRole);
    box->setDefaultButton(dontShow);
    // The box would hand its links to the desktop, which cannot open the
    // program's own pages: they open in its help window.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setOpenExternalLinks(false);
        QObject::connect(label, &QLabel::linkActivated, label, [](const QString& link) { showHelpWindow(QUrl(link)); });
    }
    QObject::connect(box, &QMessageBox::finished, box, [box, dontShow, answer] {
        answer(box->clickedButton() == dontShow ? Choice::DontShowAgain : Choice::Ok);
    });
    m_box = box;
    box->show();
}
