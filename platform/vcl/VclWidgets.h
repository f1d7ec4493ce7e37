// Internal to the window layer: the toolkit side of the controls. Only platform/vcl's sources include it.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>

#include "Controls.h"

namespace jov {

inline QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string FromQ(const QString& s) {
    return s.toStdString();
}

// Raises EThread unless on the main thread: the toolkit's widgets are not thread-safe.
void RequireMainThread();
// Checks the thread and starts the toolkit when no control or Initialize has yet.
void PrepareWidgets();

// Passes the widget's events to its control: resizes lay out the children, clicks, closing a form.
class TControlFilter : public QObject {
public:
    explicit TControlFilter(TControl& control) : FControl(control) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TControl& FControl;
};

struct TControlImpl {
    explicit TControlImpl(QWidget* widget) : Widget(widget) {}
    virtual ~TControlImpl();

    // Gone when the toolkit deleted it (never by our design, but a dangling pointer must not follow).
    QPointer<QWidget> Widget;
    std::unique_ptr<TControlFilter> Filter;
    // The control's own Visible flag: the widget is shown only when it also has a parent (or is a form).
    bool VisibleFlag = true;
    // Set while code (not the user) changes a value whose OnChange is for the user only.
    bool Setting = false;
    // Clicks of the mouse run OnClick (controls without a click of their own: panels, labels, forms).
    bool MouseClicks = true;
    bool IsForm = false;

    QWidget& W() const;
    // Called after the font changed.
    virtual void FontChanged() {}
    // The control's one text: a button's or label's caption, an edit's content, else the window title.
    virtual QString GetText() const;
    virtual void SetText(const QString& text);
};

} // namespace jov
