// The standard controls of the window layer: button, label, edit, memo and combo box.
#pragma once

#include <memory>
#include <string>

#include "Controls.h"
#include "StringList.h"

namespace jov {

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* AOwner);
    // The button Enter presses / Escape presses on its form (stored only).
    bool Default = false;
    bool Cancel = false;
};

// A text on its parent; it fits its size to the caption while AutoSize is on.
class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner);
    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool value);
    bool WordWrap() const;
    void SetWordWrap(bool value);

protected:
    void SetTextValue(const std::string& value) override;

private:
    bool FAutoSize = true;
};

// A one-line edit. OnChange runs on every change of the text, by the user or by code.
class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* AOwner);
    bool ReadOnly() const;
    void SetReadOnly(bool value);
    // '\0' shows the text; any other character hides it.
    char PasswordChar() const { return FPasswordChar; }
    void SetPasswordChar(char value);
    int MaxLength() const;
    void SetMaxLength(int value);
    TNotifyEvent OnChange;

private:
    char FPasswordChar = '\0';
};

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TMemo;

// The lines of a memo. Every change must be made on the main thread (EThread otherwise); other threads
// queue their lines with TThread::Queue.
class TMemoLines : public TStrings {
public:
    explicit TMemoLines(TMemo& memo) : FMemo(memo) {}
    int Count() const override;
    std::string Strings(int index) const override;
    void Put(int index, std::string_view s) override;
    // Appends one line at the end.
    int Add(std::string_view s) override;
    void Insert(int index, std::string_view s) override;
    void Delete(int index) override;
    void Clear() override;

private:
    TMemo& FMemo;
};

// A multi-line edit. Text is the lines joined by line breaks; OnChange runs on every change.
class TMemo : public TWinControl {
public:
    explicit TMemo(TComponent* AOwner);
    ~TMemo() override;
    TStrings* Lines() { return FLines.get(); }
    bool ReadOnly() const;
    void SetReadOnly(bool value);
    bool WordWrap() const;
    void SetWordWrap(bool value);
    TScrollStyle ScrollBars() const { return FScrollBars; }
    void SetScrollBars(TScrollStyle value);
    TNotifyEvent OnChange;

protected:
    std::string GetText() const override;
    void SetTextValue(const std::string& value) override;

private:
    std::unique_ptr<TMemoLines> FLines;
    TScrollStyle FScrollBars = ssNone;
};

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList };

class TComboBox;

// The items of a combo box (main thread only).
class TComboItems : public TStrings {
public:
    explicit TComboItems(TComboBox& combo) : FCombo(combo) {}
    int Count() const override;
    std::string Strings(int index) const override;
    void Put(int index, std::string_view s) override;
    void Insert(int index, std::string_view s) override;
    void Delete(int index) override;
    void Clear() override;

private:
    TComboBox& FCombo;
};

// A list to choose from, with an edit of its own unless the style is csDropDownList. OnChange runs when
// the user picks an item or edits the text, not when code sets them.
class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* AOwner);
    ~TComboBox() override;
    TStrings* Items() { return FItems.get(); }
    // -1 for none.
    int ItemIndex() const;
    // -1 clears the choice; EListError "List index out of bounds (%d)" outside -1..Count-1.
    void SetItemIndex(int value);
    TComboBoxStyle Style() const { return FStyle; }
    void SetStyle(TComboBoxStyle value);
    TNotifyEvent OnChange;

protected:
    std::string GetText() const override;
    void SetTextValue(const std::string& value) override;

private:
    std::unique_ptr<TComboItems> FItems;
    TComboBoxStyle FStyle = csDropDown;
};

} // namespace jov
