// The date and time picker of the window layer.
#pragma once

#include "Controls.h"
#include "DateTime.h"

namespace jov {

enum TDateTimeKind { dtkDate, dtkTime };
// How a date is picked: from a calendar that drops down, or with up-down arrows on the field under the
// cursor.
enum TDTDateMode { dmComboBox, dmUpDown };

// Edits a TDateTime (local, no time zone). Kind decides what the user sees and edits: the date or the
// time of day; DateTime holds both. OnChange runs when the user changes the value, not when code does.
class TDateTimePicker : public TWinControl {
public:
    explicit TDateTimePicker(TComponent* AOwner);
    TDateTimeKind Kind() const { return FKind; }
    void SetKind(TDateTimeKind value);
    // Only a date picker drops a calendar down; a time picker always has up-down arrows.
    TDTDateMode DateMode() const { return FDateMode; }
    void SetDateMode(TDTDateMode value);
    // Whether a calendar drops down (what the user sees of Kind and DateMode).
    bool CalendarPopup() const;
    TDateTime DateTime() const;
    // Whole milliseconds between 0001-01-01 and 9999-12-31; EConvertError outside.
    void SetDateTime(TDateTime value);
    // The date part / the time of day.
    TDateTime Date() const { return DateOf(DateTime()); }
    void SetDate(TDateTime value);
    TDateTime Time() const { return TimeOf(DateTime()); }
    void SetTime(TDateTime value);
    TNotifyEvent OnChange;

protected:
    std::string GetText() const override;
    void SetTextValue(const std::string& value) override;

private:
    TDateTimeKind FKind = dtkDate;
    TDTDateMode FDateMode = dmComboBox;
};

} // namespace jov
