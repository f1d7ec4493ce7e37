// Controls of the window layer: the base of every control and of the controls that hold others.
//
// A control is a component (its owner frees it) and has a parent control it is shown in. Destroying a
// parent leaves its children without parent (hidden); their owner still frees them. Every control lives
// on the main thread: creating, reading or changing one on another thread raises EThread. Other threads
// hand their work to the main thread with TThread::Queue or Synchronize.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Graphics.h"
#include "Objects.h"

namespace jov {

class TWinControl;
class TForm;
struct TControlImpl;

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

struct TPoint {
    int X = 0;
    int Y = 0;
};

struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
};

class TControl : public TComponent {
public:
    ~TControl() override;

    TWinControl* Parent() const { return FParent; }
    void SetParent(TWinControl* value);

    // Position relative to the parent's client area (a form: on the screen, including its frame).
    int Left() const;
    void SetLeft(int value);
    int Top() const;
    void SetTop(int value);
    int Width() const;
    void SetWidth(int value);
    int Height() const;
    void SetHeight(int value);
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight);
    TRect BoundsRect() const;
    // The area inside the frame and borders.
    int ClientWidth() const;
    void SetClientWidth(int value);
    int ClientHeight() const;
    void SetClientHeight(int value);
    // Top left of the client area on the screen.
    TPoint ClientOrigin() const;

    TAlign Align() const { return FAlign; }
    void SetAlign(TAlign value);

    // The control's own flag; Showing() is true only when every parent is visible too.
    bool Visible() const;
    virtual void SetVisible(bool value);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    bool Showing() const;
    bool Enabled() const;
    void SetEnabled(bool value);

    // One text per control: the caption of forms, buttons, labels and panels, the content of edits,
    // memos and combo boxes. Caption and Text are the same property.
    std::string Caption() const { return GetText(); }
    void SetCaption(const std::string& value) { SetTextValue(value); }
    std::string Text() const { return GetText(); }
    void SetText(const std::string& value) { SetTextValue(value); }

    TFont& Font() { return FFont; }
    const TFont& Font() const { return FFont; }

    std::string Hint() const;
    void SetHint(const std::string& value);

    // Clicked by the user, or by code through Click(). A handler's exception raised by a user click is
    // shown by the application and goes no further; Click() passes it to its caller.
    TNotifyEvent OnClick;
    virtual void Click();

    TControlImpl& Impl() const { return *FImpl; }

protected:
    TControl(TComponent* AOwner, std::unique_ptr<TControlImpl> impl);
    virtual std::string GetText() const;
    virtual void SetTextValue(const std::string& value);

private:
    friend class TWinControl;
    std::unique_ptr<TControlImpl> FImpl;
    TWinControl* FParent = nullptr;
    TAlign FAlign = alNone;
    TFont FFont{*this};
};

// A control that holds others; it lays out its aligned children whenever its size or theirs changes.
class TWinControl : public TControl {
public:
    ~TWinControl() override;

    int ControlCount() const { return static_cast<int>(FControls.size()); }
    // The child controls in the order they were given this parent; EListError for a bad index.
    TControl* Controls(int index) const;

    bool Focused() const;
    void SetFocus();

    // Places the aligned children: top, bottom, left and right ones from the edges inwards in that
    // order, each kind in the order of the children, then the client one in what remains.
    void Realign();

protected:
    TWinControl(TComponent* AOwner, std::unique_ptr<TControlImpl> impl);

private:
    friend class TControl;
    std::vector<TControl*> FControls;
};

// What the window shows of one control, for tests and screenshots: the rectangle is on the screen.
struct TControlInfo {
    std::string Name;
    std::string ClassName;
    std::string Text;
    std::string ParentName;
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    bool Enabled = true;
};

// The form itself first (its client area), then every control on it that is showing, parents before
// their children.
std::vector<TControlInfo> ListControls(TForm& form);

} // namespace jov
