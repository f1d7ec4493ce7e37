/*
 * Builds the panel from a QFrame that paints its own caption, since a plain frame has no text.
 * TPanelImpl redirects the control's text to that widget, and TPanel maps the bevel to Qt frame
 * styles; parenting and layout come from TWinControl.
 */
#include "ExtCtrls.h"

#include <QFrame>
#include <QPainter>

#include "VclWidgets.h"

namespace jov {

namespace {

// A frame that draws its caption in the middle, under its children.
class TPanelWidget : public QFrame {
public:
    QString Caption;

protected:
    void paintEvent(QPaintEvent* event) override {
        // The bevel is drawn first, then the caption inside it.
        QFrame::paintEvent(event);
        if (Caption.isEmpty()) return;
        QPainter painter(this);
        painter.setFont(font());
        painter.drawText(contentsRect(), Qt::AlignCenter, Caption);
    }
};

struct TPanelImpl : TControlImpl {
    TPanelImpl() : TControlImpl(new TPanelWidget()) {}
    TPanelWidget& Panel() const { return static_cast<TPanelWidget&>(W()); }
    QString GetText() const override { return Panel().Caption; }
    void SetText(const QString& text) override {
        Panel().Caption = text;
        // Caption is a plain member, so Qt must be told to repaint.
        Panel().update();
    }
};

// Runs as a base constructor argument, so Qt is ready before the widget is made.
std::unique_ptr<TControlImpl> MakePanelImpl() {
    PrepareWidgets();
    return std::make_unique<TPanelImpl>();
}

} // namespace

TPanel::TPanel(TComponent* AOwner) : TWinControl(AOwner, MakePanelImpl()) {
    SetBevelOuter(bvRaised);
    // Panels paint their own background, so a screenshot tells them from the form.
    Impl().W().setAutoFillBackground(true);
    SetBounds(0, 0, 185, 41);
}

void TPanel::SetBevelOuter(TBevelCut value) {
    RequireMainThread();
    FBevelOuter = value;
    auto& frame = static_cast<QFrame&>(Impl().W());
    switch (value) {
    case bvNone:
    case bvSpace:
        frame.setFrameStyle(QFrame::NoFrame);
        break;
    case bvLowered:
        frame.setFrameStyle(QFrame::Panel | QFrame::Sunken);
        break;
    case bvRaised:
        frame.setFrameStyle(QFrame::Panel | QFrame::Raised);
        break;
    }
    // One pixel per side: a raised panel of 185 x 41 has a client area of 183 x 39.
    frame.setLineWidth(1);
}

} // namespace jov
