// The date and time picker of the window layer.
#pragma once

#include "Controls.h"
#include "DateTime.h"

namespace jov {

enum TDateTimeKind { dtkDate, dtkTime };

// Edits a TDateTime (local, no time zone). Kind decides what the user sees and edits: the date or the
// time of day; DateTime holds both. OnChange runs when the user changes the value, not when code does.
class TDateTimePicker : public TWinControl {
public:
    explicit TDateTimePicker(TComponent* AOwner);
    TDateTimeKind Kind() const { return FKind; }
    void SetKind(TDateTimeKind value);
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
};

} // namespace jov
