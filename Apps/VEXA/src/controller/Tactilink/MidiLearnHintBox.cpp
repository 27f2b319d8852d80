#include "controller/Tactilink/MidiLearnHintBox.h"

#include <QMessageBox>
#include <QPushButton>

MidiLearnHintBox::~MidiLearnHintBox()
{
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
    QObject::connect(box, &QMessageBox::finished, box, [box, dontShow, answer] {
        answer(box->clickedButton() == dontShow ? Choice::DontShowAgain : Choice::Ok);
    });
    m_box = box;
    box->show();
}
