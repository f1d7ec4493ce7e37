/*
 * Implements a date or time picker on top of Qt's QDateTimeEdit. The widget itself holds the
 * value, always a whole date and time even when it shows one half; the accessors convert it to and
 * from TDateTime field by field, in UTC. Changes made by the code raise the Setting flag around
 * the widget call, so the change handler passes on just the others, such as the user's edits. Kind
 * and date mode are stored in the control and together decide whether a calendar drops down.
 */
#include "ComCtrls.h"

#include <QDateTimeEdit>

#include "Exceptions.h"
#include "Forms.h"
#include "VclWidgets.h"

namespace jov {

namespace {

struct TPickerImpl : TControlImpl {
    TPickerImpl() : TControlImpl(new QDateTimeEdit()) {}
    QDateTimeEdit& Edit() const { return static_cast<QDateTimeEdit&>(W()); }
    QString GetText() const override { return Edit().text(); }
    void SetText(const QString& text) override {
        // The text has to match the format now on display; a mismatch raises before the widget or
        // the flag is touched.
        const QDateTime value = QDateTime::fromString(text, Edit().displayFormat());
        if (!value.isValid()) throw EConvertError("'" + FromQ(text) + "' is not a valid date and time");
        QDateTime current = Edit().dateTime();
        // Only the displayed half is taken from the text. With HH:mm:ss on display, "08:30:00"
        // turns 2024-05-01 12:00:00 into 2024-05-01 08:30:00.
        if (Edit().displayedSections() & QDateTimeEdit::DateSections_Mask) current.setDate(value.date());
        if (Edit().displayedSections() & QDateTimeEdit::TimeSections_Mask) current.setTime(value.time());
        Setting = true;
        Edit().setDateTime(current);
        Setting = false;
    }
};

// The cast is unchecked; it holds because the constructor hands the base class an object from
// MakePickerImpl.
TPickerImpl& Picker(const TDateTimePicker& p) {
    return static_cast<TPickerImpl&>(p.Impl());
}

// Runs in the base-class initialiser, ahead of the constructor's body, so PrepareWidgets has to be
// called here to precede the creation of the edit.
std::unique_ptr<TControlImpl> MakePickerImpl() {
    PrepareWidgets();
    return std::make_unique<TPickerImpl>();
}

// Every date and time the platform's values can hold: 0001-01-01 to 9999-12-31.
void SetFullRange(QDateTimeEdit& AEdit) {
    AEdit.setDateTimeRange(QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC),
                           QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC));
}

// Values are wall-clock times without a zone: kept as UTC, so that no daylight-saving gap moves them.
QDateTime ToQDateTime(TDateTime value) {
    uint16_t y, mo, d, h, mi, s, ms;
    DecodeDateTime(value, y, mo, d, h, mi, s, ms);
    // Year 0 is refused here because QDate has no such year and would yield an invalid date.
    if (y == 0) throw EConvertError("Date and time out of range");
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

TDateTime FromQDateTime(const QDateTime& value) {
    const QDate date = value.date();
    const QTime time = value.time();
    return EncodeDateTime(static_cast<uint16_t>(date.year()), static_cast<uint16_t>(date.month()),
                          static_cast<uint16_t>(date.day()), static_cast<uint16_t>(time.hour()),
                          static_cast<uint16_t>(time.minute()), static_cast<uint16_t>(time.second()),
                          static_cast<uint16_t>(time.msec()));
}

} // namespace

TDateTimePicker::TDateTimePicker(TComponent* AOwner) : TWinControl(AOwner, MakePickerImpl()) {
    Impl().MouseClicks = false;
    QDateTimeEdit& edit = Picker(*this).Edit();
    // The edit works in local time by default; UTC is set before the range and any value, which
    // are UTC as well.
    edit.setTimeSpec(Qt::UTC);
    SetFullRange(edit);
    QObject::connect(&edit, &QDateTimeEdit::dateTimeChanged, [this] {
        // Qt emits the signal inside setDateTime, so a flag raised just around that call is seen
        // here. OnChange is looked up at each signal and may be assigned later.
        if (Picker(*this).Setting || !OnChange) return;
        Application->Guard(this, [this] { OnChange(this); });
    });
    SetKind(dtkDate);
    SetBounds(0, 0, 186, 23);
}

void TDateTimePicker::SetKind(TDateTimeKind value) {
    RequireMainThread();
    FKind = value;
    TPickerImpl& impl = Picker(*this);
    QDateTimeEdit& edit = impl.Edit();
    // The toolkit pins a time-only field to the day it holds and a date-only one to midnight: the full
    // range and the value are put back, so the picker keeps holding the whole date and time.
    const QDateTime keep = edit.dateTime();
    impl.Setting = true;
    edit.setDisplayFormat(value == dtkDate ? "yyyy-MM-dd" : "HH:mm:ss");
    // The range goes back before the value, since the edit would not accept a value outside a
    // range still narrowed to one day.
    SetFullRange(edit);
    edit.setDateTime(keep);
    impl.Setting = false;
    edit.setCalendarPopup(value == dtkDate && FDateMode == dmComboBox);
}

// The mode is remembered for a time field too, where it has no effect until SetKind returns to
// dtkDate and tests it again.
void TDateTimePicker::SetDateMode(TDTDateMode value) {
    RequireMainThread();
    FDateMode = value;
    Picker(*this).Edit().setCalendarPopup(FKind == dtkDate && value == dmComboBox);
}

bool TDateTimePicker::CalendarPopup() const {
    RequireMainThread();
    return Picker(*this).Edit().calendarPopup();
}

TDateTime TDateTimePicker::DateTime() const {
    RequireMainThread();
    return FromQDateTime(Picker(*this).Edit().dateTime());
}

void TDateTimePicker::SetDateTime(TDateTime value) {
    RequireMainThread();
    // Converted before Setting is raised, so an out-of-range value throws with the flag and the
    // old value unchanged.
    const QDateTime q = ToQDateTime(value);
    TPickerImpl& impl = Picker(*this);
    impl.Setting = true;
    impl.Edit().setDateTime(q);
    impl.Setting = false;
}

// Takes the day from value and the time from the widget: 2024-06-02 08:00 set over 2024-05-01
// 12:00 gives 2024-06-02 12:00. OnChange stays silent, as SetDateTime does the storing.
void TDateTimePicker::SetDate(TDateTime value) {
    uint16_t y, mo, d, h, mi, sec, ms;
    DecodeDate(value, y, mo, d);
    if (y == 0) throw EConvertError("Date and time out of range");
    DecodeTime(DateTime(), h, mi, sec, ms);
    SetDateTime(EncodeDateTime(y, mo, d, h, mi, sec, ms));
}

// The mirror of SetDate: the day comes from the widget, so the date part of value is ignored and
// needs no range test.
void TDateTimePicker::SetTime(TDateTime value) {
    uint16_t y, mo, d, h, mi, sec, ms;
    DecodeDate(DateTime(), y, mo, d);
    DecodeTime(value, h, mi, sec, ms);
    SetDateTime(EncodeDateTime(y, mo, d, h, mi, sec, ms));
}

std::string TDateTimePicker::GetText() const {
    return TWinControl::GetText();
}

void TDateTimePicker::SetTextValue(const std::string& value) {
    TWinControl::SetTextValue(value);
}

} // namespace jov
