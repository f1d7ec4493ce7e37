/*
 * Exercises the window layer's controls through the Qt widgets behind them: each test builds its
 * own form, hangs controls on it and reads properties, layout or recorded events back. Controls
 * are made with the form as owner and used through raw pointers, while a separate SetParent call
 * gives them their place in a window. Events arrive either from code, through setters and Click(),
 * or as the user's, through the widget that Impl().W() returns, and several tests check that the
 * two behave differently. Application and Screen are shared by the whole process, so the toolkit
 * must be running before a test body starts, and a hook on Application has to be undone
 * afterwards.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QMouseEvent>
#include <QPushButton>

#include <cmath>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VclTestSupport.h"
#include "VclWidgets.h"

using namespace jov;
using jov::test::ExceptionLog;

namespace {

// A user's click, through the toolkit's own signal path (not Click()).
void UserClick(TButton& button) {
    // The cast is unchecked and holds only while a TButton's widget is a QPushButton. Qt's click()
    // does nothing on a disabled button, which the disabled case in the click test relies on.
    static_cast<QPushButton&>(button.Impl().W()).click();
}

// For controls whose widget has no click() to call, such as panels and labels: a left press and
// release at the widget's centre, so a widget of 60 by 30 gets both at (30, 15).
void UserMouseClick(TControl& control) {
    QWidget& w = control.Impl().W();
    const QPointF at(w.width() / 2.0, w.height() / 2.0);
    QMouseEvent press(QEvent::MouseButtonPress, at, w.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // The buttons argument is the state after the event: the press already includes the left
    // button, the release no longer does.
    QMouseEvent release(QEvent::MouseButtonRelease, at, w.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // sendEvent delivers before it returns and does not take the event over, so both events can
    // live on the stack and the handler has run when this function ends.
    QCoreApplication::sendEvent(&w, &press);
    QCoreApplication::sendEvent(&w, &release);
}

// Returns the first entry with that name, or nullptr. The pointer goes into the caller's vector,
// so it lasts only as long as that vector stays alive and unchanged.
const TControlInfo* Find(const std::vector<TControlInfo>& list, const std::string& name) {
    for (const auto& info : list)
        if (info.Name == name) return &info;
    return nullptr;
}

} // namespace

TEST(VclControlsTest, TextsAndBoundsReadBackForEveryKind) {
    TOwned<TForm> form(New<TForm>(nullptr));
    TWinControl* panel = New<TPanel>(form.get());
    panel->SetParent(form.get());
    struct Case {
        TControl* Control;
        std::string Text;
    };
    // The form and the panel must stay the first two entries: the loop numbers the names by
    // position, and the checks after it count on "c2" being the first child of the panel. The
    // form's caption ends in three two-byte UTF-8 characters, so a lossy conversion to or from the
    // toolkit's strings would show.
    const std::vector<Case> cases = {
        {form.get(), "Fenster \xC3\xA4\xC3\xB6\xC3\xBC"},
        {panel, "Panel caption"},
        {New<TButton>(form.get()), "Start"},
        {New<TLabel>(form.get()), "Host:"},
        {New<TEdit>(form.get()), "127.0.0.1"},
        {New<TMemo>(form.get()), "first\nsecond"},
        {New<TComboBox>(form.get()), "free text"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Control->ClassName());
        // The form is top-level and the panel already has its parent; the rest join the panel in
        // list order.
        if (c.Control != form.get() && c.Control != panel) c.Control->SetParent(panel);
        c.Control->SetName("c" + std::to_string(n));
        c.Control->SetCaption(c.Text);
        EXPECT_EQ(c.Control->Caption(), c.Text);
        EXPECT_EQ(c.Control->Text(), c.Text);
        if (c.Control != form.get()) {
            // Four different numbers, shifted by n, make swapped or stale values show: the button,
            // with n = 2, gets 5, 7, 62 and 32.
            c.Control->SetBounds(3 + n, 5 + n, 60 + n, 30 + n);
            EXPECT_EQ(c.Control->Left(), 3 + n);
            EXPECT_EQ(c.Control->Top(), 5 + n);
            EXPECT_EQ(c.Control->Width(), 60 + n);
            EXPECT_EQ(c.Control->Height(), 30 + n);
            c.Control->SetWidth(90);
            EXPECT_EQ(c.Control->Width(), 90);
            EXPECT_EQ(c.Control->Left(), 3 + n);
        }
        c.Control->SetEnabled(false);
        EXPECT_FALSE(c.Control->Enabled());
        c.Control->SetEnabled(true);
        EXPECT_TRUE(c.Control->Enabled());
        ++n;
    }
    // Seven cases less the form and the panel leave five children, so 4 is the last valid index
    // and 5 the first that must throw.
    EXPECT_EQ(panel->ControlCount(), 5);
    EXPECT_EQ(panel->Controls(0)->Name(), "c2");
    EXPECT_THROW(panel->Controls(5), EListError);
}

TEST(VclControlsTest, VisibleIsTheControlsOwnFlagShowingNeedsEveryParent) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* panel = New<TPanel>(form.get());
    auto* button = New<TButton>(form.get());
    // Without parent nothing is shown, whatever the flag says.
    EXPECT_TRUE(button->Visible());
    EXPECT_FALSE(button->Showing());
    panel->SetParent(form.get());
    button->SetParent(panel);
    // The parent chain is complete now, but a new form starts hidden, and that alone keeps the
    // button from showing.
    EXPECT_FALSE(form->Visible());
    EXPECT_FALSE(button->Showing());
    form->Show();
    EXPECT_TRUE(button->Showing());
    panel->Hide();
    EXPECT_TRUE(button->Visible());
    EXPECT_FALSE(button->Showing());
    panel->Show();
    EXPECT_TRUE(button->Showing());
    // A disabled parent leaves the child's own flag alone.
    panel->SetEnabled(false);
    EXPECT_TRUE(button->Enabled());
}

TEST(VclControlsTest, FontIsInheritedUntilSetAndStylesReadBack) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* label = New<TLabel>(form.get());
    label->SetParent(form.get());
    // Set after the label got its parent, so the label has to follow a later change of the form's
    // font and not just copy it when parented.
    form->Font().SetName("Tahoma");
    form->Font().SetSize(8);
    EXPECT_EQ(form->Font().Name(), "Tahoma");
    EXPECT_EQ(form->Font().Size(), 8);
    EXPECT_EQ(label->Font().Size(), 8);
    EXPECT_EQ(label->Font().Name(), "Tahoma");
    label->SetCaption("Options");
    const int plainWidth = label->Width();
    // Gives the label a style of its own. The form's style must stay empty, which shows that the
    // write did not go through to the inherited font, and the size must still be the inherited 8.
    label->Font().SetStyle({fsBold, fsItalic});
    EXPECT_TRUE(label->Font().Style() == (TFontStyles{fsBold, fsItalic}));
    EXPECT_TRUE(form->Font().Style().Empty());
    EXPECT_EQ(label->Font().Size(), 8);
    // An auto-sized label follows its font.
    EXPECT_GE(label->Width(), plainWidth);
    EXPECT_THROW(label->Font().SetSize(0), EArgumentOutOfRangeException);
}

TEST(VclControlsTest, ClickRunsHandlerFromCodeAndFromTheUser) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* button = New<TButton>(form.get());
    auto* panel = New<TPanel>(form.get());
    button->SetParent(form.get());
    panel->SetParent(form.get());
    // Both handlers push into this one vector, so its size counts clicks over all controls and its
    // order tells who was clicked when.
    std::vector<TObject*> clicks;
    button->OnClick = [&](TObject* sender) { clicks.push_back(sender); };
    panel->OnClick = [&](TObject* sender) { clicks.push_back(sender); };
    button->Click();
    UserClick(*button);
    form->Show();
    UserMouseClick(*panel);
    // An ASSERT, because indexing a shorter vector below would be undefined behaviour.
    ASSERT_EQ(clicks.size(), 3u);
    EXPECT_EQ(clicks[0], button);
    EXPECT_EQ(clicks[1], button);
    EXPECT_EQ(clicks[2], panel);
    // A disabled button ignores the user.
    button->SetEnabled(false);
    UserClick(*button);
    EXPECT_EQ(clicks.size(), 3u);
    // A click on a label is the label's only, not also its panel's.
    auto* label = New<TLabel>(form.get());
    label->SetParent(panel);
    label->SetCaption("Options");
    label->OnClick = [&](TObject* sender) { clicks.push_back(sender); };
    UserMouseClick(*label);
    // Four and not five: had the click travelled on to the panel, the panel's handler would have
    // added an entry of its own.
    ASSERT_EQ(clicks.size(), 4u);
    EXPECT_EQ(clicks[3], label);
}

TEST(VclControlsTest, HandlerExceptionIsShownNotRaisedAndLoopGoesOn) {
    // Declared before the form so that it is destroyed after it: the hook stays in place for as
    // long as the button can raise anything.
    ExceptionLog log;
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* button = New<TButton>(form.get());
    button->SetParent(form.get());
    int clicks = 0;
    button->OnClick = [&](TObject*) {
        // Counted before the throw, so a click whose handler fails still counts.
        ++clicks;
        StrToInt("abc");
    };
    // From code the caller sees it.
    EXPECT_THROW(button->Click(), EConvertError);
    // From the user it stops at the event boundary, every time, and also leaves a line on stderr.
    testing::internal::CaptureStderr();
    UserClick(*button);
    UserClick(*button);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("EConvertError: "), std::string::npos) << err;
    // One click from code and two from the user make three, but the log below holds only two: the
    // exception from code went to the caller and never reached the hook.
    EXPECT_EQ(clicks, 3);
    ASSERT_EQ(log.Messages.size(), 2u);
    EXPECT_EQ(log.Senders[0], button);
    EXPECT_NE(log.Messages[0].find("EConvertError: "), std::string::npos) << log.Messages[0];
    EXPECT_NE(log.Messages[0].find("abc"), std::string::npos);
    // The loop still runs queued calls afterwards.
    bool ran = false;
    // The call only runs once the loop is pumped. It writes to a local by reference, so the pump
    // below has to see it through before the test returns.
    TThread::ForceQueue(nullptr, [&] { ran = true; });
    EXPECT_TRUE(jov::test::PumpUntil([&] { return ran; }));
}

// No ExceptionLog is made here, and the destructor of an earlier one has set OnException back to
// nullptr, so the application's default handling is what runs.
TEST(VclControlsTest, ExceptionWithoutHookGoesToStderr) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* button = New<TButton>(form.get());
    button->SetParent(form.get());
    button->OnClick = [](TObject*) { throw EInvalidOperation("handler failed on purpose"); };
    // With a display the message box would wait for a user.
    if (Application->HasDisplay()) GTEST_SKIP() << "needs the offscreen platform";
    // The capture has to start before the click, since the text is written while the handler's
    // exception is dealt with.
    testing::internal::CaptureStderr();
    UserClick(*button);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("EInvalidOperation: handler failed on purpose"), std::string::npos) << err;
}

TEST(VclControlsTest, FormClientSizeAndScreenCentre) {
    TOwned<TForm> form(New<TForm>(nullptr));
    form->SetClientWidth(527);
    form->SetClientHeight(561);
    form->SetPosition(poScreenCenter);
    form->Show();
    EXPECT_EQ(form->ClientWidth(), 527);
    EXPECT_EQ(form->ClientHeight(), 561);
    const int sw = Screen->Width(), sh = Screen->Height();
    // With a screen of width 0 the centring formula below would compare meaningless numbers.
    ASSERT_GT(sw, 0);
    // Centring uses the outer width, not the client width, and integer division drops the half
    // pixel: an outer width of 527 on a screen 800 wide gives 273 / 2 = 136.
    EXPECT_EQ(form->Left(), (sw - form->Width()) / 2);
    EXPECT_EQ(form->Top(), (sh - form->Height()) / 2);
    // Designed position: where it was put.
    TOwned<TForm> other(New<TForm>(nullptr));
    other->SetBounds(10, 20, 200, 100);
    other->Show();
    EXPECT_EQ(other->Left(), 10);
    EXPECT_EQ(other->Top(), 20);
}

TEST(VclControlsTest, AlignedChildrenFillTheParentInOrder) {
    TOwned<TForm> form(New<TForm>(nullptr));
    form->SetClientWidth(500);
    form->SetClientHeight(400);
    auto* top = New<TPanel>(form.get());
    auto* left = New<TPanel>(form.get());
    auto* client = New<TMemo>(form.get());
    auto* bottom = New<TPanel>(form.get());
    // The bottom panel is parented and aligned last, yet the side panel and the memo must still
    // leave room for it: top and bottom strips are cut off before the left one, whatever the order
    // of the calls.
    for (TControl* c : std::vector<TControl*>{top, left, client, bottom})
        c->SetParent(form.get());
    // Only the thickness across the edge is the caller's to choose, here the height. The layout
    // sets the other measure, so the top panel ends up 500 wide.
    top->SetHeight(50);
    top->SetAlign(alTop);
    left->SetWidth(80);
    left->SetAlign(alLeft);
    client->SetAlign(alClient);
    bottom->SetHeight(30);
    bottom->SetAlign(alBottom);
    auto rect = [](TControl* c) { return std::vector<int>{c->Left(), c->Top(), c->Width(), c->Height()}; };
    EXPECT_EQ(rect(top), (std::vector<int>{0, 0, 500, 50}));
    EXPECT_EQ(rect(bottom), (std::vector<int>{0, 370, 500, 30}));
    // Between the strips remain 400 - 50 - 30 = 320 pixels of height, starting at 50. The memo
    // then takes the width the left panel leaves, 500 - 80 = 420.
    EXPECT_EQ(rect(left), (std::vector<int>{0, 50, 80, 320}));
    EXPECT_EQ(rect(client), (std::vector<int>{80, 50, 420, 320}));
    // Resizing the form (also by the user: the toolkit's resize) lays them out again.
    form->Show();
    form->SetClientWidth(600);
    // Lets resize events that are still waiting be handled before the new layout is read; the memo
    // grows to 600 - 80 = 520.
    Application->ProcessMessages();
    EXPECT_EQ(rect(client), (std::vector<int>{80, 50, 520, 320}));
    // A hidden control gives up its strip: the memo gets the 30 pixels back, 320 + 30 = 350, with
    // no pumping of the loop in between.
    bottom->Hide();
    EXPECT_EQ(rect(client), (std::vector<int>{80, 50, 520, 350}));
}

TEST(VclControlsTest, ListControlsGivesShowingControlsWithScreenRectangles) {
    TOwned<TForm> form(New<TForm>(nullptr));
    form->SetName("FRMTest");
    form->SetCaption("Test window");
    form->SetBounds(40, 30, 300, 200);
    auto* panel = New<TPanel>(form.get());
    panel->SetName("pnlLeft");
    panel->SetParent(form.get());
    panel->SetBounds(10, 10, 100, 80);
    auto* button = New<TButton>(form.get());
    button->SetName("btnStart");
    button->SetParent(panel);
    button->SetBounds(5, 6, 70, 25);
    button->SetCaption("Start");
    auto* hidden = New<TEdit>(form.get());
    hidden->SetName("txtHidden");
    hidden->SetParent(form.get());
    hidden->Hide();
    form->Show();
    const auto list = ListControls(*form);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].Name, "FRMTest");
    EXPECT_EQ(list[0].Text, "Test window");
    EXPECT_EQ(list[0].Width, 300);
    const TControlInfo* b = Find(list, "btnStart");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ClassName, "TButton");
    EXPECT_EQ(b->Text, "Start");
    EXPECT_EQ(b->ParentName, "pnlLeft");
    // Offsets add up along the parents: 10 for the panel in the form and 5 for the button in the
    // panel. They are measured from the form's own reported corner, not from the 40 it was given.
    EXPECT_EQ(b->Left, list[0].Left + 10 + 5);
    EXPECT_EQ(b->Top, list[0].Top + 10 + 6);
    EXPECT_EQ(b->Width, 70);
    EXPECT_EQ(Find(list, "txtHidden"), nullptr);
    // Parents come before their children.
    EXPECT_LT(Find(list, "pnlLeft"), b);
}

TEST(VclControlsTest, FreeingAParentLeavesItsChildrenToTheirOwner) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* panel = New<TPanel>(form.get());
    panel->SetParent(form.get());
    auto* button = New<TButton>(form.get());
    button->SetParent(panel);
    button->SetCaption("still here");
    // In Qt a deleted widget takes its child widgets with it, so the button's widget has to be
    // detached from the panel's first. Reading the caption afterwards shows that it survived.
    Free(panel);
    EXPECT_EQ(button->Parent(), nullptr);
    EXPECT_EQ(button->Caption(), "still here");
    EXPECT_FALSE(button->Showing());
    // And a child freed first leaves its parent's list.
    auto* panel2 = New<TPanel>(form.get());
    panel2->SetParent(form.get());
    button->SetParent(panel2);
    Free(button);
    EXPECT_EQ(panel2->ControlCount(), 0);
}

TEST(VclControlsTest, ControlsRefuseOtherThreads) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* edit = New<TEdit>(form.get());
    bool threw = false, createThrew = false;
    // Both exceptions are caught inside the thread, because one that left its function would end
    // the process. The plain bools need no atomics, as they are read only after join().
    std::thread t([&] {
        try {
            edit->SetText("x");
        } catch (const EThread&) {
            threw = true;
        }
        try {
            // Neither owner nor parent is involved, so the refusal comes from creating the control
            // itself.
            New<TEdit>(nullptr);
        } catch (const EThread&) {
            createThrew = true;
        }
    });
    t.join();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(createThrew);
}

TEST(VclControlsTest, EditChangeAndPassword) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* edit = New<TEdit>(form.get());
    std::vector<std::string> seen;
    // An edit reports changes made from code as well, unlike the combo box and the date picker
    // below. Reading Text() inside the handler shows that the new text is already in place when it
    // runs.
    edit->OnChange = [&](TObject*) { seen.push_back(edit->Text()); };
    edit->SetText("5430");
    // Setting the same text again is no change, so three calls leave two entries in seen.
    edit->SetText("5430");
    edit->SetText("abc");
    EXPECT_EQ(seen, (std::vector<std::string>{"5430", "abc"}));
    edit->SetPasswordChar('*');
    EXPECT_EQ(edit->Text(), "abc");
    EXPECT_EQ(edit->PasswordChar(), '*');
    // The limit also cuts text that is already there: "abc" becomes "ab".
    edit->SetMaxLength(2);
    EXPECT_EQ(edit->MaxLength(), 2);
    EXPECT_EQ(edit->Text(), "ab");
}

TEST(VclControlsTest, ComboItemsIndexAndText) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* combo = New<TComboBox>(form.get());
    combo->SetParent(form.get());
    int changes = 0;
    combo->OnChange = [&](TObject*) { ++changes; };
    combo->Items()->Add("HS256");
    combo->Items()->Add("RS256");
    combo->Items()->Add("ES256");
    // Adding items chooses none.
    EXPECT_EQ(combo->ItemIndex(), -1);
    EXPECT_EQ(combo->Items()->Count(), 3);
    EXPECT_EQ(jov::test::LinesOf(*combo->Items()), (std::vector<std::string>{"HS256", "RS256", "ES256"}));
    combo->SetItemIndex(1);
    EXPECT_EQ(combo->ItemIndex(), 1);
    EXPECT_EQ(combo->Text(), "RS256");
    // With three items the valid indexes are 0 to 2, and -1 stands for no choice. Values on either
    // side throw and leave the current choice at 1.
    EXPECT_THROW(combo->SetItemIndex(3), EListError);
    EXPECT_THROW(combo->SetItemIndex(-2), EListError);
    EXPECT_EQ(combo->ItemIndex(), 1);
    // An editable box keeps a text that is no item; a list-only one cannot.
    combo->SetText("PS256");
    EXPECT_EQ(combo->Text(), "PS256");
    combo->SetStyle(csDropDownList);
    // In the list-only style a text selects the item that equals it, here index 2; a text that
    // matches none clears the choice instead of being kept.
    combo->SetText("ES256");
    EXPECT_EQ(combo->ItemIndex(), 2);
    combo->SetText("nothing");
    EXPECT_EQ(combo->ItemIndex(), -1);
    // Moves the later items down by one, so RS256 is now 0 and ES256 is 1, the index picked below.
    combo->Items()->Delete(0);
    EXPECT_EQ(combo->Items()->Strings(0), "RS256");
    EXPECT_EQ(changes, 0) << "code changes do not run OnChange";
    // The user's pick does.
    auto& box = static_cast<QComboBox&>(combo->Impl().W());
    // Qt emits activated only for a user's choice, so changing the index in code needs the signal
    // sent by hand. The count of exactly 1 also shows that the index change alone does not run
    // OnChange.
    box.setCurrentIndex(1);
    emit box.activated(1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(combo->Text(), "ES256");
    combo->Items()->Clear();
    EXPECT_EQ(combo->Items()->Count(), 0);
    EXPECT_EQ(combo->ItemIndex(), -1);
}

TEST(VclControlsTest, DateTimePickersKeepTheirValues) {
    // A zone with a daylight-saving gap: 02:30 on its spring day does not exist as local time.
    jov::test::TimeZoneScope zone("Europe/Berlin");
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* date = New<TDateTimePicker>(form.get());
    auto* time = New<TDateTimePicker>(form.get());
    time->SetKind(dtkTime);
    int changes = 0;
    date->OnChange = [&](TObject*) { ++changes; };
    // Edge values: the missing hour, a leap day, both ends of the four-digit years, a date before
    // TDateTime's day zero in 1899, the second after a signed 32-bit Unix time runs out, and a
    // fraction of a second.
    const std::vector<TDateTime> values = {
        EncodeDateTime(2026, 3, 29, 2, 30, 0, 0),    EncodeDateTime(2024, 2, 29, 23, 59, 59, 999),
        EncodeDateTime(1, 1, 1, 0, 0, 0, 0),         EncodeDateTime(9999, 12, 31, 23, 59, 59, 999),
        EncodeDateTime(1850, 6, 15, 6, 0, 0, 0),     EncodeDateTime(2038, 1, 19, 3, 14, 8, 0),
        EncodeDateTime(2100, 10, 31, 12, 0, 0, 500),
    };
    for (TDateTime v : values) {
        // Both kinds get every value: each has to keep the part it does not display, and the
        // milliseconds that neither shows.
        for (TDateTimePicker* p : {date, time}) {
            SCOPED_TRACE(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v));
            p->SetDateTime(v);
            EXPECT_DOUBLE_EQ(p->DateTime(), v);
            EXPECT_DOUBLE_EQ(p->Date(), DateOf(v));
        }
    }
    date->SetDateTime(EncodeDateTime(2026, 12, 16, 8, 15, 30, 0));
    EXPECT_EQ(date->Text(), "2026-12-16");
    time->SetDateTime(EncodeDateTime(2026, 12, 16, 8, 15, 30, 0));
    EXPECT_EQ(time->Text(), "08:15:30");
    // Each part replaces its own half only.
    date->SetDate(EncodeDate(2027, 1, 2));
    EXPECT_DOUBLE_EQ(date->DateTime(), EncodeDateTime(2027, 1, 2, 8, 15, 30, 0));
    time->SetTime(EncodeTime(17, 45, 0, 250));
    EXPECT_DOUBLE_EQ(time->DateTime(), EncodeDateTime(2026, 12, 16, 17, 45, 0, 250));
    // A text sets what it shows, to the second.
    time->SetText("09:00:01");
    // The date stays, but the 250 ms set just before are gone, since the text names whole seconds
    // only.
    EXPECT_DOUBLE_EQ(time->DateTime(), EncodeDateTime(2026, 12, 16, 9, 0, 1, 0));
    EXPECT_THROW(time->SetText("late"), EConvertError);
    // TDateTime counts days from 1899-12-30, which puts the first day of year 1 at -693593, so
    // -700000 lies before any date the picker can hold.
    EXPECT_THROW(date->SetDateTime(-700000), EConvertError);
    EXPECT_EQ(changes, 0) << "code changes do not run OnChange";
    // The user's edit does.
    static_cast<QDateTimeEdit&>(date->Impl().W()).setDate(QDate(2030, 5, 6));
    EXPECT_EQ(changes, 1);
    EXPECT_DOUBLE_EQ(date->Date(), EncodeDate(2030, 5, 6));
}

TEST(VclControlsTest, DatePickerDropsACalendarUnlessItIsUpDown) {
    TOwned<TForm> form(New<TForm>(nullptr));
    auto* date = New<TDateTimePicker>(form.get());
    EXPECT_EQ(date->DateMode(), dmComboBox);
    EXPECT_TRUE(date->CalendarPopup());
    date->SetDateMode(dmUpDown);
    EXPECT_FALSE(date->CalendarPopup());
    // The mode stays when the kind changes back and forth; a time picker never drops a calendar.
    date->SetKind(dtkTime);
    EXPECT_FALSE(date->CalendarPopup());
    date->SetKind(dtkDate);
    EXPECT_FALSE(date->CalendarPopup());
    date->SetDateMode(dmComboBox);
    EXPECT_TRUE(date->CalendarPopup());
    date->SetKind(dtkTime);
    // Asking for the drop-down mode while the picker shows a time is accepted, but the kind wins
    // and no calendar appears.
    date->SetDateMode(dmComboBox);
    EXPECT_FALSE(date->CalendarPopup());
    // After being a time picker it holds any date again (the toolkit pins a time-only field to one day).
    date->SetKind(dtkDate);
    date->SetDateMode(dmUpDown);
    date->SetDateTime(EncodeDateTime(2031, 12, 31, 23, 59, 0, 0));
    EXPECT_EQ(date->Text(), "2031-12-31");
}

TEST(VclControlsTest, TwoFormsOnOneThreadKeepTheirOwnControlsAndEvents) {
    TOwned<TForm> a(New<TForm>(nullptr));
    TOwned<TForm> b(New<TForm>(nullptr));
    a->SetName("FormA");
    b->SetName("FormB");
    auto* memoA = New<TMemo>(a.get());
    auto* memoB = New<TMemo>(b.get());
    memoA->SetName("memoLog");
    memoB->SetName("memoLog"); // same name, other owner
    memoA->SetParent(a.get());
    memoB->SetParent(b.get());
    auto* btnA = New<TButton>(a.get());
    auto* btnB = New<TButton>(b.get());
    btnA->SetName("btn");
    btnB->SetName("btn");
    btnA->SetParent(a.get());
    btnB->SetParent(b.get());
    btnA->OnClick = [&](TObject*) { memoA->Lines()->Add("A"); };
    btnB->OnClick = [&](TObject*) { memoB->Lines()->Add("B"); };
    a->Show();
    b->Show();
    // Button B is clicked twice a round and A once, so the memos must end at 6 and 3 lines;
    // handlers wired to the wrong form would give other counts.
    for (int i = 0; i < 3; ++i) {
        UserClick(*btnA);
        UserClick(*btnB);
        UserClick(*btnB);
    }
    EXPECT_EQ(memoA->Lines()->Count(), 3);
    EXPECT_EQ(memoB->Lines()->Count(), 6);
    EXPECT_EQ(memoB->Lines()->Strings(5), "B");
    const auto listA = ListControls(*a);
    // The form itself, its memo and its button; nothing of the other form may be listed.
    ASSERT_EQ(listA.size(), 3u);
    EXPECT_EQ(listA[0].Name, "FormA");
    // Closing a form that is not the main one hides it and leaves the other alone.
    TCloseAction asked = caNone;
    // asked starts as caNone, which differs from the expected caHide, so the check also proves
    // that the handler ran and was given the default action.
    b->OnClose = [&](TObject*, TCloseAction& action) { asked = action; };
    b->Close();
    EXPECT_EQ(asked, caHide);
    EXPECT_FALSE(b->Showing());
    EXPECT_TRUE(a->Showing());
    EXPECT_FALSE(Application->Terminated());
}

TEST(VclControlsTest, CloseQueryAndCloseActions) {
    std::atomic<bool> destroyed{false};
    // Held by a plain pointer and not by TOwned, because caFree makes the form free itself and a
    // second owner would free it again. The pointer must not be used once the loop has run the
    // deferred free.
    auto* form = New<TForm>(nullptr);
    form->OnDestroy = [&](TObject*) { destroyed = true; };
    bool allow = false;
    form->OnCloseQuery = [&](TObject*, bool& canClose) { canClose = allow; };
    form->OnClose = [](TObject*, TCloseAction& action) { action = caFree; };
    form->Show();
    form->Close();
    EXPECT_TRUE(form->Showing()) << "refused by OnCloseQuery";
    allow = true;
    form->Close();
    EXPECT_FALSE(form->Showing());
    // Freed later from the loop, not inside Close.
    EXPECT_FALSE(destroyed);
    // Pumping to the end also matters for the locals: the handlers hold references to destroyed
    // and allow, which must outlive the form.
    EXPECT_TRUE(jov::test::PumpUntil([&] { return destroyed.load(); }));
}

TEST(VclControlsTest, OnCreateRunsOnceTheFormIsWholeAndItsExceptionIsShown) {
    struct TMyForm : TForm {
        // The handler is assigned in the constructor body, so it can only run if New raises
        // OnCreate after the constructor has finished.
        explicit TMyForm(TComponent* owner) : TForm(owner) {
            Edit = New<TEdit>(this);
            Edit->SetParent(this);
            OnCreate = [this](TObject*) {
                // Has to come before the conversion, which throws on "5430x"; the SetText around
                // it is never reached, and Created stays as the proof that the handler began with
                // a usable edit.
                Created = Edit->Text().empty();
                Edit->SetText(std::to_string(StrToInt("5430x")));
            };
        }
        // Default member initialisers run before the constructor body, so this nullptr does not
        // overwrite the edit made there.
        TEdit* Edit = nullptr;
        bool Created = false;
    };
    // The hook must be in place before New, since OnCreate fails during that call. New still
    // returns the form, as the exception is logged and not passed on.
    ExceptionLog log;
    TOwned<TMyForm> form(New<TMyForm>(nullptr));
    EXPECT_TRUE(form->Created);
    ASSERT_EQ(log.Messages.size(), 1u);
    EXPECT_EQ(log.Senders[0], form.get());
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the class name.
    EXPECT_EQ(log.Messages[0].rfind("EConvertError", 0), 0u) << log.Messages[0];
}
