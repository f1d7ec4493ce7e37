/*
 * Wraps one Qt widget per control and keeps three things in step: the control tree (FParent and
 * FControls), Qt's own widget tree, and the layout of aligned children. Calls go from a control
 * through its TControlImpl to the widget; events come back through TControlFilter, which turns
 * them into Realign, Click or CloseRequested under Application->Guard. VisibleFlag holds what code
 * asked for, while Qt knows what is really on the screen. A change of size, alignment, visibility
 * or parent can lead to Realign, which writes widget geometry directly. ListControls walks the
 * resulting tree and reports it in screen coordinates.
 */
#include "Controls.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>

#include <algorithm>

#include "Exceptions.h"
#include "Forms.h"
#include "Threads.h"
#include "VclWidgets.h"

namespace jov {

void RequireMainThread() {
    if (!IsMainThread()) {
        throw EThread("Controls are used on the main thread only (called from thread " +
                      std::to_string(GetCurrentThreadId()) + ")");
    }
}

// Has to run before a widget is constructed, because Qt needs its QApplication first. That is why
// the factories for forms and panels call it ahead of make_unique.
void PrepareWidgets() {
    RequireMainThread();
    if (!Application->Initialized()) Application->Initialize();
}

TControlImpl::~TControlImpl() {
    if (Widget) {
        // The filter goes first: deleting a widget can still send it events, and the filter would
        // pass them to a control that is already being destroyed.
        if (Filter) Widget->removeEventFilter(Filter.get());
        delete Widget.data();
    }
}

QWidget& TControlImpl::W() const {
    if (!Widget) throw EInvalidOperation("Control has no window");
    return *Widget;
}

// The widget's type decides where the text lives; a widget that is no button, label or line edit
// falls back to its window title, which is the caption of a form. An implementation that keeps its
// text elsewhere overrides this together with SetText, as the panel does.
QString TControlImpl::GetText() const {
    QWidget& w = W();
    if (auto* b = qobject_cast<QAbstractButton*>(&w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(&w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(&w)) return e->text();
    return w.windowTitle();
}

void TControlImpl::SetText(const QString& text) {
    QWidget& w = W();
    if (auto* b = qobject_cast<QAbstractButton*>(&w)) {
        b->setText(text);
    } else if (auto* l = qobject_cast<QLabel*>(&w)) {
        l->setText(text);
    } else if (auto* e = qobject_cast<QLineEdit*>(&w)) {
        e->setText(text);
    } else {
        w.setWindowTitle(text);
    }
}

// Sees the widget's events before the widget does; returning true ends their handling there.
// Handlers run inside Guard because an exception must not travel through Qt's event dispatch.
bool TControlFilter::eventFilter(QObject* watched, QEvent* event) {
    TControlImpl& impl = FControl.Impl();
    if (watched != impl.Widget.data()) return false;
    switch (event->type()) {
    case QEvent::Resize:
        if (auto* win = dynamic_cast<TWinControl*>(&FControl)) {
            Application->Guard(win, [win] { win->Realign(); });
        }
        break;
    case QEvent::MouseButtonRelease:
        if (impl.MouseClicks) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            // A release outside the widget is no click: for one 80 wide, x = 79 still counts and x
            // = 80 does not. So the user can press, drag off and let go without effect.
            if (mouse->button() == Qt::LeftButton &&
                impl.Widget->rect().contains(mouse->position().toPoint())) {
                Application->Guard(&FControl, [this] { FControl.Click(); });
                // Taken here: the parent must not see the same click as its own.
                return true;
            }
        }
        break;
    case QEvent::Close:
        if (auto* form = dynamic_cast<TForm*>(&FControl)) {
            // Starts as false so that an exception in the form's close handlers leaves the form
            // open: Guard reports it and the assignment never happens.
            bool mayClose = false;
            Application->Guard(form, [&] { mayClose = form->CloseRequested(); });
            if (!mayClose) {
                // Ignoring the event tells Qt to keep the window; returning true alone would only
                // hide the event from the widget.
                event->ignore();
                return true;
            }
        }
        break;
    default:
        break;
    }
    return false;
}

// ---- TFont ---------------------------------------------------------------------------------------------

std::string TFont::Name() const {
    RequireMainThread();
    return FromQ(FControl.Impl().W().font().family());
}

void TFont::SetName(const std::string& value) {
    RequireMainThread();
    QWidget& w = FControl.Impl().W();
    // Edits a copy of the current font, so the other attributes survive, then sets it on the
    // widget and lets the implementation react through FontChanged.
    QFont f = w.font();
    f.setFamily(ToQ(value));
    w.setFont(f);
    FControl.Impl().FontChanged();
}

int TFont::Size() const {
    RequireMainThread();
    return FControl.Impl().W().font().pointSize();
}

void TFont::SetSize(int value) {
    RequireMainThread();
    if (value <= 0) throw EArgumentOutOfRangeException("Font size must be positive");
    QWidget& w = FControl.Impl().W();
    QFont f = w.font();
    f.setPointSize(value);
    w.setFont(f);
    FControl.Impl().FontChanged();
}

TFontStyles TFont::Style() const {
    RequireMainThread();
    const QFont f = FControl.Impl().W().font();
    TFontStyles s;
    if (f.bold()) s.Include(fsBold);
    if (f.italic()) s.Include(fsItalic);
    if (f.underline()) s.Include(fsUnderline);
    if (f.strikeOut()) s.Include(fsStrikeOut);
    return s;
}

void TFont::SetStyle(TFontStyles value) {
    RequireMainThread();
    QWidget& w = FControl.Impl().W();
    QFont f = w.font();
    f.setBold(value.Contains(fsBold));
    f.setItalic(value.Contains(fsItalic));
    f.setUnderline(value.Contains(fsUnderline));
    f.setStrikeOut(value.Contains(fsStrikeOut));
    w.setFont(f);
    FControl.Impl().FontChanged();
}

// Uses the three setters, so FontChanged runs once for each of them.
void TFont::Assign(const TFont& source) {
    SetName(source.Name());
    SetSize(source.Size());
    SetStyle(source.Style());
}

// ---- TControl ------------------------------------------------------------------------------------------

TControl::TControl(TComponent* AOwner, std::unique_ptr<TControlImpl> impl)
    : TComponent(AOwner), FImpl(std::move(impl)) {
    FImpl->Filter = std::make_unique<TControlFilter>(*this);
    // Qt does not take ownership of an event filter; it lives in FImpl, which also removes it.
    FImpl->Widget->installEventFilter(FImpl->Filter.get());
    if (!FImpl->IsForm) {
        // Without a parent a control is not shown (it would become a window of its own).
        FImpl->Widget->hide();
    }
}

TControl::~TControl() {
    if (FParent) {
        auto& list = FParent->FControls;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        TWinControl* parent = FParent;
        FParent = nullptr;
        // Lets the aligned siblings close the gap, unless the parent is being destroyed too.
        // Exceptions are swallowed because a destructor must not throw.
        if (FAlign != alNone && !(parent->ComponentState().Contains(csDestroying))) {
            try {
                parent->Realign();
            } catch (...) {
            }
        }
    }
    // FImpl deletes the widget.
}

void TControl::SetParent(TWinControl* value) {
    RequireMainThread();
    if (value == FParent) return;
    // Walks up from the new parent to catch cycles: if A holds B and B holds C, A.SetParent(C)
    // visits C, B, then A and throws. This check and the next one come before any change, so a
    // refused call leaves both trees as they were.
    for (TWinControl* p = value; p; p = p->Parent()) {
        if (p == this) throw EInvalidOperation("A control cannot be its own parent");
    }
    if (FImpl->IsForm && value) throw EInvalidOperation("A form cannot be placed on another control");
    TWinControl* old = FParent;
    if (old) {
        auto& list = old->FControls;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    FParent = value;
    QWidget& w = FImpl->W();
    const QRect geometry = w.geometry();
    if (value) {
        // Appended at the end, so among siblings of the same alignment this control is placed
        // last.
        value->FControls.push_back(this);
        w.setParent(&value->Impl().W());
    } else {
        w.setParent(nullptr);
    }
    // Re-parenting hides the widget and may move it; the control keeps its place and its flag.
    w.setGeometry(geometry);
    w.setVisible(FImpl->VisibleFlag && value != nullptr);
    if (old && FAlign != alNone) old->Realign();
    if (value && FAlign != alNone) value->Realign();
}

int TControl::Left() const {
    RequireMainThread();
    return FImpl->IsForm ? FImpl->W().frameGeometry().x() : FImpl->W().x();
}

int TControl::Top() const {
    RequireMainThread();
    return FImpl->IsForm ? FImpl->W().frameGeometry().y() : FImpl->W().y();
}

int TControl::Width() const {
    RequireMainThread();
    return FImpl->IsForm ? FImpl->W().frameGeometry().width() : FImpl->W().width();
}

int TControl::Height() const {
    RequireMainThread();
    return FImpl->IsForm ? FImpl->W().frameGeometry().height() : FImpl->W().height();
}

// The single-side setters read back the other three values and go through SetBounds, which does
// the clamping and the layout.
void TControl::SetLeft(int value) {
    SetBounds(value, Top(), Width(), Height());
}
void TControl::SetTop(int value) {
    SetBounds(Left(), value, Width(), Height());
}
void TControl::SetWidth(int value) {
    SetBounds(Left(), Top(), value, Height());
}
void TControl::SetHeight(int value) {
    SetBounds(Left(), Top(), Width(), value);
}

void TControl::SetBounds(int ALeft, int ATop, int AWidth, int AHeight) {
    RequireMainThread();
    QWidget& w = FImpl->W();
    AWidth = std::max(AWidth, 0);
    AHeight = std::max(AHeight, 0);
    if (FImpl->IsForm) {
        // The frame is the window manager's; the toolkit sizes the client area.
        const QRect frame = w.frameGeometry();
        // The size of the frame around the client area. With a client 400 wide in a frame of 416,
        // dw is 16; asking for 500 resizes the client to 484, and Width() then gives 500 again.
        const int dw = frame.width() - w.width();
        const int dh = frame.height() - w.height();
        w.move(ALeft, ATop);
        w.resize(std::max(AWidth - dw, 0), std::max(AHeight - dh, 0));
    } else {
        w.setGeometry(ALeft, ATop, AWidth, AHeight);
    }
    // Done here and not left to the resize event, which Qt holds back while a widget is hidden.
    if (auto* self = dynamic_cast<TWinControl*>(this)) self->Realign();
    // The parent may overrule part of the new bounds: an alTop control keeps its new height, but
    // its position and width are set again from the free area.
    if (FParent && FAlign != alNone) FParent->Realign();
}

// Right and Bottom lie just outside the control: Left 10 and Width 50 give Right 60, so
// TRect::Width() returns 50.
TRect TControl::BoundsRect() const {
    const int l = Left(), t = Top();
    return TRect{l, t, l + Width(), t + Height()};
}

int TControl::ClientWidth() const {
    RequireMainThread();
    return FImpl->W().contentsRect().width();
}

int TControl::ClientHeight() const {
    RequireMainThread();
    return FImpl->W().contentsRect().height();
}

void TControl::SetClientWidth(int value) {
    RequireMainThread();
    QWidget& w = FImpl->W();
    // What the borders take: a panel with a one-pixel bevel has extra = 2, so a client width of
    // 100 needs a widget 102 wide. For a form the window frame is not part of this, hence the
    // direct resize below instead of SetWidth.
    const int extra = w.width() - w.contentsRect().width();
    if (FImpl->IsForm) {
        w.resize(std::max(value + extra, 0), w.height());
        if (auto* self = dynamic_cast<TWinControl*>(this)) self->Realign();
    } else {
        SetWidth(value + extra);
    }
}

void TControl::SetClientHeight(int value) {
    RequireMainThread();
    QWidget& w = FImpl->W();
    const int extra = w.height() - w.contentsRect().height();
    if (FImpl->IsForm) {
        w.resize(w.width(), std::max(value + extra, 0));
        if (auto* self = dynamic_cast<TWinControl*>(this)) self->Realign();
    } else {
        SetHeight(value + extra);
    }
}

TPoint TControl::ClientOrigin() const {
    RequireMainThread();
    QWidget& w = FImpl->W();
    const QPoint p = w.mapToGlobal(w.contentsRect().topLeft());
    return TPoint{p.x(), p.y()};
}

void TControl::SetAlign(TAlign value) {
    RequireMainThread();
    if (value == FAlign) return;
    // Stored before Realign, which reads it. A control changed to alNone stays where it is while
    // its siblings take over the space.
    FAlign = value;
    if (FParent) FParent->Realign();
}

bool TControl::Visible() const {
    RequireMainThread();
    return FImpl->VisibleFlag;
}

void TControl::SetVisible(bool value) {
    RequireMainThread();
    FImpl->VisibleFlag = value;
    // Without a parent only the flag changes; SetParent applies it later. The flag must be stored
    // before Realign, which skips children whose flag is false.
    FImpl->W().setVisible(value && (FParent != nullptr || FImpl->IsForm));
    if (FParent && FAlign != alNone) FParent->Realign();
}

bool TControl::Showing() const {
    RequireMainThread();
    return FImpl->W().isVisible();
}

bool TControl::Enabled() const {
    RequireMainThread();
    // The control's own flag; a disabled parent does not clear it.
    return !FImpl->W().testAttribute(Qt::WA_ForceDisabled);
}

void TControl::SetEnabled(bool value) {
    RequireMainThread();
    FImpl->W().setEnabled(value);
}

std::string TControl::Hint() const {
    RequireMainThread();
    return FromQ(FImpl->W().toolTip());
}

void TControl::SetHint(const std::string& value) {
    RequireMainThread();
    FImpl->W().setToolTip(ToQ(value));
}

void TControl::Click() {
    if (OnClick) OnClick(this);
}

std::string TControl::GetText() const {
    RequireMainThread();
    return FromQ(FImpl->GetText());
}

void TControl::SetTextValue(const std::string& value) {
    RequireMainThread();
    FImpl->SetText(ToQ(value));
}

// ---- TWinControl ---------------------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner, std::unique_ptr<TControlImpl> impl)
    : TControl(AOwner, std::move(impl)) {}

TWinControl::~TWinControl() {
    // The children stay with their owner, which frees them; here they only lose their parent, so that
    // deleting this widget does not take theirs along.
    std::vector<TControl*> children;
    // Empties the list and clears each child's FParent, so that a child destroyed later does not
    // reach back into this parent. VisibleFlag is left alone: a child that had it set shows again
    // once it gets a new parent.
    children.swap(FControls);
    for (TControl* child : children) {
        child->FParent = nullptr;
        if (child->FImpl->Widget) {
            child->FImpl->Widget->hide();
            child->FImpl->Widget->setParent(nullptr);
        }
    }
}

TControl* TWinControl::Controls(int index) const {
    if (index < 0 || index >= ControlCount()) {
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
    return FControls[static_cast<size_t>(index)];
}

bool TWinControl::Focused() const {
    RequireMainThread();
    return Impl().W().hasFocus();
}

void TWinControl::SetFocus() {
    RequireMainThread();
    Impl().W().setFocus(Qt::OtherFocusReason);
}

// Shrinks a free rectangle (l, t, r, b; right and bottom exclusive) as children take their edges.
// In an area of 300 x 200, an alTop child 40 high gets 0,0 300 x 40, an alLeft child 80 wide then
// gets 0,40 80 x 160, and the alClient child is left with 80,40 220 x 160.
void TWinControl::Realign() {
    RequireMainThread();
    const QRect area = Impl().W().contentsRect();
    int l = area.x(), t = area.y(), r = area.x() + area.width(), b = area.y() + area.height();
    auto place = [](TControl* c, int x, int y, int w, int h) {
        // Sets the widget directly: SetBounds would call the parent's Realign again and never end.
        // Sizes stop at 0 when the edge children need more room than there is.
        c->Impl().W().setGeometry(x, y, std::max(w, 0), std::max(h, 0));
    };
    const TAlign order[] = {alTop, alBottom, alLeft, alRight, alClient};
    for (TAlign kind : order) {
        for (TControl* c : FControls) {
            // Tests the flag and not Qt's visibility, which is false for every child until the
            // form is shown; the layout has to work before that.
            if (c->Align() != kind || !c->Impl().VisibleFlag) continue;
            QWidget& w = c->Impl().W();
            switch (kind) {
            case alTop:
                place(c, l, t, r - l, w.height());
                // Reads the height again after placing, so the free area shrinks by what the
                // widget really took, even if its size limits changed the request.
                t += w.height();
                break;
            case alBottom:
                place(c, l, b - w.height(), r - l, w.height());
                b -= w.height();
                break;
            case alLeft:
                place(c, l, t, w.width(), b - t);
                l += w.width();
                break;
            case alRight:
                place(c, r - w.width(), t, w.width(), b - t);
                r -= w.width();
                break;
            case alClient:
                // The free area is not reduced here, so several alClient children get the same
                // rectangle and overlap.
                place(c, l, t, r - l, b - t);
                break;
            default:
                break;
            }
        }
    }
}

// ---- the widget tree -----------------------------------------------------------------------------------

namespace {

// Goes depth first, adding a control before its children. Skipping a hidden control skips
// everything on it as well.
void ListChildren(TWinControl& parent, QWidget& form, std::vector<TControlInfo>& out) {
    for (int i = 0; i < parent.ControlCount(); ++i) {
        TControl* c = parent.Controls(i);
        QWidget* w = c->Impl().Widget.data();
        // Asks whether the control would show if the form did, so a form that is itself hidden
        // still lists its controls.
        if (!w || !w->isVisibleTo(&form)) continue;
        const QPoint p = w->mapToGlobal(QPoint(0, 0));
        TControlInfo info;
        info.Name = c->Name();
        info.ClassName = c->ClassName();
        info.Text = c->Text();
        info.ParentName = parent.Name();
        info.Left = p.x();
        info.Top = p.y();
        info.Width = w->width();
        info.Height = w->height();
        // The effective state: false also when only a parent is disabled, unlike
        // TControl::Enabled.
        info.Enabled = w->isEnabled();
        out.push_back(std::move(info));
        if (auto* win = dynamic_cast<TWinControl*>(c)) ListChildren(*win, form, out);
    }
}

} // namespace

// The form's entry has an empty ParentName and gives the client area, so its size can be smaller
// than the form's Width() and Height(), which include the frame.
std::vector<TControlInfo> ListControls(TForm& form) {
    RequireMainThread();
    std::vector<TControlInfo> out;
    QWidget& w = form.Impl().W();
    const QPoint p = w.mapToGlobal(QPoint(0, 0));
    TControlInfo info;
    info.Name = form.Name();
    info.ClassName = form.ClassName();
    info.Text = form.Caption();
    info.Left = p.x();
    info.Top = p.y();
    info.Width = w.width();
    info.Height = w.height();
    info.Enabled = w.isEnabled();
    out.push_back(std::move(info));
    ListChildren(form, w, out);
    return out;
}

} // namespace jov
