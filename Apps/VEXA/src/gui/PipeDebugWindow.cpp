/*
 * Shows the meter's counts in a sortable table. Data runs from the meter through PipeMeterModel
 * and a sorting proxy to the view, so sorting reorders only the proxy's rows. The model and the
 * proxy are children of the window and go with it.
 */
#include "gui/PipeDebugWindow.h"

#include "gui/PipeMeterModel.h"

#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QtDebug>

PipeDebugWindow::PipeDebugWindow(PropertyPipeMeter* meter, QWidget* parent, StateMap* stateMap)
    : QWidget(parent), m_meter(meter), m_stateMap(stateMap)
{
    // Checked before any widget or model is built on the meter.
    if (!m_meter)
        qFatal("PipeDebugWindow::Dependency injection FAIL");
    setupUi(this);
    // A tool beside the main window: the program ends with that one.
    setAttribute(Qt::WA_QuitOnClose, false);
    m_model = new PipeMeterModel(m_meter, this);
    auto* sorted = new QSortFilterProxyModel(this);
    sorted->setSourceModel(m_model);
    tableView->setModel(sorted);

    QHeaderView* header = tableView->horizontalHeader();
    header->setStretchLastSection(true);
    header->resizeSection(0, 300);
    header->resizeSection(1, 50);
    header->setSortIndicatorShown(true);
    tableView->setSortingEnabled(true);
}

PipeDebugWindow::~PipeDebugWindow() = default;
